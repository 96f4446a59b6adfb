// The MTUs of the machine's network devices, followed while the adapter
// runs. The packet path reads them for every packet it sends, so a lookup
// never waits: the table is a fixed set of atomic slots that one watcher
// task writes as the OS reports changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace veltrano {

class LinkMtus {
public:
    static constexpr size_t kSlots = 128;

    // The device's MTU, 0 when not known. Never waits.
    [[nodiscard]] size_t get(std::string_view device) const;
    // Records a device's MTU; a device beyond the table's room stays unknown.
    void set(std::string_view device, size_t mtu);
    // How many recorded MTUs changed since the table was made.
    [[nodiscard]] uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<uint64_t> key{0};  // the name's hash; 0 while free
        std::atomic<size_t> mtu{0};
    };
    std::array<Slot, kSlots> slots_{};
    std::atomic<uint64_t> changes_{0};
    // Serialises writers (the watcher, a test); readers never take it.
    Mutex writeMu_;
};

// Follows the devices' MTUs into a table until it is destroyed: the current
// ones at once, then each change as the OS reports it. Linux: a routing
// socket subscribed to link changes, read by a task of its own; Windows: the
// adapter list, read again on the IP helper's interface-change notices and
// every few seconds (keyed by the connection's name).
class LinkMtuWatch {
public:
    virtual ~LinkMtuWatch() = default;
};

// `mtus` must outlive the watch. Fails when the OS will not report changes.
[[nodiscard]] Result<std::unique_ptr<LinkMtuWatch>> watchLinkMtus(LinkMtus& mtus);

}  // namespace veltrano
