// The TAP-Windows backend is not written yet; this keeps the Windows build
// linking and fails plainly.
#include "adapter/tap_open.h"

namespace veltrano {

Result<std::unique_ptr<TapDevice>> openTap(const std::string&) {
    return fail("no TAP adapter to open: the TAP device is not built on Windows yet");
}

}  // namespace veltrano
