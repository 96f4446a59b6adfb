// Opening the virtual Ethernet adapter on this machine: the OS side of the
// device interface in relay/tap_device.h.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "relay/tap_device.h"

namespace veltrano {

// A device that hands over several frames per wake-up, each into a buffer
// of its own, so that whoever reads can handle them as one batch. Where
// the device offers no such thing (Windows), the reader takes them one at
// a time through TapDevice::read.
class TapBatchReader {
public:
    virtual ~TapBatchReader() = default;
    // Waits for a frame as read() does, then takes the frames already
    // waiting behind it, up to one per buffer; returns how many came
    // (at least one). frames[i] describes what went into buffers[i].
    [[nodiscard]] virtual Result<size_t> readBatch(std::span<const MutableBytes> buffers,
                                                   std::span<TapFrame> frames) = 0;
};

// Opens (creates, on Linux) the adapter named `name`.
[[nodiscard]] Result<std::unique_ptr<TapDevice>> openTap(const std::string& name);

}  // namespace veltrano
