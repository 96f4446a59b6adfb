#include "adapter/port_reserver.h"

namespace veltrano {
namespace {

// The relay does not run on Windows yet; until it does, mappings are made
// without guarding the host's ports.
class NoPortReserver final : public PortReserver {
public:
    std::shared_ptr<void> reserve(uint8_t, IPv4, uint16_t) override {
        return std::make_shared<int>(0);
    }
};

}  // namespace

std::shared_ptr<PortReserver> makeSocketPortReserver() {
    return std::make_shared<NoPortReserver>();
}

}  // namespace veltrano
