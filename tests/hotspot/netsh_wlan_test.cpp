/*
 * Tests the netsh-backed hotspot code against a RecordingCommandRunner, which hands back queued
 * replies in order and records each command run. The cases feed it netsh listings in English, in
 * German and garbled by the console code page. They cover parsing whether the driver offers a
 * hosted network, reading the connected network's saved profile and passphrase, and starting and
 * stopping the hosted network. Every failing case checks the exact error text, and the passphrase
 * must never appear in it.
 */
#include "hotspot/netsh_wlan.h"

#include <gtest/gtest.h>

#include "support/recording_command_runner.h"

namespace veltrano {
namespace {

// A netsh reply; the exit status defaults to 0, so only failures name one.
CommandOutput out(std::string text, int code = 0) { return {std::move(text), code}; }
// The command the code is expected to run: program "netsh" with its arguments kept separate rather
// than joined into one string.
Command netsh(std::vector<std::string> args) {
    return {.program = "netsh", .args = std::move(args)};
}

// Listings as netsh prints them (CRLF line ends), in English and in German,
// and as the OEM code page garbles a German one.
constexpr const char* kDriversYes =
    "\r\nInterface name: Wi-Fi \r\n\r\n"
    "    Driver                    : Intel(R) Dual Band Wireless-AC 8265\r\n"
    "    Vendor                    : Intel Corporation\r\n"
    "    Type                      : Native Wi-Fi Driver\r\n"
    "    Radio types supported     : 802.11b 802.11g 802.11n 802.11a 802.11ac\r\n"
    "    FIPS 140-2 mode supported : Yes\r\n"
    "    802.11w Management Frame Protection supported : Yes\r\n"
    "    Hosted network supported  : Yes\r\n"
    "    Authentication and cipher supported in infrastructure mode:\r\n"
    "                                Open            None\r\n"
    "                                WPA2-Personal   CCMP\r\n"
    "    Wireless Display Supported: Yes (Graphics Driver: Yes, Wi-Fi Driver: Yes)\r\n";

TEST(NetshWlan, DriverListingSaysWhetherAHostedNetworkCanRun) {
    std::string no = kDriversYes;
    // The two spaces pick out the "Hosted network supported  : Yes" line; the FIPS and 802.11w
    // lines have only one space before the colon. "supported  : Yes" is 16 characters, the span
    // replaced.
    no.replace(no.find("supported  : Yes"), 16, "supported  : No");
    // A driver that says No, followed by one that says Yes; the expected false shows that only the
    // first driver's answer counts.
    std::string twoDrivers = no + kDriversYes;
    const std::string language =
        "netsh lists no \"Hosted network supported\" line (no Wi-Fi driver, or a display "
        "language other than English)";
    struct Case {
        std::string what, output;
        bool supported;
        std::string reason;
    };
    // The garbled German case holds a "Hosted network supported by the IHV" line, yet it still
    // gets the language reason, so the label must match exactly. A value other than Yes or No is
    // quoted in the reason, with its non-ASCII byte written as a \x escape.
    const std::vector<Case> cases = {
        {"English, yes", kDriversYes, true, ""},
        {"English, no", no, false, "the Wi-Fi driver does not offer a hosted network"},
        {"the first driver decides", twoDrivers, false,
         "the Wi-Fi driver does not offer a hosted network"},
        {"German",
         "    Treiber                   : Intel(R) Dual Band Wireless-AC 8265\r\n"
         "    Unterstützte gehostete Netzwerke  : Ja\r\n",
         false, language},
        {"garbled German",
         "    Unterst\x81tzte gehostete Netzwerke  : Ja\r\n"
         "    Hosted network supported by the IHV : Yes\r\n",
         false, language},
        {"a value that is not Yes or No", "    Hosted network supported  : Y\x82s\r\n", false,
         "netsh's answer on the hosted network could not be read: \"Y\\x82s\""},
        {"no Wi-Fi", "There is no wireless interface on the system.\r\n", false, language},
    };
    for (const Case& c : cases) {
        const HotspotSupport s = parseHostedNetworkSupport(c.output);
        EXPECT_EQ(s.supported, c.supported) << c.what;
        EXPECT_EQ(s.reason, c.reason) << c.what;
    }

    // netshWlanSupport runs "netsh wlan show drivers" once. A nonzero exit becomes a reason naming
    // the command and exit status, with netsh's output trimmed of its trailing CRLF.
    RecordingCommandRunner stopped;
    stopped.addReply(out("The Wireless AutoConfig Service (wlansvc) is not running.\r\n", 1));
    const HotspotSupport s = netshWlanSupport(stopped);
    EXPECT_FALSE(s.supported);
    EXPECT_EQ(s.reason,
              "netsh wlan show drivers failed (exit status 1): The Wireless AutoConfig Service "
              "(wlansvc) is not running.");
    EXPECT_EQ(stopped.commands(), (std::vector<Command>{netsh({"wlan", "show", "drivers"})}));
}

// Windows 11's listing (AP BSSID), Windows 10's (BSSID), a second interface
// that is not connected.
constexpr const char* kInterfaces =
    "\r\nThere are 2 interfaces on the system: \r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "    Physical address       : a4:b1:c1:11:22:33\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : Café: Gäste\r\n"
    "    AP BSSID               : 10:20:30:40:50:60\r\n"
    "    BSSID                  : 10:20:30:40:50:60\r\n"
    "    Network type           : Infrastructure\r\n"
    "    Authentication         : WPA2-Personal\r\n"
    "    Signal                 : 99%\r\n"
    "    Profile                : Café: Gäste 2\r\n"
    "\r\n"
    "    Name                   : Wi-Fi 2\r\n"
    "    State                  : disconnected\r\n"
    "\r\n"
    "    Hosted network status  : Not available\r\n";

constexpr const char* kProfile =
    "\r\nProfile Café: Gäste 2 on interface Wi-Fi:\r\n"
    "=======================================================================\r\n\r\n"
    "Applied: All User Profile\r\n\r\n"
    "Profile information\r\n-------------------\r\n"
    "    Version                : 1\r\n"
    "    Name                   : Café: Gäste 2\r\n\r\n"
    "Connectivity settings\r\n---------------------\r\n"
    "    Number of SSIDs        : 1\r\n"
    "    SSID name              : \"Café: Gäste\"\r\n\r\n"
    "Security settings\r\n-----------------\r\n"
    "    Authentication         : WPA2-Personal\r\n"
    "    Cipher                 : CCMP\r\n"
    "    Security key           : Present\r\n"
    "    Key Content            : pa:ss wörd 1\r\n\r\n"
    "Cost settings\r\n-------------\r\n"
    "    Cost                   : Unrestricted\r\n";

TEST(NetshWlan, SavedProfileOfTheConnectedNetwork) {
    RecordingCommandRunner runner;
    runner.addReply(out(kInterfaces));
    runner.addReply(out(kProfile));
    // profile() runs "show interfaces" and then "show profile" with key=clear. The SSID and key
    // both hold ": ", so each value is everything after the label's colon. The BSSID and AP BSSID
    // lines must not be taken for the SSID line.
    auto p = netshWlanOps(runner).profile();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ssid, "Café: Gäste");
    EXPECT_EQ(p->key, "pa:ss wörd 1");
    // The profile is asked for by its own name, which need not be the SSID.
    EXPECT_EQ(runner.commands(),
              (std::vector<Command>{
                  netsh({"wlan", "show", "interfaces"}),
                  netsh({"wlan", "show", "profile", "name=Café: Gäste 2", "key=clear"})}));

