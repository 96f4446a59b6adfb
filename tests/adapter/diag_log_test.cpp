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

// getline drops the empty piece after a final newline, so a report ending in '\n' yields no
// trailing blank line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of one section, without its heading.
std::vector<std::string> section(const std::string& text, const std::string& title) {
    // Collects the lines after the heading "=== title ===" up to the next heading, skipping blank
    // lines.
    const auto lines = linesOf(text);
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : lines) {
        // Every heading switches collection, and it is turned on only when the heading matches the
        // title exactly.
        if (l.starts_with("=== ")) {
            in = l == "=== " + title + " ===";
            continue;
        }
        if (in && !l.empty()) out.push_back(l);
    }
    return out;
}

// With a null adapter, an empty links function and no service status, every section must still
// appear with a placeholder. The clock is injected so the Time line can be predicted.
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
    // The Time line is the local date, clockTime of the same instant, and the time zone
    // abbreviation.
    EXPECT_EQ(lines[2], "Time: " + formatLocal(at, "%Y-%m-%d") + " " + clockTime(at) + " " +
                            formatLocal(at, "%Z"));
    EXPECT_EQ(lines[3], "Adapter: not initialised");
    // Only the prefix is checked; the rest is the reason text.
    EXPECT_TRUE(lines[4].starts_with("Service: not available (")) << lines[4];
    std::vector<std::string> titles;
    // Starts at 1 so lines[i - 1] is valid. Each heading must follow a blank line.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("=== ")) {
            EXPECT_EQ(lines[i - 1], "") << lines[i];
            titles.push_back(lines[i]);
        }
    }
    // Eleven sections, always in this order.
    EXPECT_EQ(titles,
              (std::vector<std::string>{
                  "=== Adapter ===", "=== Pass-through ===", "=== Reply delivery timing ===",
                  "=== Retained packets ===", "=== Links ===", "=== Link changes ===",
                  "=== Flows ===", "=== IPv4 vs IPv6 ===", "=== Handshake events ===",
                  "=== Flow timelines ===", "=== Drops ==="}));
    using L = std::vector<std::string>;
    for (const char* s : {"Adapter", "Pass-through", "Reply delivery timing", "Retained packets"})
        EXPECT_EQ(section(text, s), L{"not initialised"}) << s;
    // With no links function the Links section reports the store as not loaded rather than showing
    // an empty list.
    EXPECT_EQ(section(text, "Links"), L{"unavailable (store not loaded)"});
    EXPECT_EQ(section(text, "Link changes"), L{"(adapter not initialised)"});
    // Labelled lines keep their labels and put the placeholder where the value would go.
    EXPECT_EQ(section(text, "Flows"), L{"Live flows: (adapter not initialised)"});
    EXPECT_EQ(section(text, "IPv4 vs IPv6"),
              (L{"Packets read from TUN: (adapter not initialised)",
                 "IPv6 packets dropped: (adapter not initialised)"}));
    for (const char* s : {"Handshake events", "Flow timelines", "Drops"})
        EXPECT_EQ(section(text, s), L{"(adapter not initialised)"}) << s;

    // With default deps, GET /api/diag/log on a loopback host returns the report as UTF-8 plain
    // text, shown inline (no Content-Disposition).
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

// The adapter is built but never started, so the report says OFF.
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
    // Odd i is established and even i is syn-sent, 300 of each. The state counts cover only the
    // newest 500 (i = 100..599), which gives 250 of each while the total still says 600.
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
    // Seven lines: the total, the per-state counts, and a closing note on the 500 cap.
    ASSERT_EQ(flowLines.size(), 7u) << text;
    EXPECT_EQ(flowLines[0], "Live flows: 600");
    EXPECT_EQ(flowLines[1], "established: 250");
    EXPECT_EQ(flowLines[3], "syn-sent: 250");
    EXPECT_EQ(flowLines[6], "(counts cover the newest 500 flows)");
    const auto links = section(text, "Links");
    ASSERT_GE(links.size(), 2u);
    // The link line shows name, address, state, latency, priority, weight as a percent and kind.
    // The next line sums up the same link as the tether.
    EXPECT_EQ(links[0], "usb0 10.3.0.2 up — 40 ms, priority 3, weight 50% (USB tether)");
    EXPECT_EQ(links[1], "Tether: usb0 10.3.0.2 up — 40 ms — usable link, priority 3");
    const auto pt = section(text, "Pass-through");
    ASSERT_FALSE(pt.empty());
    EXPECT_EQ(pt[0], "Relaying via: (off — the adapter is not running)");
    EXPECT_EQ(section(text, "Link changes"),
              std::vector<std::string>{"(no link changes recorded yet)"});
    EXPECT_EQ(section(text, "Flow timelines"), std::vector<std::string>{"(no TCP flows yet)"});
    const auto v = section(text, "IPv4 vs IPv6");
    // With an adapter, a zero IPv6 drop count gets "(none)", and a third line counts handled IPv4
    // packets.
    EXPECT_EQ(
        v, (std::vector<std::string>{"Packets read from TUN: 0", "IPv6 packets dropped: 0 (none)",
                                     "IPv4 packets handled: 0"}));
}

