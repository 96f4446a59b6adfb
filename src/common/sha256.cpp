/*
 * Turns the finished SHA-256 digest into 64 lower-case hex digits.
 */
#include "common/sha256.h"

#include <array>
#include <cstdint>

namespace veltrano {

std::string Sha256::hexDigest() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<uint8_t, 32> digest{};
    hash_.finish(digest);
    std::string out;
    out.reserve(64);
    for (const uint8_t b : digest) {
        // High nibble first: byte 0xa7 gives 'a' (10), then '7'.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    Sha256 s;
    s.update(data);
    return s.hexDigest();
}

}  // namespace veltrano