    // An open-network listing: the security key reads Absent, and erase drops the Key Content line
    // and everything after it.
    std::string openProfile = kProfile;
    openProfile.replace(openProfile.find("Present"), 7, "Absent");
    openProfile.erase(openProfile.find("    Key Content"));
    struct Case {
        std::string what;
        std::vector<Result<CommandOutput>> replies;
        std::string error;
    };
    // Not connected: the listing has a BSSID but no SSID. Garbled name: the SSID holds code-page
    // bytes and is refused instead of being used. German: the SSID line is read, but the profile's
    // key lines are not recognised. Last case: a profile listing that exits 1 still holds the key,
    // so only the absence of the key is checked.
    const std::vector<Case> failures = {
        {"not connected",
         {out("There is 1 interface on the system:\r\n    Name : Wi-Fi\r\n"
              "    State : disconnected\r\n    BSSID : 10:20:30:40:50:60\r\n")},
         "not connected to a Wi-Fi network"},
        {"service down",
         {out("The Wireless AutoConfig Service (wlansvc) is not running.\r\n", 1)},
         "could not read the Wi-Fi interfaces: netsh wlan show interfaces failed (exit status "
         "1): The Wireless AutoConfig Service (wlansvc) is not running."},
        {"a name the code page garbled",
         {out("    SSID                   : Caf\x82 G\x84ste\r\n")},
         "the connected Wi-Fi network's name is not readable in netsh's output (it holds "
         "characters outside the console's code page)"},
        {"German: SSID is the same word, the rest is not",
         {out("    Status                 : Verbunden\r\n    SSID                   : Heim\r\n"
              "    Profil                 : Heim\r\n"),
          out("    Sicherheitsschlüssel   : Vorhanden\r\n    Schlüsselinhalt        : "
              "geheim123\r\n")},
         "the saved profile for \"Heim\" is listed in a display language this program does not "
         "read"},
        {"open network",
         {out(kInterfaces), out(openProfile)},
         "the saved profile for \"Café: Gäste 2\" has no stored password (open network, or the "
         "key is not saved)"},
        {"profile gone",
         {out(kInterfaces), out("Profile \"Café: Gäste 2\" is not found on the system.\r\n", 1)},
         "could not read the saved profile for \"Café: Gäste 2\": netsh wlan show profile "
         "name=Café: Gäste 2 key=clear failed (exit status 1): Profile \"Café: Gäste 2\" is not "
         "found on the system."},
        {"a failing listing never shows a passphrase", {out(kInterfaces), out(kProfile, 1)}, ""},
    };
    for (const Case& c : failures) {
        // A fresh runner per case, so its replies are consumed in order from the first command.
        RecordingCommandRunner r;
        for (const auto& reply : c.replies) r.addReply(reply);
        auto got = netshWlanOps(r).profile();
        ASSERT_FALSE(got) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().message(), c.error) << c.what;
        }
        // Checked for every failure, including those whose text is compared in full, so no error
        // may carry the English or the German passphrase.
        EXPECT_EQ(got.error().message().find("pa:ss"), std::string::npos) << c.what;
        EXPECT_EQ(got.error().message().find("geheim"), std::string::npos) << c.what;
    }
}

