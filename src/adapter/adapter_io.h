// The relay's way out on this machine: the device the adapter opened and
// the capture it keeps, held from the start to the stop, so that no packet
// looks either up under the adapter's lock.
#pragma once

#include <memory>

#include "adapter/capture_keeper.h"
#include "relay/packet_io.h"
#include "relay/tap_device.h"

namespace veltrano {

// Thread-safety: as thread-safe as the device and the keeper it forwards
// to; it holds nothing that changes.
class AdapterIO final : public PacketIO {
public:
    // `capture` must outlive this object.
    AdapterIO(std::shared_ptr<TapDevice> device, CaptureKeeper& capture)
        : device_(std::move(device)), capture_(capture) {}

    Result<void> send(ConstBytes packet, const Link& link, uint16_t segmentSize) override {
        return capture_.sendOutbound(packet, link.name, segmentSize);
    }
    Result<void> writeFrame(ConstBytes frame) override { return device_->write(frame); }
    Result<void> writePacket(ConstBytes ethHeader, ConstBytes packet) override {
        return device_->writePacket(ethHeader, packet, true);
    }
    Result<void> reinject(const CapturedPacket& packet) override {
        return capture_.reinjectInbound(packet);
    }
    void release(const CapturedPacket& packet) override { capture_.releaseInbound(packet); }

private:
    const std::shared_ptr<TapDevice> device_;
    CaptureKeeper& capture_;
};

}  // namespace veltrano
