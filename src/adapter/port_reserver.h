// Guarding the ports of the relay's mappings on this machine: the OS side of
// the PortReserver interface in relay/nat.h.
#pragma once

#include <memory>

#include "relay/nat.h"

namespace veltrano {

// The platform's reserver: a socket bound to the address and port.
[[nodiscard]] std::shared_ptr<PortReserver> makeSocketPortReserver();

}  // namespace veltrano
