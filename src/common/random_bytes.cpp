/*
 * Turns count random bytes into 2 × count lowercase hex digits; a randomBytes error passes
 * through.
 */
#include "common/random_bytes.h"

namespace veltrano {

Result<std::string> randomHex(std::size_t count) {
    auto bytes = randomBytes(count);
    if (!bytes) return fail(bytes.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (const char c : *bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first: byte 0xA7 gives "a7".
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

}  // namespace veltrano
