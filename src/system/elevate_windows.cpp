#include "system/elevate.h"

namespace veltrano {

Result<std::string> runElevatedSelf(std::string_view, const std::vector<std::string>&,
                                    CommandRunner&, const std::filesystem::path&,
                                    std::chrono::milliseconds) {
    return fail(ErrorKind::unavailable,
                "running an elevated copy is not available in this build of Veltrano: run it as "
                "administrator (right-click the .exe > Run as administrator)");
}

}  // namespace veltrano
