// The diagnostic report: its shape without an adapter, its caps and the
// line formats whose boundaries are easy to get wrong.
#include "adapter/diag_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/api.h"
#include "support/fake_adapter.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of one section, without its heading.
std::vector<std::string> section(const std::string& text, const std::string& title) {
    const auto lines = linesOf(text);
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : lines) {
        if (l.starts_with("=== ")) {
            in = l == "=== " + title + " ===";
            continue;
        }
        if (in && !l.empty()) out.push_back(l);
    }
    return out;
}

TEST(DiagLog, BeforeSetUpEverySectionSaysSoAndTheRouteAnswers) {
    const Time at = Clock::now();
    const std::string text = buildDiagLog(
        {.adapter = nullptr, .links = {}, .serviceStatus = {}, .clock = [&] { return at; }});
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = linesOf(text);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Veltrano diagnostic log");
    EXPECT_EQ(lines[1], "Version: v39");
    EXPECT_EQ(lines[2], "Time: " + formatLocal(at, "%Y-%m-%d") + " " + clockTime(at) + " " +
                            formatLocal(at, "%Z"));
    EXPECT_EQ(lines[3], "Adapter: not initialised");
    EXPECT_TRUE(lines[4].starts_with("Service: not available (")) << lines[4];
    std::vector<std::string> titles;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("=== ")) {
            EXPECT_EQ(lines[i - 1], "") << lines[i];
            titles.push_back(lines[i]);
        }
    }
    EXPECT_EQ(titles,
              (std::vector<std::string>{
                  "=== Adapter ===", "=== Pass-through ===", "=== Reply delivery timing ===",
                  "=== Retained packets ===", "=== Links ===", "=== Link changes ===",
                  "=== Flows ===", "=== Handshake events ===", "=== IPv4 vs IPv6 ===",
                  "=== ACK responses ===", "=== Flow timelines ===", "=== Drops ==="}));
    using L = std::vector<std::string>;
    for (const char* s : {"Adapter", "Pass-through", "Reply delivery timing", "Retained packets"})
        EXPECT_EQ(section(text, s), L{"not initialised"}) << s;
    EXPECT_EQ(section(text, "Links"), L{"unavailable (store not loaded)"});
    EXPECT_EQ(section(text, "Link changes"), L{"(adapter not initialised)"});
    EXPECT_EQ(section(text, "Flows"), L{"Live flows: (adapter not initialised)"});
    EXPECT_EQ(section(text, "Handshake events"),
              (L{"syn: 0", "syn-ack: 0", "ack: 0", "ack-mismatch: 0", "syn-retransmit: 0",
                 "data-rescue: 0", "dial-failed: 0", "closed-unanswered: 0", "dropped: 0"}));
    EXPECT_EQ(section(text, "IPv4 vs IPv6"),
              (L{"Packets read from TUN: (adapter not initialised)",
                 "IPv6 packets dropped: (adapter not initialised)"}));
    EXPECT_EQ(section(text, "ACK responses"),
              (L{"ack events: 0", "ack-mismatch events: 0",
                 "late ACKs (client accepted our SYN-ACK after the flow closed): 0",
                 "(no ACK of any kind arrived — every SYN-ACK went unanswered)"}));
    EXPECT_EQ(section(text, "Flow timelines"), L{"(adapter not initialised)"});
    EXPECT_EQ(section(text, "Drops"),
              (L{"dropped events (non-IPv6): 0", "IPv6 drops: (adapter not initialised)"}));

    RouteTable routes;
    addDiagRoutes(routes, {});
    HttpRequest req;
    req.method = "GET";
    req.path = "/api/diag/log";
    req.headers["host"] = "127.0.0.1:8765";
    HttpResponse res;
    routes.dispatch(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(res.body.starts_with("Veltrano diagnostic log\n"));
    EXPECT_EQ(res.header("Content-Disposition"), "");
}

