// Opening the virtual Ethernet adapter on this machine: the OS side of the
// device interface in relay/tap_device.h.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "relay/tap_device.h"

namespace veltrano {

// Opens (creates, on Linux) the adapter named `name`.
[[nodiscard]] Result<std::unique_ptr<TapDevice>> openTap(const std::string& name);

}  // namespace veltrano
