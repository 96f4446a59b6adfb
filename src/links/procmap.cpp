/*
 * Finds which program owns a relayed TCP or UDP conversation. Parsers turn /proc/net lines or the
 * Windows owner-table buffers into OwnerRows. ProcMap keeps the latest TCP and UDP rows under one
 * lock and matches a flow's addresses against them. It then asks the OwnerSource which process
 * holds the row's owner, and gets that process's executable through ProcNameCache. The relay's
 * text addresses go through parseAddrPort, so both sides compare as IPv4 values.
 */
#include "links/procmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>

namespace veltrano {

namespace {

// The whole text must be 1 to 16 hex digits, so the value always fits in 64 bits; "0035" gives 53,
// while "" and "12G" fail.
bool parseHex(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 16) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

// The bytes of a 32-bit word as /proc prints it: the word as the host holds
// it in memory, written as one hexadecimal number.
std::array<uint8_t, 4> wordBytes(uint32_t word) {
    // On a little-endian host the printed number is the word read back, so its bytes come out
    // reversed: "0100007F" becomes bytes 7F 00 00 01, which is 127.0.0.1.
    if constexpr (std::endian::native == std::endian::little) {
        return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    } else {
        return {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    }
}

// Builds the a<<24|b<<16|c<<8|d value from four bytes in network order.
uint32_t ipv4Of(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// "0100007F:0035" or the 32-digit IPv6 form → (IPv4 value, port).
std::optional<std::pair<uint32_t, uint16_t>> parseProcAddr(std::string_view s) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view addr = s.substr(0, colon), portText = s.substr(colon + 1);
    uint64_t port = 0;
    // The port is exactly four hex digits, so it always fits in 16 bits.
    if (portText.size() != 4 || !parseHex(portText, port)) return std::nullopt;
    uint8_t bytes[16] = {};
    if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
    // Each group of eight digits is one 32-bit word, laid into the bytes by the same host-order
    // rule: one word for IPv4, four for IPv6.
    for (size_t w = 0; w < addr.size() / 8; ++w) {
        uint64_t word = 0;
        if (!parseHex(addr.substr(w * 8, 8), word)) return std::nullopt;
        const auto b = wordBytes(uint32_t(word));
        std::copy(b.begin(), b.end(), bytes + w * 4);
    }
    if (addr.size() == 8) return std::pair{ipv4Of(bytes), uint16_t(port)};
    const bool zeroPrefix = std::all_of(bytes, bytes + 10, [](uint8_t b) { return b == 0; });
    // An IPv4-mapped address (::ffff:a.b.c.d) takes the IPv4 value of its last four bytes.
    if (zeroPrefix && bytes[10] == 0xff && bytes[11] == 0xff) {
        return std::pair{ipv4Of(bytes + 12), uint16_t(port)};
    }
    // The IPv6 any-address maps to 0, like 0.0.0.0. Any other IPv6 address has no IPv4 value, so
    // the line's row is dropped.
    if (std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; })) {
        return std::pair{0u, uint16_t(port)};
    }
    return std::nullopt;
}

std::optional<uint32_t> parseDottedIPv4(std::string_view s) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), octet);
        // The three-digit limit also rejects zero-padded octets such as "0001", even though their
        // value is within 255.
        if (ec != std::errc() || p == s.data() || octet > 255 || p - s.data() > 3) {
            return std::nullopt;
        }
        value = value << 8 | octet;
        s.remove_prefix(size_t(p - s.data()));
        if (i < 3) {
            if (!s.starts_with('.')) return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return value;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::pair<uint32_t, uint16_t>> parseAddrPort(std::string_view text) {
    // The port is split off at the last colon, so a bracketed host may contain colons of its own.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Ports above 65535 are rejected, so the later uint16_t cast loses nothing.
    if (ec != std::errc() || p != portText.data() + portText.size() || portText.empty() ||
        port > 65535) {
        return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        constexpr std::string_view kMapped = "::ffff:";
        if (host.size() <= kMapped.size() || lower(host.substr(0, kMapped.size())) != kMapped) {
            return std::nullopt;
        }
        host.remove_prefix(kMapped.size());
    }
    const auto ip = parseDottedIPv4(host);
    if (!ip) return std::nullopt;
    return std::pair{*ip, uint16_t(port)};
}

std::string appNameFromPath(std::string_view path) {
    std::string p(path);
    // Backslashes become slashes first, so a single rfind finds the last path component;
    // "C:\Apps\Tool.EXE" gives "tool.exe".
    std::ranges::replace(p, '\\', '/');
    const size_t slash = p.rfind('/');
    return lower(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::optional<OwnerRow> parseProcNetLine(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits the line on spaces and tabs and stops after ten fields, because the inode is the
    // tenth field.
    while (i < line.size() && fields.size() < 10) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Data lines begin with a slot number ending in ':'; the header's first field does not, so the
    // header is dropped here.
    if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
    const auto local = parseProcAddr(fields[1]);
    const auto remote = parseProcAddr(fields[2]);
    uint64_t inode = 0;
    const std::string_view inodeText = fields[9];
    const auto [p, ec] =
        std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
    // Inode 0 marks a socket that no descriptor holds, so that line gives no row.
    if (!local || !remote || ec != std::errc() || p != inodeText.data() + inodeText.size() ||
        inode == 0) {
        return std::nullopt;
    }
    return OwnerRow{.localIP = local->first,
                    .localPort = local->second,
                    .remoteIP = remote->first,
                    .remotePort = remote->second,
                    .owner = inode};
}

std::vector<OwnerRow> parseProcNet(std::string_view text) {
    std::vector<OwnerRow> rows;
    // Each line is parsed on its own and unparsable ones are skipped; a last line without a
    // newline still counts.
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (auto row = parseProcNetLine(line)) rows.push_back(*row);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return rows;
}

namespace {

// Little-endian 32-bit read, used for the row count and the process id.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint32_t addrAt(std::span<const uint8_t> b, size_t at) { return ipv4Of(b.data() + at); }
// A port field's first two bytes hold the port in network order, so bytes 00 50 give 80.
uint16_t portAt(std::span<const uint8_t> b, size_t at) {
    return uint16_t(uint16_t(b[at]) << 8 | b[at + 1]);
}

// Fields sets the row width after the 4-byte count: 6 words (24 bytes) for TCP, 3 words (12 bytes)
// for UDP.
template <size_t Fields, typename Row>
std::vector<OwnerRow> ownerRows(std::span<const uint8_t> buf, Row row) {
    std::vector<OwnerRow> rows;
    if (buf.size() < 4) return rows;
    const uint32_t count = le32(buf, 0);
    constexpr size_t kRow = Fields * 4;
    // Reading stops at the stated count or at the last whole row, whichever comes first. With a
    // count of 5 and a 60-byte TCP buffer, 2 rows end at byte 52 and a third would end at 76, so 2
    // rows are read.
    for (size_t i = 0; i < count && 4 + (i + 1) * kRow <= buf.size(); ++i) {
        rows.push_back(row(buf.subspan(4 + i * kRow, kRow)));
    }
    return rows;
}

}  // namespace

std::vector<OwnerRow> parseTcpOwnerTable(std::span<const uint8_t> buf) {
    return ownerRows<6>(buf, [](std::span<const uint8_t> r) {
        // Word 0 of a TCP row, the connection state, is skipped.
        return OwnerRow{.localIP = addrAt(r, 4),
                        .localPort = portAt(r, 8),
                        .remoteIP = addrAt(r, 12),
                        .remotePort = portAt(r, 16),
                        .owner = le32(r, 20)};
    });
}

std::vector<OwnerRow> parseUdpOwnerTable(std::span<const uint8_t> buf) {
    return ownerRows<3>(buf, [](std::span<const uint8_t> r) {
        // UDP rows have no remote end, so the remote address and port stay 0.
        return OwnerRow{.localIP = addrAt(r, 0), .localPort = portAt(r, 4), .owner = le32(r, 8)};
    });
}

std::optional<uint64_t> socketInodeOfLink(std::string_view link) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
    // The text between "socket:[" and the closing bracket must be all digits; empty brackets,
    // other link kinds and trailing characters give nullopt.
    const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    uint64_t inode = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return inode;
}

bool isExecutableAppName(AppNameRule rule, std::string_view name, bool fromExePath, bool hasPref) {
    if (name.empty()) return false;
    if (rule == AppNameRule::exeSuffix) {
        // The name must be longer than four characters: "Game.EXE" and "a.exe" pass, ".exe" alone
        // does not.
        return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".exe";
    }
    // This rule ignores the name's form and goes only by where the name came from, or by an
    // existing preference.
    return fromExePath || hasPref;
}

ProcNameCache::ProcNameCache(std::function<std::string(uint32_t)> lookup,
                             std::function<Time()> clock)
    : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

std::string ProcNameCache::get(uint32_t pid) {
    if (pid == 0) return {};
    {
        std::lock_guard lock(mu_);
        // An entry younger than kMaxAge is returned as it is, an empty path included; an older one
        // falls through to a new lookup.
        if (auto it = entries_.find(pid);
            it != entries_.end() && clock_() - it->second.second < kMaxAge) {
            return it->second.first;
        }
    }
    // Two callers that miss the same pid may both run the lookup; the later store wins.
    std::string path = lookup_(pid);
    std::lock_guard lock(mu_);
    // The entry is stamped after the lookup, so a slow lookup still gets the full kMaxAge.
    entries_[pid] = {path, clock_()};
    return path;
}

// names_ is declared after source_, so it is built after source_ is set, and its lambda reads
// source_ only when called.
ProcMap::ProcMap(std::unique_ptr<OwnerSource> source, std::function<Time()> clock)
    : clock_(clock),
      source_(std::move(source)),
      // Only ever called inside resolve, with mu_ held: source_ is not
      // shared with another task.
      names_([this](uint32_t pid) { return source_->exePath(pid); }, clock) {}

void ProcMap::refreshLocked(Time now) {
    // A table that cannot be read keeps its former rows.
    if (auto rows = source_->tcpTable()) tcp_ = std::move(*rows);
    if (auto rows = source_->udpTable()) udp_ = std::move(*rows);
    // at_ advances even when both reads fail, which restarts the age and floor timers.
    at_ = now;
}

std::optional<uint64_t> ProcMap::findLocked(bool tcp, uint32_t lip, uint16_t lport, uint32_t rip,
                                            uint16_t rport) const {
    // A TCP match needs both ends; an exact match is tried first.
    if (tcp) {
        for (const OwnerRow& r : tcp_) {
            if (r.localPort == lport && r.remotePort == rport && r.localIP == lip &&
                r.remoteIP == rip) {
                return r.owner;
            }
        }
        // The local address may have been rewritten on the way.
        for (const OwnerRow& r : tcp_) {
            // The first row with the same ports and remote address wins.
            if (r.localPort == lport && r.remotePort == rport && r.remoteIP == rip) return r.owner;
        }
        return std::nullopt;
    }
    for (const OwnerRow& r : udp_) {
        // UDP rows carry no remote end, so only the local side is matched.
        if (r.localPort == lport && r.localIP == lip) return r.owner;
    }
    // A socket bound to every address.
    for (const OwnerRow& r : udp_) {
        if (r.localPort == lport) return r.owner;
    }
    return std::nullopt;
}

ProcResolver::Owner ProcMap::resolve(const std::string& proto, const std::string& clientAddr,
                                     const std::string& remoteAddr) {
    if (proto != "TCP" && proto != "UDP") return {};
    const auto client = parseAddrPort(clientAddr);
    const auto remote = parseAddrPort(remoteAddr);
    // Both addresses must parse as IPv4 or IPv4-mapped text; anything else resolves to no owner.
    if (!client || !remote) return {};
    const bool tcp = proto == "TCP";

    std::lock_guard lock(mu_);
    const Time now = clock_();
    // Tables are read on the first call, when older than kTableMaxAge (3 s), or while the TCP list
    // is empty, for example after a failed or empty read.
    if (at_ == Time{} || now - at_ > kTableMaxAge || tcp_.empty()) refreshLocked(now);
    auto owner = findLocked(tcp, client->first, client->second, remote->first, remote->second);
    // On a miss, tables read 100 ms ago are not read again, while tables read 300 ms ago are read
    // once more and searched again.
    if (!owner && now - at_ >= kForcedReadFloor) {
        refreshLocked(now);
        owner = findLocked(tcp, client->first, client->second, remote->first, remote->second);
    }
    if (!owner) return {};
    // The source turns the owner into a process: directly as a process id on Windows, by an inode
    // scan on Linux.
    const auto pid = source_->pidOf(*owner);
    if (!pid) return {};
    std::string path = names_.get(*pid);
    // An empty path, cached like any other answer, gives no owner.
    if (path.empty()) return {};
    // Returns the lower-cased file name, then the full path; "/usr/bin/curl" gives "curl".
    return {appNameFromPath(path), std::move(path)};
}

std::shared_ptr<ProcResolver> makeSystemProcResolver() {
    // The ProcMap uses its default clock.
    return std::make_shared<ProcMap>(makeSystemOwnerSource());
}

}  // namespace veltrano