TEST(DiagLog, WithAnAdapterTheSectionsCountWhatItHasAndFlowStatesStopAt500) {
    ModeFlags modes;
    testing::FakeNet net;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    AdapterDeps d;
    d.registry = &registry;
    d.modes = &modes;
    d.net = &net;
    d.links = [] { return std::vector<Link>{}; };
    Adapter adapter(std::move(d));
    std::vector<FlowPtr> flows;
    for (int i = 0; i < 600; ++i) {
        flows.push_back(registry.registerFlow(
            "tcp", kFlowKindAdapter, fmt::format("192.168.200.2:{}", 10000 + i), "203.0.113.10:443",
            "wlan0", i % 2 ? "established" : "syn-sent"));
    }
    Link usb;
    usb.name = "usb0";
    usb.ip = "10.3.0.2";
    usb.kind = "USB tether";
    usb.healthy = true;
    usb.latencyMs = 40;
    usb.priority = 3;
    usb.weight = 50;
    const std::string text = buildDiagLog({
        .adapter = &adapter,
        .links = [&] { return std::optional<std::vector<Link>>{{usb}}; },
        .serviceStatus = [] { return Result<ServiceState>(ServiceState::stopped); },
    });
    const auto lines = linesOf(text);
    EXPECT_EQ(lines[3], "Adapter: OFF");
    EXPECT_EQ(lines[4], "Service: installed but STOPPED");
    const auto flowLines = section(text, "Flows");
    ASSERT_EQ(flowLines.size(), 7u) << text;
    EXPECT_EQ(flowLines[0], "Live flows: 600");
    EXPECT_EQ(flowLines[1], "established: 250");
    EXPECT_EQ(flowLines[3], "syn-sent: 250");
    EXPECT_EQ(flowLines[6], "(counts cover the newest 500 flows)");
    const auto links = section(text, "Links");
    ASSERT_GE(links.size(), 2u);
    EXPECT_EQ(links[0], "usb0 10.3.0.2 up — 40 ms, priority 3, weight 50% (USB tether)");
    EXPECT_EQ(links[1], "Tether: usb0 10.3.0.2 up — 40 ms — usable link, priority 3");
    const auto pt = section(text, "Pass-through");
    ASSERT_FALSE(pt.empty());
    EXPECT_EQ(pt[0], "Relaying via: (off — the adapter is not running)");
    EXPECT_EQ(section(text, "Link changes"),
              std::vector<std::string>{"(no link changes recorded yet)"});
    EXPECT_EQ(section(text, "Flow timelines"), std::vector<std::string>{"(no TCP flows yet)"});
    const auto v = section(text, "IPv4 vs IPv6");
    EXPECT_EQ(
        v, (std::vector<std::string>{"Packets read from TUN: 0", "IPv6 packets dropped: 0 (none)",
                                     "IPv4 packets handled: 0"}));
}

TEST(DiagLog, HandshakeClassesAtTheirBoundaries) {
    const Time syn = Clock::now();
    const struct {
        std::chrono::milliseconds ackAfter;
        const char* cls;
    } cases[] = {{99ms, "prompt"}, {100ms, "slow"}, {1000ms, "slow"}, {1001ms, "late"}};
    for (const auto& c : cases) {
        HandshakeTiming t;
        t.ClientIP = "192.168.200.2";
        t.ClientPort = 40000;
        t.RemoteIP = "203.0.113.10";
        t.RemotePort = 443;
        t.SynOutAt = syn;
        t.SynCount = 1;
        t.SynAckAt = syn + 20ms;
        t.SynAckCount = 1;
        t.AckAt = t.SynAckAt + c.ackAfter;
        t.LinkAtAck = "wlan0";
        t.LinkLatency = -1;
        EXPECT_EQ(formatHandshakeTiming(syn + 5s, t),
                  fmt::format("192.168.200.2:40000 → 203.0.113.10:443 — SYN out {}, SYN-ACK "
                              "injected +20 ms after SYN, ACK +{} ms after SYN-ACK ({}) via wlan0",
                              clockTime(syn), c.ackAfter.count(), c.cls));
    }
}

}  // namespace
}  // namespace veltrano
