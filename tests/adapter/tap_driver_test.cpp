// The TAP-Windows driver's registry walk over a registry in memory, and its
// installation steps over that registry, a recording runner and a folder of
// the test's own.
#include "adapter/tap_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "adapter/tap_setup.h"
#include "common/files.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Keys by their full path under HKEY_LOCAL_MACHINE; a key's subkeys are
// the keys one level below it, in the order they were added.
class MemoryRegistry final : public Registry {
public:
    // Adding the same path again replaces its values but appends it to order_ a second time, so
    // its parent would then list it twice as a subkey.
    void add(const std::string& path, std::map<std::string, std::string> values = {}) {
        keys_[path] = std::move(values);
        order_.push_back(path);
    }
    // Keeps the key in its parent's list but makes opening it fail.
    void lock(const std::string& path) { locked_.push_back(path); }
    // The n-th adapter of the class, with its values.
    void adapter(const std::string& sub, std::map<std::string, std::string> values) {
        // Adapters sit directly under kNetAdapterClassKey; that key must itself be added, or
        // opening it fails and no adapter is reached.
        add(std::string(kNetAdapterClassKey) + "\\" + sub, std::move(values));
    }
    void connection(const std::string& guid, std::map<std::string, std::string> values) {
        // The connection key sits under kNetConnectionKeyPrefix plus the GUID, and its Name value
        // is what the lookup reports as the adapter's name.
        add(std::string(kNetConnectionKeyPrefix) + guid + "\\Connection", std::move(values));
    }

    // A locked key fails with notFound, exactly as a missing one does; subkeys are gathered from
    // order_, so they come back in the order they were added.
    Result<std::unique_ptr<RegistryKey>> openLocalMachine(std::string_view path) const override {
        const std::string p(path);
        if (!keys_.contains(p) || std::ranges::find(locked_, p) != locked_.end())
            return fail(ErrorKind::notFound, "no key " + p);
        std::vector<std::string> subs;
        for (const std::string& k : order_) {
            // Only direct children count. For the class key, "<class>\0004" yields "0004", while a
            // path with a further backslash after the prefix is a grandchild and is skipped.
            // Locked children stay listed, because locked_ is not checked here.
            if (k.size() > p.size() + 1 && k.starts_with(p + "\\") &&
                k.find('\\', p.size() + 1) == std::string::npos)
                subs.push_back(k.substr(p.size() + 1));
        }
        // The key receives a copy of the values, so values added after the key is opened are not
        // seen through it.
        return std::make_unique<Key>(keys_.at(p), std::move(subs));
    }

private:
    // One opened key holds a snapshot of its values and the names of its direct subkeys.
    class Key final : public RegistryKey {
    public:
        Key(std::map<std::string, std::string> values, std::vector<std::string> subs)
            : values_(std::move(values)), subs_(std::move(subs)) {}
        Result<std::vector<std::string>> subkeys() const override { return subs_; }
        std::optional<std::string> stringValue(std::string_view name) const override {
            auto it = values_.find(std::string(name));
            // A missing value gives nullopt, while a value stored as an empty string comes back
            // empty; the adapter lookup passes over an empty instance id, as key 0003 shows.
            if (it == values_.end()) return std::nullopt;
            return it->second;
        }

    private:
        std::map<std::string, std::string> values_;
        std::vector<std::string> subs_;
    };
    std::map<std::string, std::map<std::string, std::string>> keys_;
    std::vector<std::string> order_;
    std::vector<std::string> locked_;
};

// The GUID the tests expect findTapAdapterIn to pick and tapDevicePath to embed.
constexpr const char* kGuid = "{11111111-2222-3333-4444-555555555555}";

TEST(TapWindows, ComponentIDs) {
    struct Case {
        const char* id;
        bool tap;
    };
    for (const Case c :
         {Case{"tap0901", true}, Case{"TAP0901", true}, Case{"root\\tap0901", true},
          Case{"ROOT\\TAP0901", true}, Case{"*tap0901", true}, Case{"  tap0901\t", true},
          Case{"tap0901x", false}, Case{"wintun", false}, Case{"tap0901\\x", false},
          Case{"", false}, Case{"PCI\\VEN_8086&DEV_15BB", false}}) {
        EXPECT_EQ(isTapComponentID(c.id), c.tap) << c.id;
    }
}

