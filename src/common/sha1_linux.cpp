/*
 * Computes SHA-1 over an OpenSSL digest context owned by State. The constructor sets the context
 * up, update feeds pieces and finish reads the 20 bytes. Every OpenSSL failure is thrown as
 * std::bad_alloc.
 */
#include <openssl/evp.h>

#include <new>

#include "common/sha1.h"

namespace veltrano {

struct Sha1::State {
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha1(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha1::~Sha1() = default;

void Sha1::update(std::string_view data) {
    // An empty piece changes no hash, so OpenSSL is not called.
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

Sha1Digest Sha1::finish() {
    Sha1Digest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n) != 1 || n != out.size()) {
        throw std::bad_alloc();
    }
    return out;
}

}  // namespace veltrano
