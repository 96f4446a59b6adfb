// SHA-1, fed in pieces: the identity of a torrent and the check of each of
// its pieces. The hashing itself is the platform's crypto library (OpenSSL
// on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace veltrano {

using Sha1Digest = std::array<uint8_t, 20>;

// One hash in progress. Not thread-safe: one task feeds it. The library
// refusing to set up or feed a hash means it could not get memory, and is
// reported like any other allocation failure (std::bad_alloc).
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::string_view data);
    // The 20 bytes of the digest. The object is spent afterwards.
    [[nodiscard]] Sha1Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

[[nodiscard]] Sha1Digest sha1(std::string_view data);

}  // namespace veltrano
