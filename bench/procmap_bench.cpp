// The owner lookup of a relayed flow with the tables and the path cache
// warm: what naming one of 1,000 connections costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

// Loopback connections of this process that stay open: a listener that never
// accepts (the kernel completes them into its backlog) and the clients.
class LoopbackConnections {
public:
    LoopbackConnections() {
        rlimit lim{8192, 8192};
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::listen(listener_, 4096);
        socklen_t len = sizeof a;
        (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        server_ = a;
    }
    ~LoopbackConnections() {
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
    }
    // A new connection's "client" and "remote" texts as the adapter gives them.
    std::pair<std::string, std::string> open() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        clients_.push_back(fd);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        return {"127.0.0.1:" + std::to_string(ntohs(local.sin_port)),
                "127.0.0.1:" + std::to_string(ntohs(server_.sin_port))};
    }

private:
    int listener_ = -1;
    sockaddr_in server_{};
    std::vector<int> clients_;
};

// This machine's /proc with 1,000 open connections, tables and names warm:
// what the registry's task pays to name each.
void BM_ResolveSystemWarm(benchmark::State& state) {
    LoopbackConnections conns;
    std::vector<std::pair<std::string, std::string>> flows;
    for (int i = 0; i < state.range(0); ++i) flows.push_back(conns.open());
    ProcMap map(makeSystemOwnerSource());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the rescan floors
    for (const auto& [c, r] : flows) (void)map.resolve("TCP", c, r);
    size_t i = 0, named = 0;
    for (auto _ : state) {
        auto owner = map.resolve("TCP", flows[i].first, flows[i].second);
        named += !owner.app.empty();
        i = (i + 1) % flows.size();
    }
    state.counters["named"] = double(named) / double(state.iterations());
}
BENCHMARK(BM_ResolveSystemWarm)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A connection opened after the tables were read, as the first packet of a
// new conversation finds it: naming it needs a fresh read of the tables and
// of every process's descriptors. 1,000 connections stay open around it.
void BM_ResolveSystemNewConnection(benchmark::State& state) {
    LoopbackConnections conns;
    for (int i = 0; i < 1000; ++i) (void)conns.open();
    ProcMap map(makeSystemOwnerSource());
    (void)map.resolve("TCP", "127.0.0.1:1", "127.0.0.1:2");
    size_t named = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Past the floors that keep a flood of unknown flows from rescanning.
        std::this_thread::sleep_for(std::chrono::milliseconds(260));
        const auto [c, r] = conns.open();
        state.ResumeTiming();
        named += !map.resolve("TCP", c, r).app.empty();
    }
    state.counters["named"] = double(named) / double(state.iterations());
}
BENCHMARK(BM_ResolveSystemNewConnection)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrano
