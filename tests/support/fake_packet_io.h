// The relay's way out to the OS faked: everything it did, in order, and
// sends, device writes and re-injections that fail on demand.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/packet_io.h"

namespace veltrano::testing {

// One thing the relay did to the world.
struct IOEvent {
    std::string kind;  // "send", "reinject", "reinjectIn", "release", "tap"
    Bytes data;
    std::string link;
    uint32_t packetId = 0;     // of a captured packet
    uint16_t segmentSize = 0;  // of a send
};

class FakePacketIO final : public PacketIO {
public:
    std::map<std::string, std::string> sendFailsOn;  // link name -> error text
    // Asked before each send: an error refuses it (as a kernel would).
    std::function<std::optional<Error>(ConstBytes, const Link&, uint16_t)> refuseSend;
    std::optional<std::string> tapFails;
    std::optional<std::string> reinjectInFails;

    Result<void> send(ConstBytes p, const Link& link, uint16_t segmentSize) override {
        return sendAs("send", p, link, segmentSize);
    }
    Result<void> sendLocal(ConstBytes p, const Link& link, uint16_t segmentSize) override {
        return sendAs("reinject", p, link, segmentSize);
    }
    Result<void> writeFrame(ConstBytes frame) override {
        if (tapFails) return fail(*tapFails);
        record({"tap", Bytes(frame.begin(), frame.end()), "", 0, 0});
        return {};
    }
    Result<void> writePacket(ConstBytes ethHeader, ConstBytes packet) override {
        Bytes frame(ethHeader.begin(), ethHeader.end());
        frame.insert(frame.end(), packet.begin(), packet.end());
        return writeFrame(frame);
    }
    Result<void> reinject(const CapturedPacket& c) override {
        if (reinjectInFails) return fail(*reinjectInFails);
        record({"reinjectIn", c.data, "", c.addr.packetId, 0});
        return {};
    }
    void release(const CapturedPacket& c) override {
        record({"release", c.data, "", c.addr.packetId, 0});
    }

    // Everything it did, in order: read by the test once the relay's calls
    // have returned (recorded under mu_).
    std::vector<IOEvent> events;

    // What it did of one kind.
    std::vector<IOEvent> of(const std::string& kind) {
        std::lock_guard lock(mu_);
        std::vector<IOEvent> out;
        for (const IOEvent& e : events) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events.clear();
    }

private:
    Result<void> sendAs(const char* kind, ConstBytes p, const Link& link, uint16_t segmentSize) {
        if (auto it = sendFailsOn.find(link.name); it != sendFailsOn.end()) return fail(it->second);
        if (refuseSend) {
            if (auto refused = refuseSend(p, link, segmentSize)) return fail(*refused);
        }
        record({kind, Bytes(p.begin(), p.end()), link.name, 0, segmentSize});
        return {};
    }
    void record(IOEvent e) {
        std::lock_guard lock(mu_);
        events.push_back(std::move(e));
    }

    std::mutex mu_;  // guards events while the relay records: it calls from several threads
};

}  // namespace veltrano::testing
