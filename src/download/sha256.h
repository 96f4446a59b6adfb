// SHA-256, fed in pieces, so that a file is hashed in the same pass that
// writes it. Portable: the downloader needs no crypto library of the OS.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano {

class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // 64 lower-case hex digits. The object is spent afterwards.
    [[nodiscard]] std::string hexDigest();

private:
    void block(const uint8_t* p);
    std::array<uint32_t, 8> h_{};
    std::array<uint8_t, 64> buf_{};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

[[nodiscard]] std::string sha256Hex(std::string_view data);

}  // namespace veltrano
