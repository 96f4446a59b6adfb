// The relay's way out on this machine: the device the adapter opened and
// the capture it keeps, held from the start to the stop, so that no packet
// looks either up under the adapter's lock. A task that has a send batch
// open (adapter/send_batch.h) has its packets of wire size kept there and
// sent as runs, one call per link, when the batch ends.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adapter/capture_keeper.h"
#include "adapter/send_batch.h"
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
        if (SendBatch* batch = SendBatch::current()) {
            if (segmentSize == 0 && batch->add(packet, link.name)) return {};
            // Sent at once, so behind what the link has kept.
            batch->flush();
        }
        return capture_.sendOutbound(packet, link.name, segmentSize);
    }
    // Where the batches of the tasks that open one go.
    std::vector<Error> sendRun(std::span<const ConstBytes> packets, const std::string& link) {
        return capture_.sendOutboundRun(packets, link);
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
