#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <new>

#include "common/hasher.h"

namespace veltrano {

// A provider per hash: opening one is small beside the piece (at least
// 16 KiB) or the file it hashes.
struct Hasher::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
        if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
    const wchar_t* name = kind == HashKind::sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&state_->alg, name, nullptr, 0))) {
        state_->alg = nullptr;
        throw std::bad_alloc();
    }
    // No object buffer of ours: CNG allocates and frees the hash's memory.
    if (!BCRYPT_SUCCESS(
            ::BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        state_->hash = nullptr;
        throw std::bad_alloc();
    }
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
    // CNG counts in ULONG, 32 bits even on 64-bit Windows.
    constexpr size_t kMaxPiece = std::numeric_limits<ULONG>::max();
    while (!data.empty()) {
        const size_t n = std::min(data.size(), kMaxPiece);
        auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, p, static_cast<ULONG>(n), 0))) {
            throw std::bad_alloc();
        }
        data.remove_prefix(n);
    }
}

void Hasher::finish(std::span<uint8_t> out) {
    // CNG refuses a buffer of the wrong size.
    if (!BCRYPT_SUCCESS(
            ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
        throw std::bad_alloc();
    }
}

}  // namespace veltrano
