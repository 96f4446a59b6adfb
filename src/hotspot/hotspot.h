// The hotspot that takes over as the Wi-Fi network when the PC's Wi-Fi link
// fails: the same network name and passphrase, broadcast by this PC while
// it stays online over its other links.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "links/links.h"
#include "links/profiles.h"

namespace veltrano {

inline constexpr const char* kErrHotspotUnsupported = "hotspot is not supported on this platform";
inline constexpr const char* kErrHotspotNoProfile = "no SSID or password set for the hotspot";

// Whether this machine can broadcast a hotspot, and if not, why.
struct HotspotSupport {
    bool supported = false;
    std::string reason;  // empty when supported
};

struct SavedWifi {
    std::string ssid, key;
};

// The OS operations, supplied at creation so that the logic runs without
// the OS. Each may take seconds (it runs a command); none may be empty.
struct HotspotOps {
    std::function<Result<void>(const std::string& ssid, const std::string& key)> start;
    std::function<Result<void>()> stop;
    // The connected Wi-Fi network's name and saved passphrase.
    std::function<Result<SavedWifi>()> profile;
};

// The answer of "/api/hotspot". It never holds the passphrase.
struct HotspotStatus {
    bool supported = false, running = false, autoStarted = false;
    std::string ssid;
    bool autoStart = false;
    std::string returnBehaviour, lastError, profileSsid, unsupportedReason;
};
[[nodiscard]] Json hotspotStatusJson(const HotspotStatus& s);

// "off" stays "off"; anything else reads as "keep-on".
[[nodiscard]] std::string normReturnBehaviour(std::string_view value);

// Thread-safe: one lock, held for each whole operation (its commands
// included).
class HotspotManager {
public:
    HotspotManager(HotspotSupport support, HotspotSettings settings, HotspotOps ops);

    void setSettings(HotspotSettings settings);
    [[nodiscard]] HotspotSettings hotspotSettings() const;
    [[nodiscard]] HotspotStatus status();
    // Fills an empty name or passphrase from the saved Wi-Fi profile.
    void prefill();
    [[nodiscard]] Result<void> start();
    [[nodiscard]] Result<void> stop();
    // The automatic rule over the current links (with their cached health).
    void tick(const std::vector<Link>& links);

private:
    [[nodiscard]] Result<void> startLocked(bool automatic) REQUIRES(mu_);
    [[nodiscard]] Result<void> stopLocked() REQUIRES(mu_);

    const HotspotSupport support_;
    const HotspotOps ops_;
    mutable Mutex mu_;  // guards every field below
    HotspotSettings settings_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;
    bool autoStarted_ GUARDED_BY(mu_) = false;
    bool wifiWasHealthy_ GUARDED_BY(mu_) = false;
    std::string lastErr_ GUARDED_BY(mu_);
};

}  // namespace veltrano
