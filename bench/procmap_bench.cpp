// The owner lookup of a relayed flow with the tables and the path cache
// warm: what naming one of 1,000 connections costs.
#include <benchmark/benchmark.h>

#include <string>

#include "links/procmap.h"

namespace veltrano {
namespace {

class StaticOwners : public OwnerSource {
public:
    explicit StaticOwners(int connections) {
        for (int i = 0; i < connections; ++i) {
            rows.push_back({.localIP = 0xC0A8C801,  // 192.168.200.1
                            .localPort = uint16_t(20000 + i),
                            .remoteIP = 0xCB007109,  // 203.0.113.9
                            .remotePort = 443,
                            .owner = uint64_t(1000 + i)});
        }
    }
    Result<std::vector<OwnerRow>> tcpTable() override { return rows; }
    Result<std::vector<OwnerRow>> udpTable() override { return std::vector<OwnerRow>{}; }
    std::optional<uint32_t> pidOf(uint64_t owner) override { return uint32_t(owner % 50 + 1); }
    std::string exePath(uint32_t pid) override { return "/usr/bin/app" + std::to_string(pid); }
    std::vector<OwnerRow> rows;
};

void BM_ResolveWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Time now = Clock::now();
    ProcMap map(std::make_unique<StaticOwners>(n), [now] { return now; });
    std::vector<std::string> clients;
    for (int i = 0; i < n; ++i) clients.push_back("192.168.200.1:" + std::to_string(20000 + i));
    for (const auto& c : clients) (void)map.resolve("TCP", c, "203.0.113.9:443");  // warm
    size_t i = 0;
    for (auto _ : state) {
        auto owner = map.resolve("TCP", clients[i], "203.0.113.9:443");
        benchmark::DoNotOptimize(owner.app.data());
        i = (i + 1) % clients.size();
    }
}

BENCHMARK(BM_ResolveWarm)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrano
