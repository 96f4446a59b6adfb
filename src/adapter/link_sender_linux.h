// Sending relayed packets out on one link, whatever the routing table says.
// Small packets go through a raw IPv4 socket bound to the link's device. A
// big TCP segment (offloaded by the OS into the adapter) goes whole to the
// device through a packet socket with an offload header, so the kernel or
// the card cuts it: one send for up to 64 KiB instead of one per 1.5. That
// needs the next hop's hardware address, taken from the kernel's own route
// and neighbour tables; when it is not known (yet), or the device is not
// Ethernet, the segment is cut here and the pieces go out raw, which also
// makes the kernel resolve the neighbour for next time. The send path never
// asks the kernel itself: a task of the sender's own does, in the
// background, and the path reads what it found.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "traffic/packet.h"

namespace veltrano {

class LinkSender {
public:
    // `atHome` runs its argument in the network namespace the sockets must
    // belong to.
    explicit LinkSender(std::function<void(const std::function<void()>&)> atHome);
    ~LinkSender();
    LinkSender(const LinkSender&) = delete;
    LinkSender& operator=(const LinkSender&) = delete;

    // An IPv4 packet out on `device`; see DivertHandle::sendOutbound.
    [[nodiscard]] Result<void> send(ConstBytes packet, const std::string& device,
                                    uint16_t segmentSize);
    // Packets of wire size out on `device`, as many per system call as it
    // takes; one error for every packet that did not go.
    [[nodiscard]] std::vector<Error> sendRun(std::span<const ConstBytes> packets,
                                             const std::string& device);
    // Opens the sockets of `device` now, off the packet path; a failure is
    // left for the first send to report.
    void prepare(const std::string& device);
    // Closes every socket; later sends open new ones.
    void closeAll();

private:
    using Mac = std::array<uint8_t, 6>;
    struct Device {
        int raw = -1;     // IP_HDRINCL, bound to the device
        int packet = -1;  // with the offload header; -1 when the device is not Ethernet
        int index = 0;
        int mtu = 0;
        Mac mac{};
    };
    struct Headers {
        size_t ihl = 0;
        size_t all = 0;  // IP and TCP
        size_t total = 0;
    };
    struct NextHop {
        std::optional<Mac> mac;
        std::chrono::steady_clock::time_point until;  // trusted until then
        bool asking = false;                          // the resolver has it to ask
    };
    struct HopQuery {
        int index = 0;
        uint32_t src = 0;
        uint32_t dst = 0;
    };

    Result<Device> deviceFor(const std::string& name);
    Result<void> sendRaw(int fd, ConstBytes packet, const std::string& device);
    Result<void> sendPieces(const Device& dev, ConstBytes packet, const std::string& device,
                            size_t mss);
    // The headers of a TCP/IPv4 packet, or nullopt for any other.
    static std::optional<Headers> tcpHeaders(ConstBytes packet);
    // True when the kernel took the segment; false to fall back to pieces.
    bool sendWhole(const Device& dev, ConstBytes packet, const Headers& h,
                   const std::string& device, uint16_t segmentSize);
    // What is known of the next hop; never waits for the kernel. An unknown
    // or outdated one is asked for in the background (nullopt meanwhile,
    // or the last answer while it is at most twice its age).
    std::optional<Mac> nextHopMac(const Device& dev, uint32_t src, uint32_t dst);
    // The resolver task: asks the kernel what nextHopMac was asked.
    void resolveLoop(std::stop_token stop);
    std::optional<Mac> askKernel(int index, uint32_t src, uint32_t dst);

    std::function<void(const std::function<void()>&)> atHome_;
    Mutex mu_;  // devices_
    std::unordered_map<std::string, Device> devices_ GUARDED_BY(mu_);
    // Guards hops_, queries_ and resolver_'s start; never held across a
    // question to the kernel.
    Mutex hopsMu_;
    std::condition_variable_any hopsAsked_;
    std::map<std::pair<int, uint32_t>, NextHop> hops_ GUARDED_BY(hopsMu_);
    std::vector<HopQuery> queries_ GUARDED_BY(hopsMu_);
    // The resolver task's alone.
    int netlink_ = -1;
    uint32_t netlinkSeq_ = 0;
    std::jthread resolver_ GUARDED_BY(hopsMu_);  // last: stopped before the rest goes
};

}  // namespace veltrano
