// SHA-1, fed in pieces: the identity of a torrent and the check of each of
// its pieces.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/hasher.h"

namespace veltrano {

using Sha1Digest = std::array<uint8_t, 20>;

// One hash in progress, with Hasher's rules (one task, std::bad_alloc).
class Sha1 {
public:
    void update(std::string_view data) { hash_.update(data); }
    // The 20 bytes of the digest. The object is spent afterwards.
    [[nodiscard]] Sha1Digest finish();

private:
    Hasher hash_{HashKind::sha1};
};

[[nodiscard]] Sha1Digest sha1(std::string_view data);

}  // namespace veltrano
