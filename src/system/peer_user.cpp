/*
 * Text helpers for finding who owns the client's socket: IPv6 parsing in inet_ntop's forms, a
 * loopback test, and matching a connection against the text of /proc/net/tcp or tcp6.
 * procNetEndpoint renders an address and port the way those files do. findOwnerInProcNet compares
 * each line's local and remote columns with the rendered client and server ends and returns the
 * uid column of the first match. parseIPv6 serves both the loopback test and the rendering.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/format.h"
#include "common/ipv4.h"
#include "system/peer_user.h"

namespace veltrano {
namespace {

// The 16 bytes of an IPv6 address in inet_ntop's forms ("::" once, an IPv4
// tail allowed); nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    // Words before a "::" go into head and words after it go into tail. `into` points at whichever
    // one is being filled, and gap records that "::" was seen.
    std::vector<std::uint16_t> head, tail;
    bool gap = false;
    std::vector<std::uint16_t>* into = &head;
    if (text.starts_with("::")) {
        gap = true;
        into = &tail;
        text.remove_prefix(2);
    }
    std::optional<IPv4> v4;
    while (!text.empty()) {
        const auto colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            v4 = IPv4::parse(part);
            if (!v4) return std::nullopt;
            text = {};
            break;
        }
        std::uint16_t word = 0;
        // Each word is one to four hex digits, and from_chars must consume the whole part, so
        // "12g" and "" are refused.
        if (part.empty() || part.size() > 4) return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), word, 16);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        into->push_back(word);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        // A colon right after the separator forms "::", and a second "::" is refused. A trailing
        // single colon, which leaves text empty, is refused too.
        if (text.starts_with(':')) {
            if (gap) return std::nullopt;
            gap = true;
            into = &tail;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;
        }
    }
    // Without "::" the address must be exactly eight words; with it, at most eight, and the gap
    // stands for the zeros between. For "fe80::1", head is {0xfe80} and tail is {1}, so bytes 0-1
    // are fe 80 and the tail starts at byte 16-2=14.
    const size_t words = head.size() + tail.size() + (v4 ? 2 : 0);
    if (words > 8 || (!gap && words != 8)) return std::nullopt;
    size_t i = 0;
    for (const auto w : head) {
        out[i++] = static_cast<std::uint8_t>(w >> 8);
        out[i++] = static_cast<std::uint8_t>(w);
    }
    // The tail is right-aligned, ending just before the four IPv4 bytes when there are any. Bytes
    // between head and tail stay zero from out{}.
    i = 16 - 2 * tail.size() - (v4 ? 4 : 0);
    for (const auto w : tail) {
        out[i++] = static_cast<std::uint8_t>(w >> 8);
        out[i++] = static_cast<std::uint8_t>(w);
    }
    if (v4) v4->writeTo(std::span(out).subspan(12, 4));
    return out;
}

// Splits a line on runs of spaces and tabs and drops empty fields: "  1: a  b" gives {"1:", "a",
// "b"}.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return out;
}

}  // namespace

bool isLoopbackAddress(std::string_view addr) {
    if (const auto v4 = IPv4::parse(addr)) return (v4->value >> 24) == 127;
    const auto v6 = parseIPv6(addr);
    if (!v6) return false;
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    if (*v6 == kLoopback) return true;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The mapped form is ten zero bytes, then ff ff, then the IPv4 address; only the first IPv4
    // byte is checked against 127.
    return std::equal(std::begin(kMapped), std::end(kMapped), v6->begin()) && (*v6)[12] == 127;
}

std::optional<std::string> procNetEndpoint(std::string_view addr, int port, bool v6, bool little) {
    std::vector<std::uint8_t> bytes;
    if (v6) {
        const auto a = parseIPv6(addr);
        if (!a) return std::nullopt;
        bytes.assign(a->begin(), a->end());
    } else {
        const auto a = IPv4::parse(addr);
        if (!a) return std::nullopt;
        bytes.resize(4);
        a->writeTo(bytes);
    }
    std::string out;
    char hex[8];
    for (size_t w = 0; w < bytes.size(); w += 4) {
        for (int k = 0; k < 4; ++k) {
            const std::uint8_t b = bytes[w + static_cast<size_t>(little ? 3 - k : k)];
            std::snprintf(hex, sizeof hex, "%02X", b);
            out += hex;
        }
    }
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(port) & 0xffffu);
    return out + ":" + hex;
}

std::optional<std::uint32_t> findOwnerInProcNet(std::string_view text, const ConnectionEnds& ends,
                                                bool v6) {
    // Column 1 of the file is the socket's local end and column 2 its remote end. Uppercase and
    // lowercase hex are treated alike.
    constexpr bool little = std::endian::native == std::endian::little;
    // The client's socket: its local end is the request's remote end.
    const auto clientEnd = procNetEndpoint(ends.remoteAddr, ends.remotePort, v6, little);
    const auto serverEnd = procNetEndpoint(ends.localAddr, ends.localPort, v6, little);
    if (!clientEnd || !serverEnd) return std::nullopt;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const auto f = fields(line);
        // Lines with fewer than eight fields, such as an empty last line, are skipped; f[7] is the
        // uid column.
        if (f.size() < 8) continue;
        if (lowerAscii(f[1]) != lowerAscii(*clientEnd) ||
            lowerAscii(f[2]) != lowerAscii(*serverEnd))
            continue;
        std::uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        // A uid that does not parse keeps the loop going, so a later matching line can still
        // answer.
        if (ec == std::errc() && end == f[7].data() + f[7].size()) return uid;
    }
    return std::nullopt;
}

}  // namespace veltrano
