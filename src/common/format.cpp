/*
 * Builds the notations of user-facing text: quoted strings, lists, durations, byte counts and
 * small ASCII helpers. quote walks the text rune by rune through decodeUtf8, escaping whatever
 * would hide or break the text and copying the rest byte for byte. formatDuration uses fraction to
 * split the digits below its unit from the whole part.
 */
#include "common/format.h"

#include <cstdio>

#include "common/utf8.h"

namespace veltrano {
namespace {

// Runes that print nothing visible and would hide what a text really holds.
bool invisible(char32_t r) {
    // Covers the C1 controls, the soft hyphen, zero-width and direction marks, line and paragraph
    // separators, embedding and override controls, the invisible operators, the byte-order mark
    // and the interlinear annotation marks.
    return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
           (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
           (r >= 0xFFF9 && r <= 0xFFFB);
}

// Go-style fractional part: v has `prec` decimal digits of fraction; trailing
// zeros (and a bare dot) are dropped.
std::string fraction(uint64_t v, int prec, uint64_t& rest) {
    std::string digits;
    bool print = false;
    // Digits are taken from the right, and zeros are dropped until the first non-zero one. For v =
    // 1500 and prec 3 this gives ".5" with rest 1, that is 1.5µs. For v = 2000 every digit is
    // zero, so the result is empty with rest 2.
    for (int i = 0; i < prec; ++i) {
        const unsigned digit = static_cast<unsigned>(v % 10);
        print = print || digit != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    rest = v;
    return print ? "." + digits : "";
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        char32_t r = 0;
        // A length of 0 is taken as a byte that starts no valid rune. That single byte is shown as
        // \x and two hex digits, and the scan resumes after it.
        const size_t len = decodeUtf8(s, i, r);
        if (len == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // Other controls below space, and DEL, become \x with two hex digits: 0x01 becomes
                // \x01.
                if (r < 0x20 || r == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
                    out += buf;
                } else if (invisible(r)) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
                    out += buf;
                } else {
                    // Any other rune keeps its original bytes, multi-byte sequences included.
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    return out + "\"";
}

std::string formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out + "]";
}

std::string formatDuration(std::chrono::nanoseconds d) {
    const int64_t ns = d.count();
    // Zero gets its own form, because the sub-second branch would print it as 0ns.
    if (ns == 0) return "0s";
    const bool neg = ns < 0;
    // The magnitude is computed in unsigned arithmetic, so the smallest int64 value, whose
    // negation does not fit, still converts.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    std::string out;
    uint64_t rest = 0;
    if (u < 1'000'000'000) {
        // Below a second: the largest unit that keeps a whole part.
        int prec;
        const char* unit;
        // For 350,000,000 ns the unit is ms with prec 6: fraction returns "" and rest 350, giving
        // "350ms".
        if (u < 1'000) {
            prec = 0;
            unit = "ns";
        } else if (u < 1'000'000) {
            prec = 3;
            unit = "µs";
        } else {
            prec = 6;
            unit = "ms";
        }
        out = fraction(u, prec, rest);
        out = std::to_string(rest) + out + unit;
    } else {
        // For 90.5 s fraction gives ".5s" with rest 90, which splits into 30 s and 1 min:
        // "1m30.5s". For 3605 s the result is "1h0m5s", since minutes are printed whenever hours
        // follow.
        out = fraction(u, 9, rest) + "s";
        u = rest;
        out = std::to_string(u % 60) + out;
        u /= 60;
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string formatBytes(uint64_t n) {
    char buf[32];
    // Below 1024 the exact count is shown. Larger values get one decimal for KB and MB and two for
    // GB: 1536 gives "1.5 KB".
    if (n < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    } else if (n < 1024ull * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024);
    } else if (n < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024.0 * 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / (1024.0 * 1024 * 1024));
    }
    return buf;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only the 26 ASCII capitals change. Bytes of UTF-8 sequences lie above 0x7F and pass
        // untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    // Empty or all-blank input gives an empty view. Any other result points into s and is valid
    // only while that text lives.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
}

}  // namespace veltrano
