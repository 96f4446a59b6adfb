// SHA-256, fed in pieces, so that a file is hashed in the same pass that
// writes it.
#pragma once

#include <string>
#include <string_view>

#include "common/hasher.h"

namespace veltrano {

// One hash in progress, with Hasher's rules (one task, std::bad_alloc).
class Sha256 {
public:
    void update(std::string_view data) { hash_.update(data); }
    // 64 lower-case hex digits. The object is spent afterwards.
    [[nodiscard]] std::string hexDigest();

private:
    Hasher hash_{HashKind::sha256};
};

[[nodiscard]] std::string sha256Hex(std::string_view data);

}  // namespace veltrano
