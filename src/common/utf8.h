// UTF-8 decoding shared by the text writers.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrano {

// Decodes the sequence starting at s[i] into `rune` and returns its length;
// 0 for an invalid, overlong or truncated sequence or a surrogate.
[[nodiscard]] inline size_t decodeUtf8(std::string_view s, size_t i, char32_t& rune) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t len;
    if (c < 0x80) {
        rune = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        rune = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        rune = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        rune = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && rune < 0x800) || (len == 4 && (rune < 0x10000 || rune > 0x10FFFF)) ||
        (rune >= 0xD800 && rune <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace veltrano
