/*
 * Tests how a relayed flow is traced back to the program that owns it. Parsers turn Linux
 * /proc/net text, Windows owner-table buffers and address text into OwnerRow values, and small
 * helpers pick program names out of paths. ProcMap resolves a protocol, client address and remote
 * address to an app name. It reads TCP and UDP rows, pids and executable paths through an
 * OwnerSource, caching the tables and the looked-up names. FakeOwners stands in for that source
 * and counts every read. ResolverBed hands ProcMap a clock the test advances by hand, so the table
 * ages, name-cache ages and forced-read floors can be stepped exactly.
 */
#include "links/procmap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Packs four octets with the first one highest, the form every expected OwnerRow address uses. For
// example, ip(10, 0, 0, 5) is 0x0A000005.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// Lines as a little-endian kernel writes them (the header, a listener, an
// established connection, TIME_WAIT without an inode; the IPv6 table's
// mapped, any-address and plain IPv6 forms).
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 "
    "20321 1 0000000000000000 100 0 0 10 0\n"
    "   1: 01C8A8C0:C350 097100CB:0050 01 00000000:00000000 02:000A7D2B 00000000     0        0 "
    "884211 2 0000000000000000 20 4 30 10 -1\n"
    "   2: 01C8A8C0:C351 097100CB:0050 06 00000000:00000000 03:00001262 00000000     0        0 0 "
    "3 0000000000000000\n";
// Only two rows are expected from this table. The mapped row yields its IPv4 pair, and the
// any-address listener yields localIP 0. The plain IPv6 row and the "garbage" line give nothing,
// and neither stops the parse.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF000001C8A8C0:D431 0000000000000000FFFF0000097100CB:01BB 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 77 1 0000000000000000 20 4 0 10 -1\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 78 1 0000000000000000 100 0 0 10 0\n"
    "   2: 000080FE00000000FF005450B6AD1DFE:0016 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 79 1 0000000000000000 100 0 0 10 0\n"
    "   3: garbage\n";

// Rows come out in file order. The header line gives no row, and neither does the third kTcp line,
// whose inode is 0. The listener's remote side stays at zero because those fields are left unset
// in the expected row.
TEST(ProcNet, LinesGiveAddressesPortsAndInodes) {
    EXPECT_EQ(parseProcNet(kTcp),
              (std::vector<OwnerRow>{
                  {.localIP = ip(127, 0, 0, 1), .localPort = 53, .owner = 20321},
                  {.localIP = ip(192, 168, 200, 1),
                   .localPort = 50000,
                   .remoteIP = ip(203, 0, 113, 9),
                   .remotePort = 80,
                   .owner = 884211},
              }));
    // Only addresses with an IPv4 form: relayed flows are IPv4.
    EXPECT_EQ(parseProcNet(kTcp6), (std::vector<OwnerRow>{
                                       {.localIP = ip(192, 168, 200, 1),
                                        .localPort = 54321,
                                        .remoteIP = ip(203, 0, 113, 9),
                                        .remotePort = 443,
                                        .owner = 77},
                                       {.localIP = 0, .localPort = 8080, .owner = 78},
                                   }));
}

// Buffers as the owner-table calls fill them, cut short and overlong.
TEST(OwnerTables, WindowsBuffers) {
    // A count comes first, then fixed-size rows. The second row runs past the end of the buffer,
    // so it is dropped rather than read in part, leaving one row.
    const std::vector<uint8_t> tcp = {
        2,   0, 0,   0,                                              // two rows
        5,   0, 0,   0, 192,  168,  200, 1, 0xC3, 0x50, 0xAA, 0xBB,  // established, :50000
        203, 0, 113, 9, 0x01, 0xBB, 0,   0, 0x10, 0x27, 0,    0,     // → :443, pid 10000
        2,   0, 0,   0, 0,    0,    0,   0, 0,    80,   0,    0,     // a listener on :80 whose row
        0,   0, 0,   0, 0,    0,    0,   0, 4,    0,    0,  // the buffer cuts one byte short
    };
    EXPECT_EQ(parseTcpOwnerTable(tcp), (std::vector<OwnerRow>{{.localIP = ip(192, 168, 200, 1),
                                                               .localPort = 50000,
                                                               .remoteIP = ip(203, 0, 113, 9),
                                                               .remotePort = 443,
                                                               .owner = 10000}}));
    // The count of 1 limits the parse even though a second full row follows.
    const std::vector<uint8_t> udp = {
        1, 0, 0, 0, 0, 0,  0, 0, 0x14, 0xE9, 0, 0, 7, 0, 0, 0,  // 0.0.0.0:5353, pid 7
        9, 9, 9, 9, 0, 53, 0, 0, 8,    0,    0, 0,              // beyond the count
    };
    EXPECT_EQ(parseUdpOwnerTable(udp),
              (std::vector<OwnerRow>{{.localIP = 0, .localPort = 5353, .owner = 7}}));
    // A buffer too short to hold even the count gives an empty list, not an error.
    EXPECT_TRUE(parseUdpOwnerTable(std::vector<uint8_t>{1, 0, 0}).empty());
}