TEST(NetshWlan, StartAndStopKeepThePassphraseOutOfEveryError) {
    const std::string key = "top secret: 1234";
    RecordingCommandRunner runner;
    runner.addReply(
        out("The hosted network mode has been set to allow.\r\n"
            "The SSID of the hosted network has been successfully changed.\r\n"
            "The user key passphrase of the hosted network has been successfully "
            "changed.\r\n"));
    runner.addReply(out("The hosted network started.\r\n"));
    // start first sets mode, SSID and key in one "set hostednetwork" call and then runs "start
    // hostednetwork"; the SSID and key go in as single arguments, spaces and colons included.
    ASSERT_TRUE(netshWlanOps(runner).start("Café: Gäste", key));
    EXPECT_EQ(runner.commands(),
              (std::vector<Command>{netsh({"wlan", "set", "hostednetwork", "mode=allow",
                                           "ssid=Café: Gäste", "key=top secret: 1234"}),
                                    netsh({"wlan", "start", "hostednetwork"})}));

    struct Case {
        std::string what;
        std::vector<Result<CommandOutput>> replies;
        std::string error;
    };
    // The passphrase becomes ******** wherever it would show: in the echoed command, in netsh's
    // own output and in the runner's error text. Only one reply is queued when set-up fails, since
    // start is never run then. netsh's multi-line output is joined with spaces.
    const std::vector<Case> failures = {
        {"set-up refused, netsh echoing the passphrase",
         {out("The parameter key=top secret: 1234 is incorrect.\r\n", 1)},
         "could not set up the hosted network: netsh wlan set hostednetwork mode=allow "
         "ssid=Café: Gäste key=******** failed (exit status 1): The parameter key=******** is "
         "incorrect."},
        {"netsh not started",
         {fail(Error::withErrno("could not start netsh top secret: 1234", 2))},
         "could not set up the hosted network: could not run netsh wlan set hostednetwork "
         "mode=allow ssid=Café: Gäste key=********: could not start netsh ********"},
        {"start refused",
         {out(""), out("The hosted network couldn't be started.\r\nThe group or resource is not "
                       "in the correct state to perform the requested operation.\r\n",
                       1)},
         "could not start the hotspot: netsh wlan start hostednetwork failed (exit status 1): "
         "The hosted network couldn't be started. The group or resource is not in the correct "
         "state to perform the requested operation."},
    };
    for (const Case& c : failures) {
        RecordingCommandRunner r;
        for (const auto& reply : c.replies) r.addReply(reply);
        auto got = netshWlanOps(r).start("Café: Gäste", key);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
    // A refused start keeps its cause's kind, not its text.
    RecordingCommandRunner missing;
    // errno 2 from the runner is expected to surface as ErrorKind::notFound, after start has
    // wrapped it with its own message.
    missing.addReply(fail(Error::withErrno("could not start netsh", 2)));
    auto got = netshWlanOps(missing).start("Home", "12345678");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::notFound);

    // Lengths just past each limit (33 and 0 characters for the SSID, 7 and 64 for the password)
    // are refused before any netsh command runs.
    for (const auto& [ssid, pass, error] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {std::string(33, 'x'), "12345678", "hotspot SSID must be 1-32 characters"},
             {"", "12345678", "hotspot SSID must be 1-32 characters"},
             {"Home", "1234567", "hotspot password must be 8-63 characters"},
             {"Home", std::string(64, 'k'), "hotspot password must be 8-63 characters"}}) {
        RecordingCommandRunner none;
        auto bad = netshWlanOps(none).start(ssid, pass);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), error);
        EXPECT_TRUE(none.commands().empty());
    }

    RecordingCommandRunner stopper;
    // stop runs "netsh wlan stop hostednetwork" once; a nonzero exit is reported with the "could
    // not stop the hotspot" prefix and the trimmed output.
    stopper.addReply(out("The hosted network couldn't be stopped.\r\n", 1));
    auto stopped = netshWlanOps(stopper).stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "could not stop the hotspot: netsh wlan stop hostednetwork failed (exit status 1): "
              "The hosted network couldn't be stopped.");
    EXPECT_EQ(stopper.commands(), (std::vector<Command>{netsh({"wlan", "stop", "hostednetwork"})}));
}

}  // namespace
}  // namespace veltrano
