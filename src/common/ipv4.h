// An IPv4 address as a value: compared and hashed as a number, read and
// shown only in the canonical dotted form.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrano {

// In host byte order.
struct IPv4 {
    uint32_t value = 0;
    auto operator<=>(const IPv4&) const = default;
    // The first four bytes, in network order.
    [[nodiscard]] static IPv4 fromBytes(std::span<const uint8_t> four);
    // Four decimal parts of 0..255 without sign or leading zeros; nullopt for
    // anything else (so nothing that a tool could read as an option).
    [[nodiscard]] static std::optional<IPv4> parse(std::string_view text);
    [[nodiscard]] std::string text() const;
    void writeTo(std::span<uint8_t> four) const;
};

// "a.b.c.d/len", len 0..32; the address as written (host bits kept).
struct IPv4Prefix {
    IPv4 address;
    int length = 32;
    [[nodiscard]] static std::optional<IPv4Prefix> parse(std::string_view text);
};

}  // namespace veltrano
