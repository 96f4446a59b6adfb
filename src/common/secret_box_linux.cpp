/*
 * Seals secrets with AES-256-GCM under a key derived by HKDF-SHA256 from the machine id file.
 * protect draws a fresh random nonce, authenticates the prefix as associated data and stores the
 * prefix plus base64 of nonce, ciphertext and tag. unprotect checks the prefix, decodes strictly,
 * splits the same layout and releases the plain text only after the tag matches. Both use one key,
 * derived under a mutex on first use and cached for the object's life. Buffers that held the key,
 * the id or rejected output are wiped.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "common/secret_box.h"

namespace veltrano {
namespace {

// The version lives in the prefix: a later format gets a prefix of its own
// and old texts stay readable by their own code path.
constexpr std::string_view kPrefix = "veltrano-aesgcm1:";
// Key, nonce and tag sizes of AES-256-GCM as used here; the stored layout depends on them, so
// changing one makes existing texts unreadable.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Far above any passphrase; keeps every length inside OpenSSL's int.
constexpr size_t kMaxPlain = 1 << 20;

// Fixed domain separation: the same machine id never yields this key for
// any other purpose.
constexpr std::string_view kSalt = "veltrano secret box v1";
// kSalt and kInfo both enter the derivation, so changing either changes the key, and texts
// protected before can no longer be opened.
constexpr std::string_view kInfo = "veltrano hotspot passphrase key";

using Key = std::array<unsigned char, kKeyLen>;

// Deleters that let unique_ptr free OpenSSL contexts on every return path, early failures
// included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Four characters come out for every 3 bytes, and the last group is padded with '='. The +1 is
// room for the NUL the encoder writes, which the resize drops: 38 bytes give 4*13 = 52 characters.
std::string base64(const std::vector<unsigned char>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict: only the canonical encoding is accepted, so that no two texts
// decode to the same bytes and a change to any character is noticed.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
    // Empty input, a length that is not a multiple of 4, or a length beyond int are refused before
    // decoding.
    if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    // The decoder always counts 3 bytes per 4 characters, padding included, so trailing '=' signs
    // are subtracted below: "QQ==" yields 3 and is cut to 1.
    const int n = EVP_DecodeBlock(out.data(), bytes(text), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    size_t len = static_cast<size_t>(n);
    if (text.ends_with("==")) {
        len -= 2;
    } else if (text.ends_with('=')) {
        len -= 1;
    }
    out.resize(len);
    // Re-encoding and comparing refuses any text base64() would not write for the same bytes. For
    // example, "QR==" decodes to the same byte as "QQ==" but re-encodes to "QQ==".
    if (base64(out) != text) return std::nullopt;
    return out;
}

Error malformed() { return Error("the protected secret is malformed"); }

// Only machineKey touches shared state, under mu_, so protect and unprotect may run on several
// threads at once.
class MachineSecretBox final : public SecretBox {
public:
    explicit MachineSecretBox(std::filesystem::path idPath) : idPath_(std::move(idPath)) {}

    ~MachineSecretBox() override {
        if (key_) OPENSSL_cleanse(key_->data(), key_->size());
    }

    Result<std::string> protect(std::string_view plain) override {
        // The length limit comes first so that every later cast to int stays in range.
        if (plain.size() > kMaxPlain) return fail("the secret is too long to protect");
        auto key = machineKey();
        if (!key) return fail(key.error());

        // Layout is a 12-byte nonce, then ciphertext as long as the plain text, then a 16-byte
        // tag. 10 plain bytes give 38.
        std::vector<unsigned char> out(kNonceLen + plain.size() + kTagLen);
        unsigned char* nonce = out.data();
        unsigned char* body = out.data() + kNonceLen;
        // A fresh nonce on each call, because the key is the same for every call on this machine
        // and GCM must not reuse a nonce under one key.
        if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) {
            return fail("no random bytes for protecting a secret");
        }

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        // The update with a null output feeds the prefix as associated data: it is authenticated
        // but not encrypted, and unprotect must feed the same bytes.
        bool ok =
            ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kPrefix),
                              static_cast<int>(kPrefix.size())) == 1;
        size_t written = 0;
        // An empty secret skips the update; the output is then just nonce and tag.
        if (ok && !plain.empty()) {
            ok = EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain),
                                   static_cast<int>(plain.size())) == 1;
            written = static_cast<size_t>(len);
        }
        // GCM's final step writes no further bytes; the tag is read to sit right after the
        // ciphertext.
        ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + written, &len) == 1;
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                       body + plain.size()) == 1;
        if (!ok) {
            OPENSSL_cleanse(out.data(), out.size());
            return fail("the secret could not be encrypted");
        }
        // For example, 38 bytes become 52 characters after the 17-character prefix.
        return std::string(kPrefix) + base64(out);
    }

    Result<std::string> unprotect(std::string_view stored) override {
        // Prefix, decoding and the 28-byte minimum are checked before the key, so a malformed text
        // fails even without a machine id.
        if (!isProtected(stored)) return fail("the text is not a protected secret");
        auto data = unbase64(stored.substr(kPrefix.size()));
        if (!data || data->size() < kNonceLen + kTagLen) return fail(malformed());
        auto key = machineKey();
        if (!key) return fail(key.error());

        // Splits protect's layout: 38 decoded bytes leave a 10-byte body between nonce and tag.
        const size_t bodyLen = data->size() - kNonceLen - kTagLen;
        const unsigned char* nonce = data->data();
        const unsigned char* body = data->data() + kNonceLen;
        unsigned char* tag = data->data() + kNonceLen + bodyLen;
        std::string plain(bodyLen, '\0');
        auto* out = reinterpret_cast<unsigned char*>(plain.data());

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        bool ok =
            ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kPrefix),
                              static_cast<int>(kPrefix.size())) == 1;
        size_t written = 0;
        if (ok && bodyLen > 0) {
            ok = EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodyLen)) == 1;
            written = static_cast<size_t>(len);
        }
        // The expected tag must be set before the final step, which compares against it.
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1;
        // Only a matching tag makes the final step succeed; until then the
        // output is unauthenticated and must not leave this function.
        unsigned char scratch[16];
        // With an empty body the final step gets scratch instead of a pointer into the empty
        // plain.
        ok = ok && EVP_DecryptFinal_ex(ctx.get(), bodyLen > 0 ? out + written : scratch, &len) == 1;
        if (!ok) {
            // Decrypted but unauthenticated bytes are wiped before the failure is returned.
            OPENSSL_cleanse(plain.data(), plain.size());
            return fail(
                "the protected secret could not be opened: it was protected on another machine "
                "or has been altered");
        }
        return plain;
    }

    bool isProtected(std::string_view stored) const override { return stored.starts_with(kPrefix); }

private:
    // Derived on first use and kept; a failure is not kept, so a machine id
    // that appears later (first boot) is picked up.
    // Once set the key never changes, so the pointer stays valid and may be
    // read after the lock is released.
    Result<const Key*> machineKey() {
        std::lock_guard lock(mu_);
        // A cached key is returned without rereading the file, so later changes to the id file do
        // not affect this object.
        if (key_) return &*key_;
        const std::string noId =
            "no machine id at " + idPath_.string() + ": cannot protect secrets";
        auto content = readFile(idPath_);
        if (!content) return fail(noId);
        // Surrounding whitespace, such as the file's final newline, is trimmed, so the key depends
        // on the id alone.
        const std::string_view id = trimSpace(*content);
        if (id.empty()) return fail(noId);

        Key key{};
        // The KDF handle is released once the context exists, since the context holds its own
        // reference.
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf)
                                                                     : nullptr);
        EVP_KDF_free(kdf);
        // HKDF with SHA-256 takes the id as input key, kSalt as salt and kInfo as info. The
        // const_casts only satisfy the parameter API, which reads these buffers.
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(id.data()),
                                              id.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()),
                                              kSalt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()),
                                              kInfo.size()),
            OSSL_PARAM_construct_end(),
        };
        const bool ok =
            kctx != nullptr && EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) == 1;
        // The id text is wiped whether or not derivation succeeded.
        OPENSSL_cleanse(content->data(), content->size());
        if (!ok) return fail("the key for protecting secrets could not be derived");
        // Only a success is cached; the local copy is wiped once key_ holds it.
        key_ = key;
        OPENSSL_cleanse(key.data(), key.size());
        return &*key_;
    }

    const std::filesystem::path idPath_;
    std::mutex mu_;
    std::optional<Key> key_;  // guarded by mu_
};

}  // namespace

// Nothing is read here; the id file is first read by protect or unprotect.
std::unique_ptr<SecretBox> makeMachineSecretBox(const std::filesystem::path& machineIdPath) {
    return std::make_unique<MachineSecretBox>(machineIdPath);
}

}  // namespace veltrano
