/*
 * Checks one-shot sha1 and the incremental Sha1 against known digests, both whole and fed in 1,
 * 63, 65 and 16384-byte pieces.
 */
#include "common/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano {
namespace {

std::string hex(const Sha1Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : d) {
        // The high nibble is written first, so byte 0xa9 becomes "a9".
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

// The published known answers, whole and fed in pieces that cut across the
// 64-byte blocks (a piece arrives as 16 KiB blocks).
TEST(Sha1, KnownVectorsWholeAndFedInPieces) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [data, digest] : vectors) {
        SCOPED_TRACE(data.substr(0, 10));
        EXPECT_EQ(hex(sha1(data)), digest);
        for (const size_t piece : {size_t{1}, size_t{63}, size_t{65}, size_t{16384}}) {
            Sha1 s;
            for (size_t at = 0; at < data.size(); at += piece) {
                // substr clips the last piece at the end of the data. For example, "abc" in
                // 63-byte pieces is a single 3-byte update.
                s.update(std::string_view(data).substr(at, piece));
                // An empty update must leave the running state unchanged.
                s.update({});
            }
            EXPECT_EQ(hex(s.finish()), digest);
        }
    }
}

}  // namespace
}  // namespace veltrano
