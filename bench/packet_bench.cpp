// The relay's per-packet cost: translation alone, and the whole engine
// decision with a busy NAT table. Figures are ns per packet per direction.
#include <benchmark/benchmark.h>

#include <memory>

#include "relay/nat.h"
#include "relay/passthrough.h"
#include "traffic/flow_registry.h"

#include "bench_packets.h"

namespace veltrano {
namespace {

using namespace bench;

// Each iteration parses the outbound packet, then rewrites it and the reply addressed to the Wi-Fi
// address and port 50000, both under one timestamp, against a table that starts empty.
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
    // Each iteration handles two packets; kIsRate divides the count by elapsed time and kInvert
    // turns that rate into time per packet.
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
    // Lookup by address finds the Wi-Fi link only for kWifiIP and gives nullptr for any other
    // address.
    deps.linkFn = [wifi] { return wifi; };
    deps.linkByIPFn = [wifi](IPv4 ip) { return ip.value == kWifiIP ? wifi : nullptr; };
    PassThrough engine(std::move(deps));
    // Attach and a link check come before any packet, in the order the adapter's start and health
    // task use them.
    engine.attach();
    engine.checkLink();
    // With i below 10,000, i / 50000 is always 0, so every filler comes from kClient + 1 on ports
    // 1024 to 11023 toward kRemote + 1, never matching the measured kClient:50000 conversation.
    for (uint32_t i = 0; i < 10000; ++i) {
        const Bytes other = packet(protoTCP, 60, kClient + 1 + i / 50000,
                                   static_cast<uint16_t>(1024 + i), kRemote + 1, 443);
        (void)engine.handleOutbound(other);
    }
    const Bytes out = packet(proto, size, kClient, 50000, kRemote, 443);
    const Bytes back = packet(proto, size, kRemote, 443, kWifiIP, 50000);
    // The measured conversation's reply follows its own outbound packet in each iteration, so the
    // inbound lookup finds the mapping that the outbound call made or reused.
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
    // Reports the table's size after the run, showing how many mappings the fillers actually left
    // live.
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
