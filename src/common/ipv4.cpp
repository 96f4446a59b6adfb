/*
 * Converts IPv4 addresses between a 32-bit value, four network-order bytes and strict dotted text,
 * and reads prefixes written as address/length.
 */
#include "common/ipv4.h"

#include <charconv>

#include <fmt/format.h>

namespace veltrano {

// Big-endian: {192, 168, 1, 2} gives 0xC0A80102.
IPv4 IPv4::fromBytes(std::span<const uint8_t> four) {
    return IPv4{uint32_t{four[0]} << 24 | uint32_t{four[1]} << 16 | uint32_t{four[2]} << 8 |
                four[3]};
}

std::optional<IPv4> IPv4::parse(std::string_view text) {
    uint32_t value = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        unsigned octet = 0;
        const char* start = p;
        auto [next, ec] = std::from_chars(p, end, octet);
        if (ec != std::errc{} || octet > 255 || next - start > 3 ||
            (next - start > 1 && *start == '0')) {
            return std::nullopt;
        }
        value = value << 8 | octet;
        p = next;
    }
    if (p != end) return std::nullopt;
    return IPv4{value};
}

std::optional<IPv4Prefix> IPv4Prefix::parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = IPv4::parse(text.substr(0, slash));
    const std::string_view len = text.substr(slash + 1);
    int length = -1;
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), length);
    if (!address || len.empty() || ec != std::errc{} || end != len.data() + len.size() ||
        length < 0 || length > 32) {
        return std::nullopt;
    }
    return IPv4Prefix{*address, length};
}

std::string IPv4::text() const {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                       value & 0xFF);
}

void IPv4::writeTo(std::span<uint8_t> four) const {
    four[0] = static_cast<uint8_t>(value >> 24);
    four[1] = static_cast<uint8_t>(value >> 16);
    four[2] = static_cast<uint8_t>(value >> 8);
    four[3] = static_cast<uint8_t>(value);
}

}  // namespace veltrano
