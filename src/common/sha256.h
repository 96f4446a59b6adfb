// SHA-256, fed in pieces, so that a file is hashed in the same pass that
// writes it. The hashing itself is the platform's crypto library (OpenSSL
// on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrano {

// One hash in progress. Not thread-safe: one task feeds it. The library
// refusing to set up or feed a hash means it could not get memory, and is
// reported like any other allocation failure (std::bad_alloc).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // 64 lower-case hex digits. The object is spent afterwards.
    [[nodiscard]] std::string hexDigest();

private:
    struct State;
    [[nodiscard]] std::array<uint8_t, 32> finish();
    std::unique_ptr<State> state_;
};

[[nodiscard]] std::string sha256Hex(std::string_view data);

}  // namespace veltrano
