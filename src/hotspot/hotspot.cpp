/*
 * Keeps the hotspot's state in step with the OS operations it was given. start and stop take the
 * lock and run the locked helpers, which update running_, autoStarted_ and the last error from
 * each command's result. tick applies the automatic rule to the links' health: it starts the
 * hotspot when Wi-Fi that was healthy fails while another real link stays healthy. When Wi-Fi
 * comes back, it stops an automatic hotspot or hands it over to the user. status and
 * hotspotStatusJson report the state without the passphrase.
 */
#include "hotspot/hotspot.h"

namespace veltrano {

Json hotspotStatusJson(const HotspotStatus& s) {
    Json j;
    j["supported"] = s.supported;
    j["running"] = s.running;
    j["autoStarted"] = s.autoStarted;
    j["ssid"] = s.ssid;
    // The passphrase is never copied into the answer; key is always empty.
    j["key"] = "";
    j["auto"] = s.autoStart;
    j["returnBehaviour"] = s.returnBehaviour;
    if (!s.lastError.empty()) j["lastError"] = s.lastError;
    if (!s.profileSsid.empty()) j["profileSsid"] = s.profileSsid;
    // Why the page cannot offer the hotspot.
    if (!s.unsupportedReason.empty()) j["unsupportedReason"] = s.unsupportedReason;
    return j;
}

std::string normReturnBehaviour(std::string_view value) {
    return value == "off" ? "off" : "keep-on";
}

HotspotManager::HotspotManager(HotspotSupport support, HotspotSettings settings, HotspotOps ops)
    : support_(std::move(support)), ops_(std::move(ops)), settings_(std::move(settings)) {}

void HotspotManager::setSettings(HotspotSettings settings) {
    MutexLock lock(mu_);
    settings_ = std::move(settings);
}

HotspotSettings HotspotManager::hotspotSettings() const {
    MutexLock lock(mu_);
    return settings_;
}

HotspotStatus HotspotManager::status() {
    MutexLock lock(mu_);
    HotspotStatus s{.supported = support_.supported,
                    .running = running_,
                    .autoStarted = autoStarted_,
                    .ssid = settings_.ssid,
                    .autoStart = settings_.autoStart,
                    .returnBehaviour = normReturnBehaviour(settings_.returnBehaviour),
                    .lastError = lastErr_,
                    .profileSsid = {},
                    .unsupportedReason = support_.reason};
    // The profile command runs while the lock is held, so it blocks other calls for as long as
    // that command takes.
    if (support_.supported) {
        if (auto p = ops_.profile()) s.profileSsid = p->ssid;
    }
    return s;
}

void HotspotManager::prefill() {
    MutexLock lock(mu_);
    // Nothing is asked of the OS when both values are already set or the platform has no hotspot,
    // and only an empty value is filled.
    if (!settings_.ssid.empty() && !settings_.key.empty()) return;
    if (!support_.supported) return;
    auto p = ops_.profile();
    if (!p) return;
    if (settings_.ssid.empty()) settings_.ssid = p->ssid;
    if (settings_.key.empty()) settings_.key = p->key;
}

Result<void> HotspotManager::startLocked(bool automatic) {
    // Already running counts as success, and the automatic flag is left as it was.
    if (running_) return {};
    // Each failure below is also kept in lastErr_ for status to show; only a successful start
    // clears it.
    if (!support_.supported) {
        lastErr_ = kErrHotspotUnsupported;
        return fail(ErrorKind::unavailable, kErrHotspotUnsupported);
    }
    if (settings_.ssid.empty() || settings_.key.empty()) {
        lastErr_ = kErrHotspotNoProfile;
        return fail(ErrorKind::invalid, kErrHotspotNoProfile);
    }
    if (auto r = ops_.start(settings_.ssid, settings_.key); !r) {
        lastErr_ = r.error().message();
        return r;
    }
    running_ = true;
    autoStarted_ = automatic;
    lastErr_.clear();
    return {};
}

Result<void> HotspotManager::stopLocked() {
    // A hotspot started outside the program is not ours to stop.
    if (!running_) return {};
    if (auto r = ops_.stop(); !r) {
        lastErr_ = r.error().message();
        return r;
    }
    running_ = false;
    autoStarted_ = false;
    lastErr_.clear();
    return {};
}

Result<void> HotspotManager::start() {
    MutexLock lock(mu_);
    return startLocked(false);
}

Result<void> HotspotManager::stop() {
    MutexLock lock(mu_);
    return stopLocked();
}

void HotspotManager::tick(const std::vector<Link>& links) {
    MutexLock lock(mu_);
    if (!settings_.autoStart) return;
    const Link* wifi = nullptr;
    bool othersHealthy = false;
    for (const Link& l : links) {
        // If several links are Wi-Fi, the last one in the list is the one checked. Other links
        // count only when they are real, enabled and healthy.
        if (l.kind == "Wi-Fi") {
            wifi = &l;
        } else if (!l.isVirtual && l.enabled && l.healthy) {
            othersHealthy = true;
        }
    }
    const bool wifiHealthy = wifi && wifi->healthy && wifi->enabled;
    if (wifiHealthy) {
        wifiWasHealthy_ = true;
        // Only a hotspot that was started automatically reacts to Wi-Fi coming back: "off" stops
        // it, and anything else keeps it on.
        if (running_ && autoStarted_) {
            if (normReturnBehaviour(settings_.returnBehaviour) == "off") {
                (void)stopLocked();
            } else {
                autoStarted_ = false;  // from now on it counts as started by hand
            }
        }
        return;
    }
    // Starts only if Wi-Fi was healthy at some earlier tick, and that flag is never cleared here.
    // Failures are ignored at this point and show only through lastErr_.
    if (wifiWasHealthy_ && !running_ && othersHealthy) (void)startLocked(true);
}

}  // namespace veltrano
