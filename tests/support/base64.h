// Standard base64 with padding, as a browser's btoa gives it: how tests
// hand a .torrent file to the program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano::testing {

inline std::string base64(std::string_view in) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? uint8_t(in[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kChars[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

}  // namespace veltrano::testing
