/*
 * Tests the nmcli-backed hotspot layer against a RecordingCommandRunner, which hands back queued
 * replies in order and records each command it is asked to run. Each test queues the nmcli replies
 * one scenario needs and calls nmcliSupport or an operation of the HotspotOps built by nmcliOps.
 * It then checks the result and the exact command list. The tests cover terse-output parsing,
 * support detection, reading the active Wi-Fi profile, and starting and stopping the access point,
 * and they require that the passphrase never appears in an argument or error text.
 */
#include "hotspot/nmcli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/recording_command_runner.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// A canned nmcli reply made of output text and an exit status, where the default 0 stands for
// success.
CommandOutput out(std::string text, int code = 0) { return {std::move(text), code}; }
// Builds an expected command so that assertions compare the nmcli program together with its exact
// argument list.
Command nmcli(std::vector<std::string> args) {
    return {.program = "nmcli", .args = std::move(args)};
}

// In terse output a backslash escapes the next character, so "\\:" is a literal colon inside a
// field and only bare colons split fields.
TEST(Nmcli, TerseLinesSplitAtUnescapedColons) {
    EXPECT_EQ(splitTerse("Café \\: Gäste:802-11-wireless"),
              (std::vector<std::string>{"Café : Gäste", "802-11-wireless"}));
    // The escaped backslash is consumed first, so the colon after it is a real separator and the
    // fields are "a\\" and "b"; an empty line still yields one empty field.
    EXPECT_EQ(splitTerse("a\\\\:b"), (std::vector<std::string>{"a\\", "b"}));
    EXPECT_EQ(splitTerse(""), (std::vector<std::string>{""}));
}

// Each case queues replies in the order nmcliSupport asks for them, so a case that stops early
// queues a single reply.
TEST(Nmcli, SupportNamesWhyNot) {
    struct Case {
        const char* what;
        std::vector<Result<CommandOutput>> replies;
        bool supported;
        std::string reason, device;
    };
    // The cases follow the detection order. First, nmcli is missing because the runner fails with
    // ENOENT. Next, NetworkManager answers with a nonzero exit, and its trimmed message becomes
    // the reason. Then no device has type wifi, and the wifi-p2p entry in the last case does not
    // count. Finally the device's AP property is no or yes; the device name is reported once
    // found, even when support is refused.
    const std::vector<Case> cases = {
        {"no nmcli",
         {fail(Error::withErrno("no such file", ENOENT))},
         false,
         "NetworkManager is not installed (no nmcli command)",
         ""},
        {"NetworkManager down",
         {out("Error: NetworkManager is not running.\n", 8)},
         false,
         "NetworkManager does not answer: Error: NetworkManager is not running.",
         ""},
        {"no Wi-Fi",
         {out("eth0:ethernet\nlo:loopback\n")},
         false,
         "this PC has no Wi-Fi device",
         ""},
        {"no AP mode",
         {out("eth0:ethernet\nwlp2s0:wifi\n"), out("WIFI-PROPERTIES.AP:no\n")},
         false,
         "the Wi-Fi device wlp2s0 cannot act as an access point",
         "wlp2s0"},
        {"AP mode",
         {out("wlp2s0:wifi\np2p-dev-wlp2s0:wifi-p2p\n"), out("WIFI-PROPERTIES.AP:yes\n")},
         true,
         "",
         "wlp2s0"},
    };
    for (const Case& c : cases) {
        // A fresh runner per case keeps one case's unused replies from answering the next case's
        // commands.
        RecordingCommandRunner runner;
        for (const auto& r : c.replies) runner.addReply(r);
        const NmcliSupport s = nmcliSupport(runner);
        EXPECT_EQ(s.support.supported, c.supported) << c.what;
        EXPECT_EQ(s.support.reason, c.reason) << c.what;
        EXPECT_EQ(s.device, c.device) << c.what;
    }
}

