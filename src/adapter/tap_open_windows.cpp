// The adapter on Windows: the TAP-Windows device whose connection is named
// as asked, found through the registry.
#include "adapter/tap_driver.h"
#include "adapter/tap_open.h"

namespace veltrano {

Result<std::unique_ptr<TapDevice>> openTap(const std::string& name) {
    auto found = tapAdapterToOpen(findTapAdapterIn(systemRegistry()), name);
    if (!found) return fail(found.error());
    return openTapDeviceFile(found->guid);
}

}  // namespace veltrano
