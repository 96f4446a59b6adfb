/*
 * Validates `s` as UTF-8 rune by rune and returns it unchanged, or returns empty at the first
 * undecodable sequence or NUL.
 */
#include "app/message_box.h"

#include "common/utf8.h"

namespace veltrano {

std::string messageBoxText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t rune = 0;
        const size_t len = decodeUtf8(s, i, rune);
        if (len == 0 || rune == 0) return {};
        i += len;
    }
    return std::string(s);
}

}  // namespace veltrano
