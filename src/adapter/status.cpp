/*
 * Turns an AdapterStatus into the JSON record through StatusWriter, whose methods decide per key
 * whether a value is written: always() writes every value, while text, number, flag, time and list
 * skip empty strings, zeros, false, the zero time and, when asked, empty lists. Counters are
 * mostly written with always(), so a zero counter still shows, while optional diagnostics vanish
 * when unset.
 */
#include "adapter/status.h"

namespace veltrano {
namespace {

// Builds one record key by key, leaving out the optional keys that carry
// nothing.
class StatusWriter {
public:
    // Writes the value whatever it is, so false, zero and empty strings appear in the record.
    template <class T>
    void always(const char* key, const T& v) {
        j_[key] = v;
    }
    // Empty strings are skipped, so a probe that stored nothing leaves no key rather than an empty
    // string.
    void text(const char* key, const std::string& v) {
        if (!v.empty()) j_[key] = v;
    }
    // Omits zero; the watchdog, route and MTU figures use this, so an unset TunMTU of 0 leaves no
    // key.
    template <class T>
    void number(const char* key, T v) {
        if (v != 0) j_[key] = v;
    }
    // Only true is written; a false flag leaves the key out instead of writing false.
    void flag(const char* key, bool v) {
        if (v) j_[key] = true;
    }
    // kZeroTime marks an unset time; any other value is written as text by formatRFC3339Nano.
    void time(const char* key, Time t) {
        if (t != kZeroTime) j_[key] = formatRFC3339Nano(t);
    }
    // With omitEmpty false an empty vector still yields an empty array, so the key is always
    // present; each item goes through toJson in vector order.
    template <class T, class F>
    void list(const char* key, const std::vector<T>& items, F toJson, bool omitEmpty) {
        if (omitEmpty && items.empty()) return;
        Json a = Json::array();
        for (const T& item : items) a.push_back(toJson(item));
        j_[key] = std::move(a);
    }
    // Moves the object out, leaving j_ moved-from, so it is called once, after the last key.
    Json take() { return std::move(j_); }

private:
    Json j_ = Json::object();
};

}  // namespace

// Both keys are always written, even when the text is empty.
Json linkChangeEventJson(const LinkChangeEvent& e) {
    return {{"at", formatRFC3339Nano(e.at)}, {"text", e.text}};
}

Json adapterStatusJson(const AdapterStatus& s) {
    const PassThroughStats& pt = s.PT;
    StatusWriter w;
    // These keys use always(), so an idle adapter still reports running false, available false,
    // and its reason, name and tunIP even when they are empty.
    w.always("running", s.Running);
    w.always("available", s.Available);
    w.always("availableWhy", s.AvailableWhy);
    w.always("name", s.Name);
    w.always("tunIP", s.TunIP);
    w.text("dataPath", s.DataPath);
    w.always("tunWriteErrors", s.TunWriteErrors);
    // Handshakes, like flows at the end, is listed even when empty, so readers always find an
    // array under these keys.
    w.list("handshakes", s.Handshakes, handshakeEventJson, false);
    w.always("readPackets", s.ReadPackets);
    w.always("readMaxMs", s.ReadMaxMs);
    w.always("readSlowCount", s.ReadSlowCount);
    w.time("readSlowestAt", s.ReadSlowestAt);
    w.time("startedAt", s.StartedAt);
    w.text("lastError", s.LastError);
    w.text("driverVersion", s.DriverVersion);
    w.text("netProfile", s.NetProfile);
    w.text("netProfileNote", s.NetProfileNote);
    w.text("firewallRule", s.FirewallRule);
    w.text("firewallNote", s.FirewallNote);
    w.text("firewallProfiles", s.FirewallProfiles);
    w.text("routes", s.Routes);
    w.always("lateAckCount", s.LateAckCount);
    // Reasons become keys of a nested object holding their counts; with no reasons the key is left
    // out rather than written as an empty object.
    if (!s.LateAckByReason.empty()) {
        Json byReason = Json::object();
        for (const auto& [reason, n] : s.LateAckByReason) byReason[reason] = n;
        w.always("lateAckByReason", byReason);
    }
    w.text("lateAckRecent", s.LateAckRecent);
    w.always("ackMismatchTotal", s.AckMismatchTotal);
    w.always("failFastTotal", s.FailFastTotal);
    w.always("staleSynTotal", s.StaleSynTotal);
    w.text("adapters", s.Adapters);
    w.text("specificRoutes", s.SpecificRoutes);
    w.number("routeCount", s.RouteCount);
    w.number("tunMTU", s.TunMTU);
    w.text("synAckPacket", s.SynAckPacket);
    w.text("synAckSummary", s.SynAckSummary);
    w.list(
        "timelines", s.Timelines, [](const std::string& t) { return Json(t); }, true);
    // passThrough is always written; the pt* counters below come from the PassThroughStats copy
    // held in the status, ptNatSize from the status itself.
    w.always("passThrough", s.PassThrough);
    w.text("ptLink", s.PTLink);
    w.text("ptLinkIP", s.PTLinkIP);
    w.list("linkChanges", s.LinkChanges, linkChangeEventJson, true);
    w.always("ptForwardedOut", pt.ForwardedOut);
    w.always("ptForwardedBack", pt.ForwardedBack);
    w.always("ptBytesOut", pt.BytesOut);
    w.always("ptBytesBack", pt.BytesBack);
    w.always("ptDupOut", pt.DupOut);
    w.always("ptPassedLocal", pt.PassedLocal);
    w.always("ptDropped", pt.Dropped);
    w.always("ptDroppedNoLink", pt.DroppedNoLink);
    w.always("ptDroppedNoEntry", pt.DroppedNoEntry);
    w.always("ptDroppedParse", pt.DroppedParse);
    w.always("ptDroppedProto", pt.DroppedProto);
    w.always("ptSendErrors", pt.SendErrors);
    w.always("ptNatSize", s.PTNATSize);
    w.always("ptLinkWaitMs", pt.LinkWaitMs);
    w.always("ptLinkWaits", pt.LinkWaits);
    // Best-effort mode shows only when on, and its packet count only when non-zero.
    w.flag("ptBestEffort", pt.BestEffort);
    w.number("ptBestEffortPackets", pt.BestEffortPackets);
    w.always("ptInjectTunIfIdx", pt.InjectTunIfIdx);
    w.always("ptInjectFallbackIfIdx", pt.InjectFallbackIfIdx);
    w.always("ptInjectTunIfIdxValue", pt.InjectTunIfIdxValue);
    w.always("ptInjectRecvIfIdx", pt.InjectRecvIfIdx);
    w.always("ptInjectRecvIfIdxValue", pt.InjectRecvIfIdxValue);
    w.text("tapMAC", s.TapMAC);
    w.always("tapFramesRead", s.TapFramesRead);
    w.always("tapFramesWritten", s.TapFramesWritten);
    w.always("tapARPAnswered", s.TapARPAnswered);
    w.always("tapARPRequests", s.TapARPRequests);
    w.always("tapWriteErrors", s.TapWriteErrors);
    w.text("tapInstall", s.TapInstall);
    w.always("ptV6Dropped", pt.V6Dropped);
    w.time("ptV6FirstAt", pt.V6FirstAt);
    w.time("ptV6LastAt", pt.V6LastAt);
    w.list("ptParseSamples", s.PTParseSamples, parseSampleJson, true);
    w.list("hsTimings", s.HSTimings, handshakeTimingJson, true);
    w.always("hsPrompt", pt.HSPrompt);
    w.always("hsSlow", pt.HSSlow);
    w.always("hsLate", pt.HSLate);
    w.always("hsUnanswered", pt.HSUnanswered);
    w.list("hsBuckets", pt.HSBuckets, hsBucketJson, true);
    w.always("tapWriteCount", s.TapWriteCount);
    w.always("tapWriteMaxMs", s.TapWriteMaxMs);
    w.always("tapWriteSlow100", s.TapWriteSlow100);
    w.always("tapWriteSlow1s", s.TapWriteSlow1s);
    // The array of six counts is written as is, zeros included, so the histogram always has six
    // entries.
    w.always("tapWriteHist", s.TapWriteHist);
    w.text("tapLinkSpeed", s.TapLinkSpeed);
    w.text("tapOperStatus", s.TapOperStatus);
    w.number("watchdogChecks", s.WatchdogChecks);
    w.time("watchdogLastCheck", s.WatchdogLastCheck);
    w.number("watchdogReinitCount", s.WatchdogReinitCount);
    w.time("watchdogLastReinit", s.WatchdogLastReinit);
    w.text("watchdogLastReason", s.WatchdogLastReason);
    w.number("watchdogHeldOut", s.WatchdogHeldOut);
    w.number("watchdogHeldIn", s.WatchdogHeldIn);
    w.number("watchdogHeldDropped", s.WatchdogHeldDropped);
    w.always("divertOpens", s.DivertOpens);
    w.time("lastDivertOpenAt", s.LastDivertOpen);
    w.always("ptPassedNoEntry", pt.PassedNoEntry);
    w.always("ptPassedNoEntryOld", pt.PassedNoEntryOld);
    w.always("ptPassedNoEntryLost", pt.PassedNoEntryLost);
    w.always("ptPassedLinkIP", pt.PassedLinkIP);
    // The operation and time of a send error mean nothing without its text.
    if (!pt.LastSendError.empty()) {
        w.text("ptLastSendErrorOp", pt.LastSendErrorOp);
        w.text("ptLastSendError", pt.LastSendError);
        w.time("ptLastSendErrorAt", pt.LastSendErrorAt);
    }
    w.list("ptSendErrorSamples", s.PTSendErrorSamples, sendErrorSampleJson, true);
    w.time("ptFirstForwardedAt", pt.FirstForwardedAt);
    w.time("healthCheckedAt", s.HealthCheckedAt);
    w.list("ptNoEntrySamples", s.PTNoEntrySamples, noEntrySampleJson, true);
    w.list("ptRetained", s.PTRetained, retainedPacketJson, true);
    w.text("inboundErr", s.InboundErr);
    w.always("aggregate", aggregateJson(s.Agg));
    w.list("flows", s.Flows, flowSnapshotJson, false);
    w.always("flowCount", s.FlowCount);
    return w.take();
}

}  // namespace veltrano