// Plain IPv4 and bracketed IPv4-mapped IPv6 parse. A port above 65535, an octet above 255, the
// wrong number of octets, a plain IPv6 address, or a missing or empty port each give nullopt.
TEST(ProcNet, TextForms) {
    const std::vector<std::pair<std::string, std::optional<std::pair<uint32_t, uint16_t>>>> addrs =
        {
            {"192.168.200.1:50000", std::pair{ip(192, 168, 200, 1), uint16_t(50000)}},
            {"[::ffff:203.0.113.9]:443", std::pair{ip(203, 0, 113, 9), uint16_t(443)}},
            {"0.0.0.0:0", std::pair{0u, uint16_t(0)}},
            {"1.2.3.4:65536", std::nullopt},
            {"1.2.3:80", std::nullopt},
            {"1.2.3.4.5:80", std::nullopt},
            {"256.1.1.1:80", std::nullopt},
            {"[::1]:80", std::nullopt},
            {"1.2.3.4", std::nullopt},
            {"1.2.3.4:", std::nullopt},
        };
    for (const auto& [text, want] : addrs) EXPECT_EQ(parseAddrPort(text), want) << text;

    // Only a "socket:[N]" link with digits between the brackets yields an inode.
    EXPECT_EQ(socketInodeOfLink("socket:[884211]"), 884211u);
    EXPECT_EQ(socketInodeOfLink("pipe:[884211]"), std::nullopt);
    EXPECT_EQ(socketInodeOfLink("socket:[]"), std::nullopt);
    EXPECT_EQ(socketInodeOfLink("/dev/null"), std::nullopt);

    // The last path component is kept after either separator and lowercased, and a bare name is
    // lowercased too.
    EXPECT_EQ(appNameFromPath("/usr/bin/curl"), "curl");
    EXPECT_EQ(appNameFromPath("C:\\Program Files\\Foo\\FOO.EXE"), "foo.exe");
    EXPECT_EQ(appNameFromPath("Tool"), "tool");
}

// Under exeSuffix, a name counts only with a case-blind ".exe" ending and something before it.
// Under fromExecutable, the two names with a flag set pass, and the two with both flags false are
// refused.
TEST(ProcNet, WhichNamesArePlatformExecutables) {
    using enum AppNameRule;
    EXPECT_TRUE(isExecutableAppName(exeSuffix, "Chrome.EXE", false, false));
    EXPECT_FALSE(isExecutableAppName(exeSuffix, "curl", true, false));
    EXPECT_FALSE(isExecutableAppName(exeSuffix, ".exe", false, false));
    EXPECT_TRUE(isExecutableAppName(fromExecutable, "curl", true, false));
    EXPECT_TRUE(isExecutableAppName(fromExecutable, "firefox-esr", false, true));
    EXPECT_FALSE(isExecutableAppName(fromExecutable, "— (unknown app)", false, false));
    EXPECT_FALSE(isExecutableAppName(fromExecutable, "Veltrano torrent", false, false));
}

// Tables and processes set up by the test; counts every read.
class FakeOwners : public OwnerSource {
public:
    // Returned as they are by tcpTable and udpTable.
    std::vector<OwnerRow> tcp, udp;
    std::map<uint64_t, uint32_t> pids;
    std::map<uint32_t, std::string> paths;
    // Makes both table calls fail. Only tcpTable bumps tableReads, so one read of both tables adds
    // exactly one.
    bool failTables = false;
    int tableReads = 0, pathLookups = 0;

    Result<std::vector<OwnerRow>> tcpTable() override {
        ++tableReads;
        if (failTables) return fail("no tables");
        return tcp;
    }
    Result<std::vector<OwnerRow>> udpTable() override {
        if (failTables) return fail("no tables");
        return udp;
    }
    // An owner with no pid entry gives nullopt, so that row cannot be named.
    std::optional<uint32_t> pidOf(uint64_t owner) override {
        auto it = pids.find(owner);
        return it == pids.end() ? std::nullopt : std::optional(it->second);
    }
    // An unknown pid gives an empty path, as for a process that has already ended.
    std::string exePath(uint32_t pid) override {
        ++pathLookups;
        auto it = paths.find(pid);
        return it == paths.end() ? "" : it->second;
    }
};

// Owns the ProcMap and keeps a raw pointer to the FakeOwners inside it, so tests can edit the
// fake's rows after ProcMap has taken ownership.
struct ResolverBed {
    // Read by ProcMap's clock lambda, so advancing now moves every cache age and floor at once.
    Time now = Time{} + 1000h;
    FakeOwners* owners;
    ProcMap map;
    // Delegates so that one unique_ptr supplies both members.
    ResolverBed() : ResolverBed(std::make_unique<FakeOwners>()) {}
    // owners is declared before map, so fake.get() runs before the pointer is moved into map.
    // Reordering the members would leave owners null.
    explicit ResolverBed(std::unique_ptr<FakeOwners> fake)
        : owners(fake.get()), map(std::move(fake), [this] { return now; }) {}
};