TEST(TapWindows, FindsTheFirstTapAdapterAndItsConnectionName) {
    MemoryRegistry reg;
    reg.add(std::string(kNetAdapterClassKey));
    // Seven adapters, in key order: a wrong id, an id with a suffix, no instance id, an empty
    // instance id, a locked key, then the first usable TAP adapter; 0006 is also usable but comes
    // later.
    reg.adapter("0000", {{"ComponentId", "PCI\\VEN_8086"}, {"NetCfgInstanceId", "{A}"}});
    reg.adapter("0001", {{"ComponentId", "tap0901x"}, {"NetCfgInstanceId", "{B}"}});
    reg.adapter("0002", {{"ComponentId", "ROOT\\TAP0901"}});  // no instance id: skipped
    reg.adapter("0003", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", ""}});
    reg.adapter("0004", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", "{C}"}});
    reg.lock(std::string(kNetAdapterClassKey) + "\\0004");  // unreadable: skipped
    reg.adapter("0005", {{"ComponentId", "ROOT\\TAP0901"},
                         {"NetCfgInstanceId", kGuid},
                         {"DriverVersion", "9.24.2.601"}});
    reg.adapter("0006", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", "{D}"}});
    reg.connection(kGuid, {{"Name", "Ethernet 3"}});

    // The lookup walks the class key's subkeys in order and stops at 0005, taking its connection
    // Name and its DriverVersion.
    auto found = findTapAdapterIn(reg);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->guid, kGuid);
    EXPECT_EQ(found->name, "Ethernet 3");
    EXPECT_EQ(found->driverVersion, "9.24.2.601");
    // Each readable adapter's id is listed once, in first-seen order. 0002 and 0005 share
    // ROOT\TAP0901, and 0003 and 0006 share tap0901, so the adapters yield four ids. Ids match by
    // exact text, so ROOT\TAP0901 and tap0901 stay apart.
    EXPECT_EQ(tapEnumerateComponentIDs(reg),
              (std::vector<std::string>{"PCI\\VEN_8086", "tap0901x", "ROOT\\TAP0901", "tap0901"}));
}

TEST(TapWindows, LookUpFailures) {
    MemoryRegistry none;
    // With no class key the lookup fails at its first open, and the message is a fixed prefix
    // followed by the registry's error.
    auto r = findTapAdapterIn(none);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not open the network-adapter class key: "))
        << r.error().message();
    EXPECT_TRUE(tapEnumerateComponentIDs(none).empty());

    MemoryRegistry noTap;
    noTap.add(std::string(kNetAdapterClassKey));
    // The class key holds only a non-TAP adapter, so the walk finishes without a match and fails
    // with notFound.
    noTap.adapter("0000", {{"ComponentId", "wintun"}, {"NetCfgInstanceId", "{A}"}});
    r = findTapAdapterIn(noTap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "no TAP-Windows adapter installed (ComponentId \"tap0901\" not found)");
    EXPECT_EQ(r.error().kind(), ErrorKind::notFound);

    // Found, but its connection key is missing: the GUID with no name.
    MemoryRegistry noConnection;
    noConnection.add(std::string(kNetAdapterClassKey));
    noConnection.adapter("0000", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}});
    // A missing connection key is not an error: the adapter comes back with its GUID and an empty
    // name.
    r = findTapAdapterIn(noConnection);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->guid, kGuid);
    EXPECT_EQ(r->name, "");
}

TEST(TapWindows, TheDeviceToOpen) {
    // The device path is the GUID wrapped in the global device namespace, with a .tap suffix.
    EXPECT_EQ(tapDevicePath(kGuid), "\\\\.\\Global\\{11111111-2222-3333-4444-555555555555}.tap");
    // Worked: 0x22 << 16 is 2228224; function 1 shifted left by 2 adds 4, giving 2228228, and
    // function 6 adds 24, giving 2228248.
    EXPECT_EQ(kTapIoctlGetMAC, 2228228u);
    EXPECT_EQ(kTapIoctlSetMediaStatus, 2228248u);
    // CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
    EXPECT_EQ(kTapIoctlGetMAC, (0x22u << 16) | (1u << 2));
    EXPECT_EQ(kTapIoctlSetMediaStatus, (0x22u << 16) | (6u << 2));

    // An adapter can be opened when its name matches the wanted one or is empty, since empty means
    // the name could not be read; only a differing name is refused.
    auto ok = tapAdapterToOpen(FoundTap{kGuid, "Veltrano", ""}, "Veltrano");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->guid, kGuid);
    EXPECT_TRUE(tapAdapterToOpen(FoundTap{kGuid, "", ""}, "Veltrano")) << "an unreadable name";
    auto other = tapAdapterToOpen(FoundTap{kGuid, "Ethernet 3", ""}, "Veltrano");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "TAP adapter is named \"Ethernet 3\", not \"Veltrano\" — run the install step first");
    // Byte for byte: a name that differs in case only is another name.
    EXPECT_FALSE(tapAdapterToOpen(FoundTap{kGuid, "veltrano", ""}, "Veltrano"));
    // A failed lookup passes through, its message placed behind a fixed prefix.
    auto missing = tapAdapterToOpen(fail("no TAP-Windows adapter installed"), "Veltrano");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "no TAP adapter to open: no TAP-Windows adapter installed");
}

