/*
 * Drives HotspotManager through fake OS operations and checks what it asks the OS to do. The first
 * test runs a table of steps: each step sets the health of a Wi-Fi link and a tethered phone, then
 * either ticks the manager or starts or stops it by hand. After each step it compares running,
 * autoStarted, the OS calls made and lastError. The second test covers refusals on an unsupported
 * platform and with no passphrase, and checks that the status JSON never holds the key.
 */
#include "hotspot/hotspot.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

// Builds a Link for the table; every step adds a virtual link that is always healthy, next to the
// Wi-Fi and phone links.
Link link(std::string name, std::string kind, bool healthy, bool isVirtual = false) {
    Link l;
    l.name = std::move(name);
    l.kind = std::move(kind);
    l.healthy = healthy;
    l.isVirtual = isVirtual;
    return l;
}

// Records the OS operations the manager asks for; each may be made to fail.
struct FakeOs {
    std::vector<std::string> calls;
    bool startFails = false, stopFails = false;
    // The lambdas capture this, so the returned HotspotOps must not outlive this FakeOs. profile
    // always answers Home / secret-pass, which is why every start call in the table reads "start
    // Home secret-pass".
    HotspotOps ops() {
        return {
            .start = [this](const std::string& ssid, const std::string& key) -> Result<void> {
                calls.push_back("start " + ssid + " " + key);
                if (startFails) return fail("no AP mode right now");
                return {};
            },
            .stop = [this]() -> Result<void> {
                calls.push_back("stop");
                if (stopFails) return fail("device busy");
                return {};
            },
            .profile = [this]() -> Result<SavedWifi> {
                calls.push_back("profile");
                return SavedWifi{"Home", "secret-pass"};
            },
        };
    }
};