// The three replies answer the active-connection listing, the SSID query and the PSK query, in
// that order.
TEST(Nmcli, SavedProfileOfTheConnectedNetwork) {
    RecordingCommandRunner runner;
    testing::TempDir dir;
    // Only the 802-11-wireless entry is chosen, and its escaped colon is unescaped before the name
    // is reused verbatim as the connection id.
    runner.addReply(out("Wired connection 1:802-3-ethernet\nCafé \\: Gäste:802-11-wireless\n"));
    runner.addReply(out("Café : Gäste\n"));
    runner.addReply(out("pa:ss w\\rd\n"));
    const HotspotOps ops = nmcliOps(runner, "wlp2s0", dir.path());
    auto p = ops.profile();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ssid, "Café : Gäste");
    EXPECT_EQ(p->key, "pa:ss w\\rd");
    // Field queries pass --escape no with -g, so the value comes back raw and the colon, space and
    // backslash in the key survive unchanged.
    const auto field = [](const char* key) {
        return nmcli({"--escape", "no", "--show-secrets", "-g", key, "connection", "show", "id",
                      "Café : Gäste"});
    };
    EXPECT_EQ(runner.commands(),
              (std::vector<Command>{
                  nmcli({"-t", "-f", "NAME,TYPE", "connection", "show", "--active"}),
                  field("802-11-wireless.ssid"), field("802-11-wireless-security.psk")}));

    // Each failure case expects one message. With no wireless entry among the active connections,
    // the message says the PC is not on Wi-Fi. When nmcli fails, the message quotes the full
    // command line, the exit status and the trimmed output. When the saved profile returns an
    // empty PSK, the message says no password is stored.
    struct Case {
        std::vector<Result<CommandOutput>> replies;
        std::string error;
    };
    const std::vector<Case> failures = {
        {{out("Wired connection 1:802-3-ethernet\n")}, "not connected to a Wi-Fi network"},
        {{out("Error: NetworkManager is not running.\n", 8)},
         "could not read the Wi-Fi connections: nmcli -t -f NAME,TYPE connection show --active "
         "failed (exit status 8): Error: NetworkManager is not running."},
        {{out("Open Café:802-11-wireless\n"), out("Open Café\n"), out("\n")},
         "the saved profile for \"Open Café\" has no stored password (open network, or the key "
         "is not saved)"},
    };
    for (const Case& c : failures) {
        RecordingCommandRunner r;
        for (const auto& reply : c.replies) r.addReply(reply);
        auto got = nmcliOps(r, "wlp2s0", dir.path()).profile();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

// Start runs delete, add, then up, and only the failure of up is reported; the key reaches nmcli
// through a passwd file rather than an argument.
TEST(Nmcli, StartKeepsThePassphraseOutOfEveryArgumentAndError) {
    testing::TempDir dir;
    const std::string key = "top secret: 1234";
    RecordingCommandRunner runner;
    // A failed delete of a profile that does not exist yet must not stop the sequence, because add
    // and up still follow.
    runner.addReply(out("Error: unknown connection 'Veltrano hotspot'.\n", 10));  // delete
    runner.addReply(out("Connection 'Veltrano hotspot' successfully added.\n"));
    runner.addReply(
        out("Error: Connection activation failed: 802.1X supplicant took too long.\n", 4));
    const HotspotOps ops = nmcliOps(runner, "wlp2s0", dir.path());
    auto r = ops.start("Café : Gäste", key);
    ASSERT_FALSE(r);
    // Only the prefix is compared, because the passwd-file path that follows is a generated name
    // inside dir.
    EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
    EXPECT_TRUE(
        r.error().message().starts_with("could not start the hotspot: nmcli --wait 30 "
                                        "connection up id Veltrano hotspot passwd-file "))
        << r.error().message();
    const auto commands = runner.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], nmcli({"connection", "delete", "id", "Veltrano hotspot"}));
    // The add sets key-mgmt to wpa-psk but carries no PSK; the SSID containing ": " stays a single
    // argument.
    EXPECT_EQ(commands[1], nmcli({"connection", "add", "type", "wifi", "ifname", "wlp2s0",
                                  "con-name", "Veltrano hotspot", "autoconnect", "no", "ssid",
                                  "Café : Gäste", "802-11-wireless.mode", "ap", "ipv4.method",
                                  "shared", "wifi-sec.key-mgmt", "wpa-psk"}));
    // Every argument of every recorded command is searched for the key.
    for (const Command& c : commands) {
        for (const std::string& a : c.args) EXPECT_EQ(a.find(key), std::string::npos) << a;
    }
    // The passphrase's file is gone once nmcli has read it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Length limits are checked before any command runs: a 33-character SSID is one over 32, and a
    // 7-character password is one under 8.
    for (const auto& [ssid, pass, error] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {std::string(33, 'x'), "12345678", "hotspot SSID must be 1-32 characters"},
             {"Home", "1234567", "hotspot password must be 8-63 characters"}}) {
        RecordingCommandRunner none;
        auto bad = nmcliOps(none, "wlp2s0", dir.path()).start(ssid, pass);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), error);
        EXPECT_TRUE(none.commands().empty());
    }

    // Stop is a single connection down; a nonzero exit is reported with the command, exit status
    // and trimmed message.
    RecordingCommandRunner stopper;
    stopper.addReply(out("Error: 'Veltrano hotspot' is not an active connection.\n", 10));
    auto stopped = nmcliOps(stopper, "wlp2s0", dir.path()).stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "could not stop the hotspot: nmcli connection down id Veltrano hotspot failed (exit "
              "status 10): Error: 'Veltrano hotspot' is not an active connection.");
}

}  // namespace
}  // namespace veltrano
