// A hash fed in pieces, over the platform's crypto library (OpenSSL on
// Linux, CNG on Windows): the one place that knows either. Sha1 and Sha256
// stand on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace veltrano {

enum class HashKind { sha1, sha256 };

// One hash in progress. Not thread-safe: one task feeds it. The library
// refusing to set up or feed a hash means it could not get memory, and is
// reported like any other allocation failure (std::bad_alloc).
class Hasher {
public:
    explicit Hasher(HashKind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view data);
    // Writes the digest into `out`, which has the kind's size (20 or 32
    // bytes). The object is spent afterwards.
    void finish(std::span<uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace veltrano
