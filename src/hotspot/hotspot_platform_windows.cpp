#include "hotspot/hotspot_platform.h"

namespace veltrano {

// The hosted network is not driven in this build yet.
PlatformHotspot makePlatformHotspot(CommandRunner&, std::filesystem::path) {
    constexpr const char* kWhy = "the hotspot is not available in this build";
    auto unavailable = [] { return fail(ErrorKind::unavailable, kWhy); };
    return {{false, kWhy},
            {.start = [unavailable](const std::string&, const std::string&) -> Result<void> {
                 return unavailable();
             },
             .stop = [unavailable]() -> Result<void> { return unavailable(); },
             .profile = [unavailable]() -> Result<SavedWifi> { return unavailable(); }}};
}

}  // namespace veltrano