// One table: each step sets the links (or acts by hand) and ticks; the
// expected state and the OS calls of that step follow.
TEST(HotspotManager, AutomaticRule) {
    enum class Act { tick, start, stop };
    // Aggregate-initialised positionally by the table rows below, so the field order here is the
    // column order there.
    struct Step {
        const char* what;
        Act act;
        bool wifi, phone;  // the Wi-Fi link's and a tethered phone's health
        bool startFails, stopFails;
        bool running, autoStarted;
        std::vector<std::string> calls;
        std::string lastError;
    };
    const std::string kStarted = "start Home secret-pass";
    auto run = [](const char* returnBehaviour, const std::vector<Step>& steps) {
        FakeOs os;
        HotspotSettings settings;
        settings.autoStart = true;
        settings.returnBehaviour = returnBehaviour;
        // Supported with no reason. prefill fills the SSID and key from the profile; its calls are
        // then cleared so the first step sees only its own.
        HotspotManager mgr({true, ""}, settings, os.ops());
        mgr.prefill();
        os.calls.clear();
        for (const Step& s : steps) {
            // The failure switches are set before the step acts, so a step's start or stop fails
            // only in that step and the next row can show the retry.
            os.startFails = s.startFails;
            os.stopFails = s.stopFails;
            std::vector<Link> links = {link("wlan0", "Wi-Fi", s.wifi),
                                       link("usb0", "Phone", s.phone),
                                       link("Veltrano", "Virtual", true, true)};
            if (s.act == Act::tick) mgr.tick(links);
            if (s.act == Act::start) (void)mgr.start();
            if (s.act == Act::stop) (void)mgr.stop();
            const HotspotStatus st = mgr.status();
            std::erase(os.calls, "profile");  // the status reads the profile each time
            EXPECT_EQ(st.running, s.running) << returnBehaviour << ": " << s.what;
            EXPECT_EQ(st.autoStarted, s.autoStarted) << returnBehaviour << ": " << s.what;
            EXPECT_EQ(os.calls, s.calls) << returnBehaviour << ": " << s.what;
            EXPECT_EQ(st.lastError, s.lastError) << returnBehaviour << ": " << s.what;
            os.calls.clear();
        }
    };
    using enum Act;
    // Under "off", Wi-Fi loss with a healthy phone auto-starts the hotspot; a failed start leaves
    // it down with the error and is retried on the next tick. When Wi-Fi returns the auto-started
    // hotspot is stopped, and a failed stop keeps it running and autoStarted until a later tick
    // stops it. A hand start is left alone by a healthy Wi-Fi, and a second stop makes no call.
    run("off",
        {
            {"Wi-Fi never healthy: nothing", tick, false, true, false, false, false, false, {}, ""},
            {"Wi-Fi healthy", tick, true, true, false, false, false, false, {}, ""},
            {"Wi-Fi lost, no other link", tick, false, false, false, false, false, false, {}, ""},
            {"Wi-Fi lost, phone up: a failing start",
             tick,
             false,
             true,
             true,
             false,
             false,
             false,
             {kStarted},
             "no AP mode right now"},
            {"retried next tick", tick, false, true, false, false, true, true, {kStarted}, ""},
            {"still down: nothing more", tick, false, true, false, false, true, true, {}, ""},
            {"Wi-Fi back, stop fails",
             tick,
             true,
             true,
             false,
             true,
             true,
             true,
             {"stop"},
             "device busy"},
            {"Wi-Fi back: stopped", tick, true, true, false, false, false, false, {"stop"}, ""},
            {"by hand", start, true, true, false, false, true, false, {kStarted}, ""},
            {"Wi-Fi healthy: a hand start stays",
             tick,
             true,
             true,
             false,
             false,
             true,
             false,
             {},
             ""},
            {"stop by hand", stop, true, true, false, false, false, false, {"stop"}, ""},
            {"stop again: nothing to do", stop, true, true, false, false, false, false, {}, ""},
        });
    // Any other behaviour keeps an auto-started hotspot on when Wi-Fi returns, and clears
    // autoStarted. After that, losing Wi-Fi again starts nothing, since it is already running.
    run("anything else",
        {
            {"Wi-Fi healthy", tick, true, true, false, false, false, false, {}, ""},
            {"Wi-Fi lost", tick, false, true, false, false, true, true, {kStarted}, ""},
            {"Wi-Fi back: kept on as by hand", tick, true, true, false, false, true, false, {}, ""},
            {"lost again: already running", tick, false, true, false, false, true, false, {}, ""},
        });
}

TEST(HotspotManager, RefusalsAndTheKeyNeverInTheStatus) {
    FakeOs os;
    // start fails with a generic message, while the status JSON carries the platform's own reason
    // in unsupportedReason. The JSON also shows the default settings (returnBehaviour "keep-on"),
    // and no OS operation is called at all.
    HotspotManager unsupported({false, "this PC has no Wi-Fi device"}, {}, os.ops());
    auto r = unsupported.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hotspot is not supported on this platform");
    const Json j = hotspotStatusJson(unsupported.status());
    EXPECT_EQ(toJson(j),
              R"({"supported":false,"running":false,"autoStarted":false,"ssid":"","key":"",)"
              R"("auto":false,"returnBehaviour":"keep-on",)"
              R"("lastError":"hotspot is not supported on this platform",)"
              R"("unsupportedReason":"this PC has no Wi-Fi device"})");
    EXPECT_TRUE(os.calls.empty());

    HotspotSettings named;
    named.ssid = "Home";
    // With an SSID but no key, start is refused before any OS start call.
    HotspotManager noKey({true, ""}, named, os.ops());
    r = noKey.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no SSID or password set for the hotspot");
    noKey.prefill();  // fills the missing passphrase only
    EXPECT_EQ(noKey.hotspotSettings().key, "secret-pass");
    const std::string status = toJson(hotspotStatusJson(noKey.status()));
    // Even after prefill has put the passphrase into the settings, the status JSON leaves it out;
    // it still reports the profile's SSID as profileSsid.
    EXPECT_EQ(status.find("secret-pass"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("profileSsid":"Home")"), std::string::npos) << status;
}

}  // namespace
}  // namespace veltrano
