// The relay's per-packet cost: translation alone, and the whole engine
// decision with a busy NAT table. Figures are ns per packet per direction.
#include <benchmark/benchmark.h>

#include <memory>

#include "relay/nat.h"
#include "relay/passthrough.h"
#include "traffic/flow_registry.h"

namespace veltrano {
namespace {

constexpr uint32_t kClient = 0xC0A8C801;  // 192.168.200.1
constexpr uint32_t kRemote = 0xCB00710A;  // 203.0.113.10
constexpr uint32_t kWifiIP = 0x0A010002;  // 10.1.0.2

void putAddr(Bytes& p, size_t at, uint32_t a) { IPv4{a}.writeTo(MutableBytes(p).subspan(at, 4)); }

// A valid IPv4 packet of `size` bytes carrying TCP (ACK with data) or UDP.
Bytes packet(uint8_t proto, size_t size, uint32_t src, uint16_t sport, uint32_t dst,
             uint16_t dport) {
    Bytes p(size, 0xA5);
    const uint8_t header[] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0};
    std::copy(std::begin(header), std::end(header), p.begin());
    put16(p, 2, static_cast<uint16_t>(size));
    putAddr(p, 12, src);
    putAddr(p, 16, dst);
    const MutableBytes t = MutableBytes(p).subspan(20);
    put16(t, 0, sport);
    put16(t, 2, dport);
    if (proto == protoTCP) {
        t[12] = 5 << 4;
        t[13] = tcpACK | tcpPSH;
        tcpChecksum(MutableBytes(p).subspan(12, 4), MutableBytes(p).subspan(16, 4), t);
    } else {
        put16(t, 4, static_cast<uint16_t>(size - 20));
        udpChecksum(MutableBytes(p).subspan(12, 4), MutableBytes(p).subspan(16, 4), t);
    }
    ipChecksum(MutableBytes(p).first(20));
    return p;
}

void rewriteBothWays(benchmark::State& state, uint8_t proto, size_t size) {
    NatTable table;
    const Bytes out = packet(proto, size, kClient, 50000, kRemote, 443);
    const Bytes back = packet(proto, size, kRemote, 443, kWifiIP, 50000);
    for (auto _ : state) {
        auto parsed = parseIPv4(out);
        benchmark::DoNotOptimize(parsed);
        const Time t = Clock::now();  // the data path reads the clock once a packet
        Rewrite o = rewriteOutbound(out, IPv4{kWifiIP}, table, t);
        Rewrite i = rewriteInbound(back, table, t);
        benchmark::DoNotOptimize(o.packet.data());
        benchmark::DoNotOptimize(i.packet.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns/packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RewriteTCP1500(benchmark::State& s) { rewriteBothWays(s, protoTCP, 1500); }
void BM_RewriteUDP64(benchmark::State& s) { rewriteBothWays(s, protoUDP, 64); }

// handleOutbound + handleInbound with flows charged to a live registry and
// 10,000 other conversations in the table.
void engineBothWays(benchmark::State& state, uint8_t proto, size_t size) {
    FlowRegistry registry;
    const auto wifi = std::make_shared<const Link>(
        Link{.name = "wlan0", .ip = "10.1.0.2", .up = true, .healthy = true});
    PassThrough::Deps deps;
    deps.registry = &registry;
    deps.linkFn = [wifi] { return wifi; };
    deps.linkByIPFn = [wifi](IPv4 ip) { return ip.value == kWifiIP ? wifi : nullptr; };
    PassThrough engine(std::move(deps));
    engine.attach();
    engine.checkLink();
    for (uint32_t i = 0; i < 10000; ++i) {
        const Bytes other = packet(protoTCP, 60, kClient + 1 + i / 50000,
                                   static_cast<uint16_t>(1024 + i), kRemote + 1, 443);
        (void)engine.handleOutbound(other);
    }
    const Bytes out = packet(proto, size, kClient, 50000, kRemote, 443);
    const Bytes back = packet(proto, size, kRemote, 443, kWifiIP, 50000);
    for (auto _ : state) {
        OutboundDecision o = engine.handleOutbound(out);
        InboundDecision i = engine.handleInbound(back);
        benchmark::DoNotOptimize(o.out.data());
        benchmark::DoNotOptimize(i.out.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns/packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["natEntries"] = static_cast<double>(engine.table().size());
}

void BM_EngineTCP1500(benchmark::State& s) { engineBothWays(s, protoTCP, 1500); }
void BM_EngineUDP64(benchmark::State& s) { engineBothWays(s, protoUDP, 64); }

BENCHMARK(BM_RewriteTCP1500);
BENCHMARK(BM_RewriteUDP64);
BENCHMARK(BM_EngineTCP1500);
BENCHMARK(BM_EngineUDP64);

}  // namespace
}  // namespace veltrano

BENCHMARK_MAIN();