TEST(ProcMap, FindsOwnersByTheirPasses) {
    ResolverBed bed;
    FakeOwners& o = *bed.owners;
    o.tcp = {{ip(10, 0, 0, 5), 40000, ip(203, 0, 113, 9), 443, 1},
             {ip(192, 168, 200, 1), 40001, ip(203, 0, 113, 9), 443, 2}};
    o.udp = {{ip(192, 168, 200, 1), 5353, 0, 0, 3}, {0, 5353, 0, 0, 4}, {0, 6000, 0, 0, 4}};
    o.pids = {{1, 11}, {2, 12}, {3, 13}, {4, 14}};
    o.paths = {{11, "/usr/bin/curl"},
               {12, "/opt/App/Browser"},
               {13, "/usr/sbin/avahi"},
               {14, "/usr/bin/Game"}};

    struct Case {
        std::string proto, client, remote, app;
    };
    const std::vector<Case> cases = {
        {"TCP", "192.168.200.1:40001", "203.0.113.9:443", "browser"},  // exact
        {"TCP", "192.168.200.1:40000", "203.0.113.9:443", "curl"},     // local address rewritten
        {"TCP", "192.168.200.1:40000", "203.0.113.8:443", ""},         // another server
        {"UDP", "192.168.200.1:5353", "224.0.0.251:5353", "avahi"},    // exact local side
        {"UDP", "192.168.200.1:6000", "203.0.113.9:53", "game"},       // bound to every address
        {"ICMP", "192.168.200.1:6000", "203.0.113.9:0", ""},
        {"TCP", "not an address", "203.0.113.9:443", ""},
    };
    // Only the app name is compared. The ICMP case and the unparsable client address both resolve
    // to nobody.
    for (const Case& c : cases) {
        EXPECT_EQ(bed.map.resolve(c.proto, c.client, c.remote).app, c.app)
            << c.proto << " " << c.client << " → " << c.remote;
    }
    EXPECT_EQ(bed.map.resolve("TCP", "192.168.200.1:40000", "203.0.113.9:443").exePath,
              "/usr/bin/curl");
}

TEST(ProcMap, TablesAndPathsAreCachedMissesIncluded) {
    ResolverBed bed;
    FakeOwners& o = *bed.owners;
    o.tcp = {{ip(192, 168, 200, 1), 40000, ip(203, 0, 113, 9), 443, 1},
             {ip(192, 168, 200, 1), 40002, ip(203, 0, 113, 9), 443, 2}};
    o.pids = {{1, 11}, {2, 12}};
    o.paths = {{11, "/usr/bin/curl"}};  // 12 has ended
    auto ask = [&](int port) {
        return bed.map.resolve("TCP", "192.168.200.1:" + std::to_string(port), "203.0.113.9:443")
            .app;
    };

    // The first lookup reads the tables once and finds curl through owner 1, pid 11 and its path.
    EXPECT_EQ(ask(40000), "curl");
    EXPECT_EQ(o.tableReads, 1);
    // A flood of flows no program owns: one forced read per floor, not one
    // per flow.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ask(41000 + i), "");
    // The 100 unowned ports right after the first read cause no further reads, because the floor
    // has not passed.
    EXPECT_EQ(o.tableReads, 1);
    // Once the floor has elapsed, the next miss forces a single read, and the other 99 misses
    // reuse it.
    bed.now += ProcMap::kForcedReadFloor;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ask(41000 + i), "");
    EXPECT_EQ(o.tableReads, 2);

    // A connection opened since the last read is found by a forced read.
    o.tcp.push_back({ip(192, 168, 200, 1), 40001, ip(203, 0, 113, 9), 443, 1});
    // The new row exists only in the fake, and after another floor a forced read picks it up.
    bed.now += ProcMap::kForcedReadFloor;
    EXPECT_EQ(ask(40001), "curl");
    EXPECT_EQ(o.tableReads, 3);

    // A process without a path is not looked up again for a minute.
    EXPECT_EQ(ask(40002), "");
    EXPECT_EQ(ask(40002), "");
    // Owner 2 maps to pid 12, which has no path. Its empty result is cached, so the second ask
    // makes no lookup.
    EXPECT_EQ(o.pathLookups, 2);  // curl once, the ended process once
    // After kMaxAge the missing path is looked up again.
    bed.now += ProcNameCache::kMaxAge;
    EXPECT_EQ(ask(40002), "");
    EXPECT_EQ(o.pathLookups, 3);
    EXPECT_EQ(o.tableReads, 4);  // older than 3 s by then

    // Tables older than 3 s are read again; a failed read keeps the rows.
    o.failTables = true;
    // The tables are now stale, so a read is attempted and counted. It fails, but the earlier rows
    // stay in use and still name curl.
    bed.now += ProcMap::kTableMaxAge + 1s;
    EXPECT_EQ(ask(40000), "curl");
    EXPECT_EQ(o.tableReads, 5);
}

}  // namespace
}  // namespace veltrano
