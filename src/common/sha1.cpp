/*
 * Finishes a hash through Hasher into a 20-byte array; sha1() hashes one whole piece.
 */
#include "common/sha1.h"

namespace veltrano {

Sha1Digest Sha1::finish() {
    Sha1Digest out{};
    hash_.finish(out);
    return out;
}

Sha1Digest sha1(std::string_view data) {
    Sha1 s;
    s.update(data);
    return s.finish();
}

}  // namespace veltrano
