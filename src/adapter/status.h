// The bonded adapter's state as one read-only record, for "/api/adapter" and
// the diagnostic log. Assembling it runs no command and opens no file: the
// web UI polls it, so every OS-side figure is the value the adapter's probe
// task last stored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "relay/handshake.h"
#include "relay/passthrough.h"
#include "traffic/flow_registry.h"

namespace veltrano {

struct LinkChangeEvent {
    Time at{};
    std::string text;
};
[[nodiscard]] Json linkChangeEventJson(const LinkChangeEvent& e);

inline constexpr std::string_view kDataPathText =
    "TAP adapter carries traffic (Layer 2 Ethernet NIC) — replies written to the TAP adapter";

// The newest flows the status lists.
inline constexpr size_t kStatusFlows = 15;

struct AdapterStatus {
    bool Running = false;
    bool Available = false;
    std::string AvailableWhy;
    std::string Name;
    std::string TunIP;
    std::string DataPath;
    uint64_t TunWriteErrors = 0;  // nothing counts into it
    std::vector<HandshakeEvent> Handshakes;
    uint64_t ReadPackets = 0;
    int64_t ReadMaxMs = 0;
    uint64_t ReadSlowCount = 0;
    Time ReadSlowestAt{};
    Time StartedAt{};  // only while running
    std::string LastError;
    std::string DriverVersion;
    std::string NetProfile, NetProfileNote, FirewallRule, FirewallNote, FirewallProfiles, Routes;
    uint64_t LateAckCount = 0;  // nothing counts into it
    std::map<std::string, uint64_t> LateAckByReason;
    std::string LateAckRecent;
    uint64_t AckMismatchTotal = 0, FailFastTotal = 0, StaleSynTotal = 0;
    std::string Adapters, SpecificRoutes;
    int RouteCount = 0;
    int TunMTU = 0;
    std::string SynAckPacket, SynAckSummary;
    std::vector<std::string> Timelines;
    bool PassThrough = false;
    std::string PTLink, PTLinkIP;
    std::vector<LinkChangeEvent> LinkChanges;  // newest first
    PassThroughStats PT;                       // the engine's counters as they were read
    size_t PTNATSize = 0;
    std::string TapMAC;
    uint64_t TapFramesRead = 0, TapFramesWritten = 0, TapARPAnswered = 0, TapARPRequests = 0,
             TapWriteErrors = 0;
    std::string TapInstall;
    std::vector<ParseSample> PTParseSamples;
    std::vector<HandshakeTiming> HSTimings;  // newest first
    uint64_t TapWriteCount = 0, TapWriteMaxMs = 0, TapWriteSlow100 = 0, TapWriteSlow1s = 0;
    std::array<uint64_t, 6> TapWriteHist{};
    std::string TapLinkSpeed, TapOperStatus;
    uint64_t WatchdogChecks = 0;
    Time WatchdogLastCheck{};
    uint64_t WatchdogReinitCount = 0;
    Time WatchdogLastReinit{};
    std::string WatchdogLastReason;
    int64_t WatchdogHeldOut = 0, WatchdogHeldIn = 0;
    uint64_t WatchdogHeldDropped = 0;
    uint64_t DivertOpens = 0;
    Time LastDivertOpen{};
    std::vector<SendErrorSample> PTSendErrorSamples;
    Time HealthCheckedAt{};
    std::vector<NoEntrySample> PTNoEntrySamples;
    std::vector<RetainedPacket> PTRetained;  // newest first
    std::string InboundErr;
    Aggregate Agg;
    std::vector<FlowSnapshot> Flows;  // the newest kStatusFlows
    size_t FlowCount = 0;
};

// The record in its fixed key order; zero, empty and unset values of the
// optional keys are left out, "tapWriteHist" is always six numbers.
[[nodiscard]] Json adapterStatusJson(const AdapterStatus& s);

}  // namespace veltrano