// The class depends on the delay from SYN-ACK to ACK. Below 100 ms it is prompt, 100 through 1000
// ms is slow, and above 1000 ms it is late, so 99 → prompt, 100 and 1000 → slow, 1001 → late.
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
        // With LinkLatency -1 the line names the link but shows no latency figure.
        t.LinkLatency = -1;
        EXPECT_EQ(formatHandshakeTiming(syn + 5s, t),
                  fmt::format("192.168.200.2:40000 → 203.0.113.10:443 — SYN out {}, SYN-ACK "
                              "injected +20 ms after SYN, ACK +{} ms after SYN-ACK ({}) via wlan0",
                              clockTime(syn), c.ackAfter.count(), c.cls));
    }
}

TEST(DiagLog, HandshakeSectionsCountWhatTheRelayKeptAndSayWhatItCannotMeasure) {
    const Time syn = Clock::now();
    // SynAckAt and AckAt are set only when asked for, so an unset time marks a step that never
    // happened.
    const auto timing = [&](int port, int64_t syns, bool synAck, bool ack, bool unanswered) {
        HandshakeTiming t;
        t.ClientIP = "192.168.200.2";
        t.ClientPort = static_cast<uint16_t>(port);
        t.RemoteIP = "203.0.113.10";
        t.RemotePort = 443;
        t.SynOutAt = syn;
        t.SynCount = syns;
        if (synAck) t.SynAckAt = syn + 20ms;
        t.SynAckCount = synAck ? 1 : 0;
        if (ack) t.AckAt = syn + 30ms;
        t.Unanswered = unanswered;
        return t;
    };
    // Expected counts: every handshake counts one syn (3). Only the one with SynCount 3 counts as
    // a retransmit (1, not 2). Two got a SYN-ACK, one an ACK, and one is flagged unanswered.
    const std::vector<HandshakeTiming> kept = {
        timing(40001, 1, true, true, false),    // answered
        timing(40002, 3, false, false, false),  // SYN sent again, no answer yet
        timing(40003, 1, true, false, true),    // the client never ACKed
    };
    // The total of 9 is the sum of the five sub-counts, and the IPv6 drop is listed among them.
    PassThroughStats pt;
    pt.Dropped = 9;
    pt.DroppedNoLink = 4;
    pt.DroppedNoEntry = 2;
    pt.DroppedParse = 1;
    pt.DroppedProto = 1;
    pt.V6Dropped = 1;
    const std::string text = handshakeSections(&kept, &pt, syn + 1s);
    using L = std::vector<std::string>;
    EXPECT_EQ(section(text, "Handshake events"),
              (L{"(the newest 3 TCP handshakes through the relay, of at most 32 kept)", "syn: 3",
                 "syn-retransmit: 1", "syn-ack: 2", "ack: 1", "closed-unanswered: 1",
                 "ack-mismatch, data-rescue, dial-failed, late ACKs: not measured (the relay "
                 "forwards the handshake, it does not answer it)"}));
    const auto timelines = section(text, "Flow timelines");
    // A lead line, then one "  - " entry per kept handshake in order, each formatted with the same
    // now.
    ASSERT_EQ(timelines.size(), 4u) << text;
    EXPECT_EQ(timelines[2], "  - " + formatHandshakeTiming(syn + 1s, kept[1]));
    EXPECT_EQ(section(text, "Drops"),
              (L{"dropped: 9", "  no healthy link: 4", "  no NAT entry: 2", "  unparseable: 1",
                 "  unsupported protocol: 1", "  IPv6 (see IPv4 vs IPv6 above): 1"}));
    // With nothing kept, the timelines section says there are no TCP flows yet.
    const std::vector<HandshakeTiming> none;
    EXPECT_EQ(section(handshakeSections(&none, &pt, syn), "Flow timelines"),
              L{"(no TCP flows yet)"});
}

}  // namespace
}  // namespace veltrano
