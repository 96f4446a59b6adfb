/*
 * Builds a plain-text diagnostic report from an adapter's status, the link store, the service
 * state and the flow registry. buildDiagLog is the entry point: it writes a short header, then
 * calls the section writers in a fixed order, and each one appends a "=== title ===" block to one
 * shared LogText buffer. Every section accepts a null Adapter and prints a placeholder in that
 * case, so the report keeps the same headings whether or not an adapter exists. Each section takes
 * its own status() snapshot rather than sharing one. A Time equal to kZeroTime means "not
 * recorded" and becomes placeholder text instead of a formatted clock.
 */
#include "adapter/diag_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "adapter/capture_open.h"
#include "common/format.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Stands in for status strings that came back empty; kNoAdapter is used by the sections that are
// fed by pointers or by buildDiagLog itself.
constexpr std::string_view kNotReported = "(not reported)";
constexpr std::string_view kNoAdapter = "(adapter not initialised)";

// Accumulates the report line by line; take() moves the buffer out, so it is meant to be called
// once, when the text is finished.
class LogText {
public:
    // The default empty argument writes a bare newline, which section() uses as a separator.
    void line(std::string_view s = {}) {
        text_ += s;
        text_ += '\n';
    }
    // Produces "\n=== Title ===\n", so every section is preceded by a blank line.
    void section(std::string_view title) {
        line();
        line(fmt::format("=== {} ===", title));
    }
    void append(std::string_view text) { text_ += text; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// For example, an empty Routes field is printed as "Routes: (not reported)".
std::string orNotReported(const std::string& s) {
    return s.empty() ? std::string(kNotReported) : s;
}

// Keeps an unrecorded timestamp from being formatted as a real clock time.
std::string clockOrUnknown(Time t) { return t == kZeroTime ? "(unknown)" : clockTime(t); }

// Truncates toward zero, so 1,999,999 ns gives 1 ms.
int64_t wholeMs(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Rounds to the nearest millisecond before formatting, so an event 1.5004 s after start shows as
// 1500 ms; an event that has not happened yet prints "not yet".
std::string sinceStart(Time start, Time at) {
    if (at == kZeroTime) return "not yet";
    return formatDuration(std::chrono::round<std::chrono::milliseconds>(at - start));
}

// "Capture handle" here, "WinDivert handle" where the capture is WinDivert.
std::string captureHandle() {
    // Copies the view into an owned string so that its first character can be changed.
    std::string name(captureName());
    // Only an ASCII a–z first letter is raised; an empty name or one that already starts with
    // another character is left as it is.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name + " handle";
}

// A healthy link reads like "up — 12 ms"; an unhealthy link shows no latency at all.
std::string linkState(const Link& l) {
    return l.healthy ? fmt::format("up — {} ms", l.latencyMs) : std::string("down");
}

// Prints the adapter's environment and reader counters, with each empty field replaced by the
// placeholder.
void adapterSection(LogText& log, Adapter* adapter) {
    log.section("Adapter");
    if (!adapter) return log.line("not initialised");
    const AdapterStatus s = adapter->status();
    log.line("Network profile: " + orNotReported(s.NetProfile) +
             (s.NetProfileNote.empty() ? "" : " — " + s.NetProfileNote));
    log.line("Firewall rule: " + orNotReported(s.FirewallRule) +
             (s.FirewallNote.empty() ? "" : " — " + s.FirewallNote));
    log.line("Firewall profiles: " + orNotReported(s.FirewallProfiles));
    log.line("Routes: " + orNotReported(s.Routes));
    log.line("Adapters: " + orNotReported(s.Adapters));
    // A TUN MTU of zero or less is treated as not reported.
    log.line(s.TunMTU > 0 ? fmt::format("TUN MTU: {}", s.TunMTU) : "TUN MTU: (not reported)");
    log.line("Data path: " + orNotReported(s.DataPath));
    log.line("Adapter IP: " + orNotReported(s.TunIP));
    // Splits a multi-line install log into indented lines, with find's npos clamped to the string
    // end. Because the loop runs while from <= size, a trailing newline adds one empty indented
    // line: for "a\n", the loop prints "  a" and then "  ".
    if (!s.TapInstall.empty()) {
        log.line("TAP install:");
        size_t from = 0;
        while (from <= s.TapInstall.size()) {
            const size_t end = std::min(s.TapInstall.find('\n', from), s.TapInstall.size());
            log.line("  " + s.TapInstall.substr(from, end - from));
            from = end + 1;
        }
    }
    log.line("More-specific routes: " + orNotReported(s.SpecificRoutes));
    // The route total is printed only when it is positive.
    if (s.RouteCount > 0) log.line(fmt::format("IPv4 routes total: {}", s.RouteCount));
    // With no SYN-ACK kept, the line points readers to the Retained packets section instead.
    if (!s.SynAckPacket.empty()) {
        log.line("First SYN-ACK packet: " + s.SynAckSummary);
        log.line("  hex: " + s.SynAckPacket);
    } else {
        log.line(
            "First SYN-ACK packet: (not kept; the relay forwards the server's own — see "
            "Retained packets)");
    }
    log.line(fmt::format("TUN write errors: {}", s.TunWriteErrors));
    // The time of the slowest read is appended only when it was recorded.
    log.line(fmt::format(
        "Packet handling: {} packets, slowest {} ms, {} reads over 100 ms{}", s.ReadPackets,
        s.ReadMaxMs, s.ReadSlowCount,
        s.ReadSlowestAt == kZeroTime ? "" : ", slowest at " + clockTime(s.ReadSlowestAt)));
}

// Reports the relay's counters; many lines appear only when their counter is nonzero, to keep
// quiet runs short.
void passThroughSection(LogText& log, Adapter* adapter) {
    log.section("Pass-through");
    if (!adapter) return log.line("not initialised");
    const AdapterStatus s = adapter->status();
    const PassThroughStats& pt = s.PT;
    // There are three relay states: running with a chosen link (flagged when it is best effort),
    // running with no link yet, and stopped.
    if (s.Running && !s.PTLink.empty()) {
        log.line(fmt::format("Relaying via: {} ({}){}", s.PTLink, s.PTLinkIP,
                             pt.BestEffort ? " (best effort — no link marked healthy yet)" : ""));
    } else if (s.Running) {
        // The capture's name comes from captureName(), so the text names the capture in use.
        log.line(
            "Relaying via: (waiting for a healthy link — the adapter is up but no link is healthy "
            "yet; traffic flows normally, not through Veltrano, until the " +
            std::string(captureName()) + " handle opens)");
    } else {
        log.line("Relaying via: (off — the adapter is not running)");
    }
    log.line(
        fmt::format("Forwarded out: {} packets ({})", pt.ForwardedOut, formatBytes(pt.BytesOut)));
    log.line(fmt::format("Forwarded back: {} packets ({})", pt.ForwardedBack,
                         formatBytes(pt.BytesBack)));
    // Each of the following optional lines is skipped while its counter is zero.
    if (pt.DupOut > 0)
        log.line(fmt::format("Duplicated out: {} packets (force-stable copies)", pt.DupOut));
    log.line(fmt::format("Passed through unchanged (LAN/local): {}", pt.PassedLocal));
    // Splits no-NAT-entry passes into old connections and lost entries.
    if (pt.PassedNoEntry > 0) {
        log.line(
            fmt::format("Passed through unchanged (no NAT entry, pre-existing connection): {} "
                        "(old connections: {} · lost entries: {} — lost should be 0)",
                        pt.PassedNoEntry, pt.PassedNoEntryOld, pt.PassedNoEntryLost));
    }
    if (pt.PassedLinkIP > 0)
        log.line(fmt::format("Passed through unchanged (source already on a link): {}",
                             pt.PassedLinkIP));
    // Printed only when the start time is known; either event that has not happened yet shows "not
    // yet".
    if (s.StartedAt != kZeroTime) {
        log.line(fmt::format(
            "Startup: first health check completed {} after start; first packet forwarded {} "
            "after start",
            sinceStart(s.StartedAt, s.HealthCheckedAt),
            sinceStart(s.StartedAt, pt.FirstForwardedAt)));
    }
    log.line(fmt::format("NAT table: {} entries", s.PTNATSize));
    log.line(
        fmt::format("Dropped: {} (no healthy link: {} · no NAT entry: {} · unparseable: {} · "
                    "unsupported protocol: {} · IPv6: {})",
                    pt.Dropped, pt.DroppedNoLink, pt.DroppedNoEntry, pt.DroppedParse,
                    pt.DroppedProto, pt.V6Dropped));
    log.line(fmt::format("Send errors: {}", pt.SendErrors));
    // Error details and samples are shown only once at least one send has failed.
    if (pt.SendErrors > 0) {
        if (!pt.LastSendError.empty()) {
            log.line(fmt::format("Last send error: {}: {} ({})", pt.LastSendErrorOp,
                                 pt.LastSendError,
                                 pt.LastSendErrorAt == kZeroTime ? "(unknown time)"
                                                                 : clockTime(pt.LastSendErrorAt)));
        }
        if (!s.PTSendErrorSamples.empty()) {
            log.line("Send error samples (newest first):");
            // These samples are printed without a cap, unlike the parse and no-entry samples
            // below.
            for (const auto& e : s.PTSendErrorSamples)
                log.line(fmt::format("  - {}: {} ({})", e.op, e.err, clockTime(e.at)));
        }
    }
    // Printed only when at least one inject used the receive interface index.
    if (pt.InjectRecvIfIdx > 0) {
        log.line(
            fmt::format("Inject IfIdx: recv {} ({} injects) — replies to the link's own address",
                        pt.InjectRecvIfIdxValue, pt.InjectRecvIfIdx));
    }
    // A TUN index value of 0 is reported as unresolved while the fallback count is still shown.
    if (pt.InjectTunIfIdx > 0 || pt.InjectFallbackIfIdx > 0) {
        if (pt.InjectTunIfIdxValue != 0) {
            log.line(fmt::format("Inject IfIdx: TUN {} ({} injects) · fallback ({} injects)",
                                 pt.InjectTunIfIdxValue, pt.InjectTunIfIdx,
                                 pt.InjectFallbackIfIdx));
        } else {
            log.line(
                fmt::format("Inject IfIdx: TUN NOT RESOLVED (0 injects with TUN IfIdx) · "
                            "fallback ({} injects)",
                            pt.InjectFallbackIfIdx));
        }
    }
    if (!s.TapMAC.empty()) log.line("TAP MAC: " + s.TapMAC);
    if (s.TapFramesRead > 0 || s.TapFramesWritten > 0 || s.TapARPAnswered > 0 ||
        s.TapWriteErrors > 0) {
        log.line(
            fmt::format("TAP: {} frames read · {} frames written · {} ARP answered ({} "
                        "requests) · {} write errors",
                        s.TapFramesRead, s.TapFramesWritten, s.TapARPAnswered, s.TapARPRequests,
                        s.TapWriteErrors));
    }
    if (s.TapWriteCount > 0) {
        log.line(fmt::format("TAP write: {} frames, slowest {} ms · over 100 ms: {} · over 1 s: {}",
                             s.TapWriteCount, s.TapWriteMaxMs, s.TapWriteSlow100,
                             s.TapWriteSlow1s));
        // Six buckets are read, indices 0 to 5, matching the six ranges in the label.
        const auto& h = s.TapWriteHist;
        log.line(
            fmt::format("TAP write histogram (ms): <1: {} · 1–10: {} · 10–50: {} · 50–100: "
                        "{} · 100–500: {} · >500: {}",
                        h[0], h[1], h[2], h[3], h[4], h[5]));
    }
    // Shown when either field is known; a missing field prints as empty text.
    if (!s.TapLinkSpeed.empty() || !s.TapOperStatus.empty())
        log.line(fmt::format("TAP adapter: link speed {} · media state {}", s.TapLinkSpeed,
                             s.TapOperStatus));
    // Builds the watchdog line piece by piece so that the optional timestamps and the reinit
    // details attach to one line.
    if (s.WatchdogChecks > 0) {
        std::string l = fmt::format("Watchdog: {} checks", s.WatchdogChecks);
        if (s.WatchdogLastCheck != kZeroTime) l += ", last at " + clockTime(s.WatchdogLastCheck);
        l += fmt::format(" · reinitialized {} times", s.WatchdogReinitCount);
        if (s.WatchdogReinitCount > 0) {
            l += fmt::format(
                ", last at {} ({}; held packets delivered: {} out / {} in, dropped for a full "
                "hold queue: {})",
                clockOrUnknown(s.WatchdogLastReinit), s.WatchdogLastReason, s.WatchdogHeldOut,
                s.WatchdogHeldIn, s.WatchdogHeldDropped);
        }
        log.line(l);
    }
    // Chooses between the form with the last open time and the form without it, depending on
    // whether that time was recorded.
    if (s.DivertOpens > 0) {
        log.line(s.LastDivertOpen != kZeroTime
                     ? fmt::format("{}: opened {} times, last at {}", captureHandle(),
                                   s.DivertOpens, clockTime(s.LastDivertOpen))
                     : fmt::format("{}: opened {} times", captureHandle(), s.DivertOpens));
    }
    if (pt.BestEffortPackets > 0) {
        log.line(
            fmt::format("Best-effort packets: {} (forwarded on the best enabled link while no "
                        "link was marked healthy)",
                        pt.BestEffortPackets));
    }
    if (pt.LinkWaits > 0)
        log.line(fmt::format("Waited for a healthy link: {} ms ({} waits)", pt.LinkWaitMs,
                             pt.LinkWaits));
    if (!s.PTParseSamples.empty()) {
        log.line("Unparseable samples (newest first):");
        // Capped at kDiagLogMaxEvents, whatever the number of samples held.
        for (size_t i = 0; i < s.PTParseSamples.size() && i < kDiagLogMaxEvents; ++i) {
            const auto& p = s.PTParseSamples[i];
            log.line(fmt::format("  - len={} proto={} {} first bytes: {}", p.len, p.proto,
                                 quote(p.reason), p.hex));
        }
    }
    if (!s.PTNoEntrySamples.empty()) {
        log.line("Passed-through (no NAT entry) samples (newest first):");
        for (size_t i = 0; i < s.PTNoEntrySamples.size() && i < kDiagLogMaxEvents; ++i) {
            const auto& n = s.PTNoEntrySamples[i];
            log.line(fmt::format(
                "  - {} reply to {}:{} from {}:{} ({})", clockTime(n.at), n.dstIP, n.dstPort,
                n.remoteIP, n.remotePort,
                n.lost ? "lost entry — the relay saw this flow's SYN" : "old connection"));
        }
    }
    // An inbound error is prefixed with the capture handle name, for example "WinDivert handle:
    // ...".
    if (!s.InboundErr.empty()) log.line(captureHandle() + ": " + s.InboundErr);
}

// Summarises how quickly the client ACKed each injected SYN-ACK, using the same limits as
// formatHandshakeTiming.
void timingSection(LogText& log, Adapter* adapter, Time now) {
    log.section("Reply delivery timing");
    if (!adapter) return log.line("not initialised");
    const AdapterStatus s = adapter->status();
    const PassThroughStats& pt = s.PT;
    log.line(
        fmt::format("prompt (<100 ms): {} · slow (100 ms–1 s): {} · late (>1 s): {} · "
                    "unanswered (no ACK 30 s after the SYN-ACK): {}",
                    pt.HSPrompt, pt.HSSlow, pt.HSLate, pt.HSUnanswered));
    if (!pt.HSBuckets.empty()) {
        log.line("by 15-min bucket (newest first, up to 12):");
        size_t shown = 0;
        // Walking from the back prints the last-stored buckets first, stopping after 12.
        for (auto it = pt.HSBuckets.rbegin(); it != pt.HSBuckets.rend() && shown < 12;
             ++it, ++shown) {
            log.line(fmt::format("  - {} prompt {} · slow {} · late {} · unanswered {}",
                                 shortClockTime(it->start), it->prompt, it->slow, it->late,
                                 it->unanswered));
        }
    }
    if (!s.HSTimings.empty()) {
        log.line("(newest first, up to 8):");
        // Timings are printed in stored order, stopping after 8; the full list appears later under
        // Flow timelines.
        for (size_t i = 0; i < s.HSTimings.size() && i < 8; ++i)
            log.line("  - " + formatHandshakeTiming(now, s.HSTimings[i]));
    } else {
        log.line("(no TCP handshakes through the relay yet)");
    }
}

// Shows at most 32 retained packets, in stored order.
void retainedSection(LogText& log, Adapter* adapter) {
    log.section("Retained packets");
    if (!adapter) return log.line("not initialised");
    const AdapterStatus s = adapter->status();
    if (s.PTRetained.empty()) return log.line("(no packets retained yet)");
    log.line("(newest first, up to 32):");
    for (size_t i = 0; i < s.PTRetained.size() && i < 32; ++i)
        log.line("  - " + formatRetainedPacket(s.PTRetained[i]));
}

// A missing links callback and a nullopt result are both reported as "unavailable".
void linksSection(LogText& log, const DiagLogSources& src, Adapter* adapter) {
    log.section("Links");
    const auto links = src.links ? src.links() : std::nullopt;
    if (!links) return log.line("unavailable (store not loaded)");
    // An empty list is explained by linksError when that callback exists and returns text.
    if (links->empty()) {
        const std::string why = src.linksError ? src.linksError() : std::string();
        log.line(why.empty() ? std::string("none found")
                             : "none found: the interface list could not be read: " + why);
    }
    for (const Link& l : *links) {
        log.line(fmt::format("{} {} {}, priority {}, weight {}% ({})", l.name, l.ip, linkState(l),
                             l.priority, l.weight, l.kind));
    }
    // The trailing newline is stripped so that line() does not add a blank line; an empty tether
    // string still prints as a blank line.
    std::string tether = formatTetherLine(*links);
    if (!tether.empty() && tether.back() == '\n') tether.pop_back();
    log.line(tether);
    // The per-link traffic counts come from the adapter, so without one the section ends here.
    if (!adapter) return;
    const AdapterStatus s = adapter->status();
    if (s.Agg.links.empty()) return;
    log.line("New connections by link:");
    for (const LinkStat& l : s.Agg.links) {
        // Negative byte counters are clamped to 0 before the unsigned cast; otherwise -1 would
        // wrap to a huge size.
        log.line(
            fmt::format("  {}: {} new connections, {} up / {} down", l.name, l.newFlows,
                        formatBytes(static_cast<uint64_t>(std::max<int64_t>(l.bytesUp, 0))),
                        formatBytes(static_cast<uint64_t>(std::max<int64_t>(l.bytesDown, 0)))));
    }
}

}  // namespace

// Twelve-hour time with one leading zero dropped: "09:05:03 PM" becomes "9:05:03 PM".
std::string clockTime(Time t) {
    std::string s = formatLocal(t, "%I:%M:%S %p");
    if (s.starts_with('0')) s.erase(0, 1);
    return s;
}

// Same as clockTime but without seconds, for the 15-minute bucket labels.
std::string shortClockTime(Time t) {
    std::string s = formatLocal(t, "%I:%M %p");
    if (s.starts_with('0')) s.erase(0, 1);
    return s;
}

// Renders one handshake as a single line, choosing the text by which timestamps are set: no
// SYN-ACK, an ACK seen, marked unanswered, or still waiting.
std::string formatHandshakeTiming(Time now, const HandshakeTiming& t) {
    const std::string tuple =
        fmt::format("{}:{} → {}:{}", t.ClientIP, t.ClientPort, t.RemoteIP, t.RemotePort);
    std::string syn =
        t.SynOutAt == kZeroTime ? "(SYN not seen)" : "SYN out " + clockTime(t.SynOutAt);
    // A repeat count appears only when the SYN itself was seen and sent at least twice.
    if (t.SynOutAt != kZeroTime && t.SynCount >= 2) syn += fmt::format(" ({} SYNs)", t.SynCount);
    // Gives the whole seconds from since to now, truncated, for the "still waiting" cases.
    const auto seconds = [&](Time since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    };
    if (t.SynAckAt == kZeroTime) {
        if (t.SynOutAt != kZeroTime)
            return fmt::format("{} — {}, no SYN-ACK yet ({} s)", tuple, syn, seconds(t.SynOutAt));
        return fmt::format("{} — {}, no SYN-ACK yet", tuple, syn);
    }
    // With a SYN time known, the SYN-ACK is shown as an offset from it; without one, it is shown
    // as a clock time.
    std::string synAck = t.SynOutAt != kZeroTime ? fmt::format("SYN-ACK injected +{} ms after SYN",
                                                               wholeMs(t.SynAckAt - t.SynOutAt))
                                                 : "SYN-ACK injected " + clockTime(t.SynAckAt);
    if (t.SynAckCount > 1) synAck += fmt::format(" ({} SYN-ACKs)", t.SynAckCount);
    if (t.AckAt != kZeroTime) {
        const auto delay = t.AckAt - t.SynAckAt;
        // The ACK delay is classed as prompt below 100 ms, slow from 100 ms up to and including 1
        // s, and late above that: exactly 1000 ms is slow, 1001 ms is late.
        const char* cls = delay < 100ms ? "prompt" : delay <= 1s ? "slow" : "late";
        std::string out = fmt::format("{} — {}, {}, ACK +{} ms after SYN-ACK ({})", tuple, syn,
                                      synAck, wholeMs(delay), cls);
        if (!t.LinkAtAck.empty()) {
            // A negative latency means none was recorded, so only the link name is shown.
            out += t.LinkLatency < 0 ? fmt::format(" via {}", t.LinkAtAck)
                                     : fmt::format(" via {} ({} ms)", t.LinkAtAck, t.LinkLatency);
        }
        return out;
    }
    // The unanswered mark takes precedence over the running "no ACK yet" count.
    if (t.Unanswered)
        return fmt::format("{} — {}, {}, no ACK after 30 s (unanswered)", tuple, syn, synAck);
    return fmt::format("{} — {}, {}, no ACK yet ({} s)", tuple, syn, synAck, seconds(t.SynAckAt));
}

// The standard IP protocol numbers 1, 6 and 17 map to ICMP, TCP and UDP; any other number prints
// raw, for example "proto 47".
std::string formatRetainedPacket(const RetainedPacket& p) {
    const std::string proto = p.Proto == 1    ? "ICMP"
                              : p.Proto == 6  ? "TCP"
                              : p.Proto == 17 ? "UDP"
                                              : fmt::format("proto {}", p.Proto);
    std::string out = fmt::format("{} {} {} {}:{} → {}:{}", clockTime(p.At), p.Dir, proto, p.SrcIP,
                                  p.SrcPort, p.DstIP, p.DstPort);
    // Sequence, ack and flags are added only for TCP; an interface index of 0 is left out.
    if (p.Proto == 6) out += fmt::format(" flags={} seq={} ack={}", p.FlagsStr, p.Seq, p.Ack);
    if (p.IfIdx != 0) out += fmt::format(" IfIdx={}", p.IfIdx);
    out += fmt::format(" len={} hex: {}", p.Len, p.Hex);
    return out;
}

// Null pointers stand for "no adapter", and each section then prints kNoAdapter. The returned text
// is appended to the main report by buildDiagLog.
std::string handshakeSections(const std::vector<HandshakeTiming>* timings,
                              const PassThroughStats* pt, Time now) {
    LogText log;
    // The relay forwards each handshake between the client and the server;
    // it neither answers a SYN nor dials, so there is no mismatch, rescue or
    // dial of its own to count.
    constexpr std::string_view kNotMeasured =
        "ack-mismatch, data-rescue, dial-failed, late ACKs: not measured (the relay forwards "
        "the handshake, it does not answer it)";
    log.section("Handshake events");
    if (!timings) {
        log.line(kNoAdapter);
    } else {
        // Counts are taken over the kept timings only, so they cover at most kHsTimingMax
        // handshakes.
        int64_t syn = 0, repeated = 0, synAck = 0, ack = 0, unanswered = 0;
        for (const HandshakeTiming& t : *timings) {
            if (t.SynOutAt != kZeroTime) ++syn;
            if (t.SynCount >= 2) ++repeated;
            if (t.SynAckAt != kZeroTime) ++synAck;
            if (t.AckAt != kZeroTime) ++ack;
            if (t.Unanswered) ++unanswered;
        }
        log.line(fmt::format("(the newest {} TCP handshakes through the relay, of at most {} kept)",
                             timings->size(), kHsTimingMax));
        log.line(fmt::format("syn: {}", syn));
        log.line(fmt::format("syn-retransmit: {}", repeated));
        log.line(fmt::format("syn-ack: {}", synAck));
        log.line(fmt::format("ack: {}", ack));
        log.line(fmt::format("closed-unanswered: {}", unanswered));
        log.line(kNotMeasured);
    }

    log.section("Flow timelines");
    if (!timings) {
        log.line(kNoAdapter);
    } else if (timings->empty()) {
        log.line("(no TCP flows yet)");
    } else {
        log.line("(newest first)");
        // All kept timings are listed here, with no cap of 8 as in timingSection.
        for (const HandshakeTiming& t : *timings) log.line("  - " + formatHandshakeTiming(now, t));
    }

    log.section("Drops");
    if (!pt) {
        log.line(kNoAdapter);
    } else {
        log.line(fmt::format("dropped: {}", pt->Dropped));
        log.line(fmt::format("  no healthy link: {}", pt->DroppedNoLink));
        log.line(fmt::format("  no NAT entry: {}", pt->DroppedNoEntry));
        log.line(fmt::format("  unparseable: {}", pt->DroppedParse));
        log.line(fmt::format("  unsupported protocol: {}", pt->DroppedProto));
        log.line(fmt::format("  IPv6 (see IPv4 vs IPv6 above): {}", pt->V6Dropped));
    }
    return log.take();
}

// Writes the header lines, then the sections in a fixed order, then the handshake text.
std::string buildDiagLog(const DiagLogSources& src) {
    Adapter* const adapter = src.adapter;
    // An injected clock, when given, replaces the system clock for the report's time and for every
    // elapsed-time figure.
    const Time now = src.clock ? src.clock() : Clock::now();
    LogText log;
    log.line("Veltrano diagnostic log");
    log.line("Version: v39");
    log.line("Time: " + formatLocal(now, "%Y-%m-%d") + " " + clockTime(now) + " " +
             formatLocal(now, "%Z"));
    log.line(!adapter               ? "Adapter: not initialised"
             : adapter->isRunning() ? "Adapter: ON"
                                    : "Adapter: OFF");
    // A missing service callback becomes a failed result, so the report prints "not available"
    // with that message.
    const Result<ServiceState> service =
        src.serviceStatus ? src.serviceStatus()
                          : Result<ServiceState>(fail("the service state cannot be read here"));
    if (!service) {
        log.line("Service: not available (" + service.error().message() + ")");
    } else {
        // Any state other than running or stopped is reported as not installed.
        log.line(*service == ServiceState::running   ? "Service: installed and RUNNING"
                 : *service == ServiceState::stopped ? "Service: installed but STOPPED"
                                                     : "Service: not installed");
    }

    adapterSection(log, adapter);
    passThroughSection(log, adapter);
    timingSection(log, adapter, now);
    retainedSection(log, adapter);
    linksSection(log, src, adapter);

    log.section("Link changes");
    if (!adapter) {
        log.line(kNoAdapter);
    } else if (const auto changes = adapter->linkChangesSnapshot(); changes.empty()) {
        log.line("(no link changes recorded yet)");
    } else {
        for (const auto& c : changes) log.line(fmt::format("  {} {}", clockTime(c.at), c.text));
    }

    log.section("Flows");
    if (!adapter) {
        log.line("Live flows: (adapter not initialised)");
    } else if (FlowRegistry* reg = adapter->registry()) {
        const size_t count = reg->count();
        log.line(fmt::format("Live flows: {}", count));
        // States are counted over the capped list, so with more live flows than the cap the counts
        // cover only part of them; the note below says so.
        const auto flows = reg->listFlowsCapped(kDiagLogMaxFlows);
        size_t est = 0, synRecv = 0, synSent = 0, active = 0, other = 0;
        for (const auto& f : flows) {
            // States are matched as strings, and any unlisted state falls into "other".
            if (f.state == "established")
                ++est;
            else if (f.state == "syn-received")
                ++synRecv;
            else if (f.state == "syn-sent")
                ++synSent;
            else if (f.state == "active")
                ++active;
            else
                ++other;
        }
        log.line(fmt::format("established: {}", est));
        log.line(fmt::format("syn-received: {}", synRecv));
        log.line(fmt::format("syn-sent: {}", synSent));
        log.line(fmt::format("active (UDP/ICMP): {}", active));
        log.line(fmt::format("other: {}", other));
        if (flows.size() < count)
            log.line(fmt::format("(counts cover the newest {} flows)", kDiagLogMaxFlows));
    } else {
        log.line("Live flows: 0");
    }

    log.section("IPv4 vs IPv6");
    if (!adapter) {
        log.line("Packets read from TUN: (adapter not initialised)");
        log.line("IPv6 packets dropped: (adapter not initialised)");
    } else {
        const AdapterStatus s = adapter->status();
        const uint64_t v6 = s.PT.V6Dropped;
        log.line(fmt::format("Packets read from TUN: {}", s.ReadPackets));
        if (v6 > 0) {
            log.line(fmt::format("IPv6 packets dropped: {} (first {}, last {})", v6,
                                 clockOrUnknown(s.PT.V6FirstAt), clockOrUnknown(s.PT.V6LastAt)));
        } else {
            log.line("IPv6 packets dropped: 0 (none)");
        }
        // IPv4 is derived as packets read minus IPv6 drops, floored at 0 to avoid unsigned wrap:
        // 1000 read with 40 IPv6 dropped gives 960.
        log.line(
            fmt::format("IPv4 packets handled: {}", s.ReadPackets > v6 ? s.ReadPackets - v6 : 0));
    }

    // The pointers refer into the local snapshot s, so handshakeSections must run inside this
    // block while s is alive.
    if (adapter) {
        const AdapterStatus s = adapter->status();
        log.append(handshakeSections(&s.HSTimings, &s.PT, now));
    } else {
        log.append(handshakeSections(nullptr, nullptr, now));
    }
    return log.take();
}

}  // namespace veltrano