TEST(TapSetup, OneLineOutputAndInstallNote) {
    EXPECT_EQ(tapOneLineOutput(""), "");
    // Leading spaces and line breaks, whether \r\n or \n, collapse into single spaces, and both
    // ends are trimmed.
    EXPECT_EQ(tapOneLineOutput("  Device node created.\r\n  Drivers installed successfully.\n"),
              "Device node created. Drivers installed successfully.");
    // 400 bytes, one word per line: 300 bytes of it, then the ellipsis.
    std::string words;
    // 100 lines of "abc\n" are 400 bytes, and joined with spaces they would be 399, so the result
    // is cut to 300 bytes plus the ellipsis, whose size is counted in bytes.
    for (int i = 0; i < 100; ++i) words += "abc\n";
    const std::string line = tapOneLineOutput(words);
    EXPECT_EQ(line.size(), 300u + std::string("…").size());
    EXPECT_TRUE(line.starts_with("abc abc abc"));
    EXPECT_TRUE(line.ends_with("…"));
    std::string first;
    for (int i = 0; i < 75; ++i) first += "abc ";
    // 75 copies of "abc " are exactly 300 bytes, so the cut falls just after a space and keeps
    // that space.
    EXPECT_EQ(line.substr(0, 300), first);

    // Empty output reads "(no output)", an empty id list reads "(none)", and ids are joined with
    // ", ".
    EXPECT_EQ(tapFormatInstallNote("install OemVista.inf tap0901", 1, "", {}),
              "devcon install OemVista.inf tap0901 — exit 1\ndevcon output: (no output)\nadapter "
              "ComponentIds seen: (none)");
    EXPECT_EQ(tapFormatInstallNote("install OemVista.inf tap0901", 0, "Drivers installed.",
                                   {"PCI\\VEN_8086", "tap0901"}),
              "devcon install OemVista.inf tap0901 — exit 0\ndevcon output: Drivers "
              "installed.\nadapter ComponentIds seen: PCI\\VEN_8086, tap0901");

    EXPECT_EQ(tapExitCode(CommandOutput{"", 0}), 0);
    EXPECT_EQ(tapExitCode(CommandOutput{"", 2}), 2);
    // A command that could not start has no exit status, so it counts as -1.
    EXPECT_EQ(tapExitCode(fail("could not start devcon.exe")), -1);
}

TEST(TapSetup, CommandLines) {
    const std::filesystem::path dir = "/opt/veltrano";
    // devcon runs from the given folder with the INF beside it and the hardware id, and has two
    // minutes to finish; the rename goes through netsh and has 30 seconds.
    const Command install = tapDevconInstallCommand(dir);
    EXPECT_EQ(install.program, (dir / "devcon.exe").string());
    EXPECT_EQ(install.args,
              (std::vector<std::string>{"install", (dir / "OemVista.inf").string(), "tap0901"}));
    EXPECT_EQ(install.timeout, 120s);
    const Command rename = tapRenameCommand("Ethernet 3");
    EXPECT_EQ(rename.program, "netsh");
    EXPECT_EQ(rename.args, (std::vector<std::string>{"interface", "set", "interface",
                                                     "name=Ethernet 3", "newname=Veltrano"}));
    EXPECT_EQ(rename.timeout, 30s);
}

