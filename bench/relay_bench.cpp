// The relay's whole packet path, in CPU time: outbound, an Ethernet frame
// as the device gave it to the call that sends the rewritten packet on its
// link; inbound, a captured reply to the call that writes it into the
// device. The OS side records nothing, so what is measured is the relay's
// own work, with 10,000 other conversations live in the NAT table and their
// flows in the registry.
#include <benchmark/benchmark.h>

#include <memory>

#include "relay/nat.h"
#include "relay/packet_io.h"
#include "relay/passthrough.h"
#include "relay/tap_ethernet.h"
#include "relay/tap_relay.h"
#include "traffic/flow_registry.h"

#include "bench_packets.h"

namespace veltrano {
namespace {

using namespace bench;

constexpr size_t kLiveMappings = 10000;
const MacAddr kTapMAC{0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
const MacAddr kOsMAC{0x52, 0x54, 0x00, 0x01, 0x02, 0x03};

// The OS side, doing nothing but keeping the compiler from dropping the work.
class QuietIO final : public PacketIO {
public:
    Result<void> send(ConstBytes p, const Link&, uint16_t) override {
        benchmark::DoNotOptimize(p.data());
        return {};
    }
    Result<void> writeFrame(ConstBytes f) override {
        benchmark::DoNotOptimize(f.data());
        return {};
    }
    Result<void> writePacket(ConstBytes h, ConstBytes p) override {
        benchmark::DoNotOptimize(h.data());
        benchmark::DoNotOptimize(p.data());
        return {};
    }
    Result<void> reinject(const CapturedPacket&) override { return {}; }
    void release(const CapturedPacket&) override {}
};

TapRelay::Deps quietDeps() {
    TapRelay::Deps d;
    d.io = std::make_shared<QuietIO>();
    d.tapMAC = kTapMAC;
    return d;
}

struct Bed {
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    LinkRef wifi = std::make_shared<const Link>(
        Link{.name = "wlan0", .ip = "10.1.0.2", .up = true, .healthy = true});
    LinksByIPRef links =
        std::make_shared<const LinksByIP>(LinksByIP{{LinksByIP::Entry{IPv4{kWifiIP}, wifi}}});
    PassThrough engine{[this] {
        PassThrough::Deps deps;
        deps.registry = &registry;
        deps.linkFn = [this] { return wifi; };
        deps.linkByIPFn = [this](IPv4 ip) { return ip.value == kWifiIP ? wifi : nullptr; };
        // As the adapter gives them: one snapshot of the links, read once per packet.
        deps.linkTableFn = [this] { return links; };
        return deps;
    }()};
    TapRelay relay{engine, quietDeps()};

    Bed() {
        engine.attach();
        engine.checkLink();
        for (uint32_t i = 0; i < kLiveMappings; ++i) {
            const Bytes other = packet(protoTCP, 60, kClient + 1 + i / 50000,
                                       static_cast<uint16_t>(1024 + i), kRemote + 1, 443);
            (void)engine.handleOutbound(other);
        }
    }
};

void perPacket(benchmark::State& state, Bed& bed) {
    state.SetItemsProcessed(state.iterations());
    state.counters["ns/packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["natEntries"] = static_cast<double>(bed.engine.table().size());
}

void outbound(benchmark::State& state, uint8_t proto, size_t size) {
    Bed bed;
    const Bytes frame = ethernetFrame(kTapMAC, kOsMAC, ethTypeIPv4,
                                      packet(proto, size, kClient, 50000, kRemote, 443));
    // The device reads each frame into its buffer, where the relay
    // translates it: the copy stands for that read.
    Bytes buffer(frame.size());
    for (auto _ : state) {
        std::copy(frame.begin(), frame.end(), buffer.begin());
        std::string reason = bed.relay.readFrame(buffer);
        benchmark::DoNotOptimize(reason.data());
    }
    perPacket(state, bed);
}

void inbound(benchmark::State& state, uint8_t proto, size_t size) {
    Bed bed;
    const Bytes out = ethernetFrame(kTapMAC, kOsMAC, ethTypeIPv4,
                                    packet(proto, size, kClient, 50000, kRemote, 443));
    (void)bed.relay.handleFrame(out);  // the conversation's mapping
    const Bytes back = packet(proto, size, kRemote, 443, kWifiIP, 50000);
    for (auto _ : state) {
        // The capture hands over a packet of its own each time.
        CapturedPacket c;
        c.data = back;
        std::string reason = bed.relay.handleInbound(std::move(c));
        benchmark::DoNotOptimize(reason.data());
    }
    perPacket(state, bed);
}

void BM_RelayOutTCP1500(benchmark::State& s) { outbound(s, protoTCP, 1500); }
void BM_RelayOutUDP64(benchmark::State& s) { outbound(s, protoUDP, 64); }
void BM_RelayInTCP1500(benchmark::State& s) { inbound(s, protoTCP, 1500); }
void BM_RelayInUDP64(benchmark::State& s) { inbound(s, protoUDP, 64); }

BENCHMARK(BM_RelayOutTCP1500);
BENCHMARK(BM_RelayOutUDP64);
BENCHMARK(BM_RelayInTCP1500);
BENCHMARK(BM_RelayInUDP64);

}  // namespace
}  // namespace veltrano
