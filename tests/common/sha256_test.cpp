#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano {
namespace {

struct Vector {
    const char* name;
    std::string data;
    const char* digest;
};

// The published known answers, each with an edge of the 64-byte block and
// its length field: nothing, one short block, a message whose padding needs
// a second block, and many blocks.
std::vector<Vector> knownAnswers() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, KnownVectorsWholeAndFedInPieces) {
    // Pieces that end inside a block, on its edge and across it, and empty
    // ones in between (a body callback may hand over nothing).
    const size_t pieceSizes[] = {1, 3, 55, 63, 64, 65, 777, 1 << 20};
    for (const Vector& v : knownAnswers()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(sha256Hex(v.data), v.digest);
        for (size_t piece : pieceSizes) {
            SCOPED_TRACE(piece);
            Sha256 s;
            const std::string_view all(v.data);
            for (size_t at = 0; at < all.size(); at += piece) {
                s.update(all.substr(at, piece));
                s.update({});
            }
            EXPECT_EQ(s.hexDigest(), v.digest);
        }
    }
}

// Hashes in progress side by side (a race's two racers, a join beside a
// whole-file fetch) never share state.
TEST(Sha256, InterleavedHashesStayApart) {
    const auto vectors = knownAnswers();
    const Vector& abc = vectors[1];
    const Vector& longer = vectors[2];
    Sha256 a;
    Sha256 b;
    a.update(abc.data.substr(0, 1));
    b.update(longer.data.substr(0, 20));
    a.update(abc.data.substr(1));
    b.update(longer.data.substr(20));
    EXPECT_EQ(b.hexDigest(), longer.digest);
    EXPECT_EQ(a.hexDigest(), abc.digest);
}

}  // namespace
}  // namespace veltrano