TEST(TapSetup, DriverFilesAreWrittenOnlyWhereMissingOrEmpty) {
    testing::TempDir dir;
    // The contents, in order, become tap0901.sys, OemVista.inf, tap0901.cat and devcon.exe, as the
    // reads below show.
    TapDriverFiles carried{{"SYS", "INF", "CAT", "DEVCON"}};
    ASSERT_TRUE(writeFileAtomic(dir / "devcon.exe", ""));
    ASSERT_TRUE(writeFileAtomic(dir / "OemVista.inf", "the user's own"));
    // Missing files are written from the carried copies; an existing non-empty file is kept, while
    // an empty one counts as missing.
    ASSERT_TRUE(ensureTapDriverFiles(dir.path(), carried));
    EXPECT_EQ(*readFile(dir / "tap0901.sys"), "SYS");
    EXPECT_EQ(*readFile(dir / "OemVista.inf"), "the user's own");
    EXPECT_EQ(*readFile(dir / "tap0901.cat"), "CAT");
    EXPECT_EQ(*readFile(dir / "devcon.exe"), "DEVCON") << "an empty file is rewritten";
    EXPECT_TRUE(tapDriverFilesPresent(dir.path()));

    // A build that carries nothing needs the user's files.
    testing::TempDir bare;
    ASSERT_TRUE(writeFileAtomic(bare / "tap0901.sys", "SYS"));
    // tap0901.sys is present, so it is left alone; OemVista.inf is the first file neither on disk
    // nor carried, so it gives the error.
    auto r = ensureTapDriverFiles(bare.path(), TapDriverFiles{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "OemVista.inf is not beside the Veltrano exe, and this build carries no copy of it");
    EXPECT_FALSE(tapDriverFilesPresent(bare.path()));
    // A default TapDriverFiles carries no contents, so it is not complete.
    EXPECT_FALSE(TapDriverFiles{}.complete());
    EXPECT_TRUE(carried.complete());
}

TEST(TapSetup, WaitTriesAtOnceAndGivesTheLastFailure) {
    int calls = 0;
    // With a zero timeout the probe still runs once, and the error returned is its last failure.
    auto r = waitForTapAdapter(
        [&]() -> Result<FoundTap> {
            ++calls;
            return fail("attempt " + std::to_string(calls));
        },
        0ms, 1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.error().message(), "attempt 1");
    calls = 0;
    // The probe is retried at the 1 ms interval until it succeeds on the third call, well inside
    // the 10 s timeout.
    r = waitForTapAdapter(
        [&]() -> Result<FoundTap> {
            if (++calls < 3) return fail("not yet");
            return FoundTap{kGuid, "Ethernet 3", ""};
        },
        10s, 1ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 3);
}

// The whole install over the fakes: the registry answers as the OS would
// after each step.
struct TapInstallTest : ::testing::Test {
    MemoryRegistry reg;
    RecordingCommandRunner runner;
    testing::TempDir dir;
    std::vector<std::string> notes;
    TapDriverFiles carried{{"SYS", "INF", "CAT", "DEVCON"}};

    // The class key exists from the start, so lookups reach whatever adapters each test adds.
    TapInstallTest() { reg.add(std::string(kNetAdapterClassKey)); }
    // The default wait of zero makes an install that finds no adapter afterwards fail at once.
    Result<void> install(std::chrono::milliseconds wait = 0ms) {
        return tapInstallIfNeededWith(TapInstallEnv{
            .registry = reg,
            .runner = runner,
            .exeDir = [this] { return Result<std::filesystem::path>(dir.path()); },
            .carried = carried,
            .setNote = [this](std::string n) { notes.push_back(std::move(n)); },
            .waitTimeout = wait,
            .waitInterval = 1ms,
        });
    }
};

TEST_F(TapInstallTest, AnAdapterNamedVeltranoNeedsNothing) {
    // A TAP adapter already named Veltrano needs no command and sets no note.
    reg.adapter("0007", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}});
    reg.connection(kGuid, {{"Name", "Veltrano"}});
    ASSERT_TRUE(install());
    EXPECT_TRUE(runner.commands().empty());
    EXPECT_TRUE(notes.empty());
}

TEST_F(TapInstallTest, AnAdapterOfAnotherNameIsRenamed) {
    reg.adapter("0007", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}});
    reg.connection(kGuid, {{"Name", "Ethernet 3"}});
    // With no reply queued, the runner lets the rename pass, and the only command run is netsh
    // renaming Ethernet 3.
    ASSERT_TRUE(install());
    ASSERT_EQ(runner.commands().size(), 1u);
    EXPECT_EQ(runner.commands()[0], tapRenameCommand("Ethernet 3"));

    // The registry still names the adapter Ethernet 3, so the second install renames it again;
    // this time netsh exits 1, and its output, trimmed to one line, ends the error.
    runner.addReply(CommandOutput{"The interface is in use.\r\n", 1});
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not rename the TAP adapter \"Ethernet 3\" to \"Veltrano\": netsh exit 1: The "
              "interface is in use.");
}

