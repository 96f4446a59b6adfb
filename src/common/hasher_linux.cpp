/*
 * Backs Hasher with an OpenSSL digest context that State creates and its deleter frees when the
 * Hasher goes. The constructor picks SHA-1 or SHA-256 and starts the digest, update feeds it, and
 * finish writes the result. Every failure of the library surfaces as std::bad_alloc.
 */
#include <openssl/evp.h>

#include <new>

#include "common/hasher.h"

namespace veltrano {

struct Hasher::State {
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
    const EVP_MD* md = kind == HashKind::sha1 ? EVP_sha1() : EVP_sha256();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), md, nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
    // Empty pieces are skipped without calling the library.
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

void Hasher::finish(std::span<uint8_t> out) {
    unsigned int n = 0;
    // The output span must match the digest size exactly, 20 bytes for SHA-1 or 32 for SHA-256,
    // otherwise finish throws.
    if (static_cast<size_t>(EVP_MD_CTX_get_size(state_->ctx.get())) != out.size() ||
        EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n) != 1 || n != out.size()) {
        throw std::bad_alloc();
    }
}

}  // namespace veltrano
