/*
 * Computes SHA-256 over an OpenSSL digest context owned by State. The constructor sets the context
 * up, update feeds pieces and finish reads the 32 bytes. Any OpenSSL failure, or a digest of
 * another length, is thrown as std::bad_alloc.
 */
#include <openssl/evp.h>

#include <new>

#include "common/sha256.h"

namespace veltrano {

struct Sha256::State {
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    // An empty piece changes no hash, so OpenSSL is not called.
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n) != 1 || n != out.size()) {
        throw std::bad_alloc();
    }
    return out;
}

}  // namespace veltrano