TEST_F(TapInstallTest, AnAdapterWithoutAReadableNameIsNotRenamed) {
    reg.adapter("0007", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}});
    // No connection key means an empty name, so the install fails before running any command.
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "TAP adapter found but its name is unreadable — cannot rename it to \"Veltrano\"");
    EXPECT_TRUE(runner.commands().empty());
}

TEST_F(TapInstallTest, NoAdapterInstallsTheDriverFromTheFilesBesideTheExe) {
    // The tool "installs": the adapter shows up for the next look-up.
    struct Installing final : CommandRunner {
        TapInstallTest& t;
        explicit Installing(TapInstallTest& test) : t(test) {}
        Result<CommandOutput> run(const Command& c) override {
            auto r = t.runner.run(c);
            if (c.args.size() == 3 && c.args[0] == "install") {
                t.reg.adapter("0009", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", kGuid}});
                t.reg.connection(kGuid, {{"Name", "Ethernet 4"}});
            }
            return r;
        }
    } installing(*this);
    // devcon consumes the single queued reply, and the rename after it gets the runner's default
    // reply.
    runner.addReply(CommandOutput{"Device node created. Install is complete.\r\n", 0});
    auto r = tapInstallIfNeededWith(TapInstallEnv{
        .registry = reg,
        .runner = installing,
        .exeDir = [this] { return Result<std::filesystem::path>(dir.path()); },
        .carried = carried,
        .setNote = [this](std::string n) { notes.push_back(std::move(n)); },
        .waitTimeout = 5s,
        .waitInterval = 1ms,
    });
    // The expected order: the lookup fails, the driver files are written, devcon installs, the
    // note is set, the wait finds Ethernet 4, and netsh renames it.
    ASSERT_TRUE(r) << r.error().message();
    const auto cmds = runner.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], tapDevconInstallCommand(dir.path()));
    EXPECT_EQ(cmds[1], tapRenameCommand("Ethernet 4"));
    EXPECT_EQ(*readFile(dir / "devcon.exe"), "DEVCON");
    // The note lists only tap0901, so the component ids are read after devcon ran and the adapter
    // was added.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "devcon install OemVista.inf tap0901 — exit 0\ndevcon output: Device node created. "
              "Install is complete.\nadapter ComponentIds seen: tap0901");
}

TEST_F(TapInstallTest, InstallFailuresSayWhatHappened) {
    // A non-TAP adapter only, so each lookup fails and an install is attempted.
    reg.adapter("0000", {{"ComponentId", "PCI\\VEN_8086"}, {"NetCfgInstanceId", "{A}"}});

    runner.addReply(CommandOutput{"  devcon failed.\r\n", 2});
    // devcon exits 2: the error carries the exit code and devcon's output on one line, and the
    // note is still set.
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not install the TAP driver (devcon install OemVista.inf tap0901): exit 2 "
              "(devcon failed.)");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(
        notes.back(),
        "devcon install OemVista.inf tap0901 — exit 2\ndevcon output: devcon failed.\nadapter "
        "ComponentIds seen: PCI\\VEN_8086");

    // devcon cannot start, so the message shows exit -1 with the runner's error in place of
    // devcon's output.
    runner.addReply(fail("could not start devcon.exe: not found"));
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not install the TAP driver (devcon install OemVista.inf tap0901): exit -1 "
              "(could not start devcon.exe: not found)");

    // The tool says it worked, yet no adapter comes.
    r = install(0ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "TAP driver installed (devcon exit 0) but no TAP adapter appeared after 0s — adapter "
              "ComponentIds seen: PCI\\VEN_8086");

    // Nothing carried and nothing beside the exe: no tool is run.
    carried = {};
    testing::TempDir empty;
    const size_t before = runner.commands().size();
    auto bare = tapInstallIfNeededWith(TapInstallEnv{
        .registry = reg,
        .runner = runner,
        .exeDir = [&] { return Result<std::filesystem::path>(empty.path()); },
        .carried = carried,
        .setNote = [](std::string) {},
    });
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(),
              "could not extract the TAP driver files: tap0901.sys is not beside the Veltrano "
              "exe, and this build carries no copy of it");
    EXPECT_EQ(runner.commands().size(), before);
}

}  // namespace
}  // namespace veltrano
