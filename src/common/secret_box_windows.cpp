/*
 * Protects secrets with the Windows data-protection API in machine scope and stores them as a
 * prefix plus base64. protect seals the bytes and encodes the blob. unprotect checks the prefix,
 * decodes, and hands the blob back to the API, which fails on a blob from another machine or one
 * that was altered. The machine-id path is not used.
 */
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include "common/secret_box.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// Set apart from the Linux form, so a file carried between the two is
// recognised as protected and refused rather than taken as a plain value.
constexpr std::string_view kPrefix = "veltrano-dpapi1:";

// Called twice: first with no buffer, to learn the size including the terminating NUL; then to
// write, after which chars holds the length without it, so the resize drops the NUL.
std::string toBase64(const BYTE* data, DWORD size) {
    DWORD chars = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    ::CryptBinaryToStringA(data, size, flags, nullptr, &chars);
    std::string out(chars, '\0');
    ::CryptBinaryToStringA(data, size, flags, out.data(), &chars);
    out.resize(chars);
    return out;
}

// The same two-step pattern: the first call reports the decoded size, the second fills out. The
// result is false when either step rejects the text.
bool fromBase64(std::string_view text, std::string& out) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                nullptr, &size, nullptr, nullptr)) {
        return false;
    }
    out.assign(size, '\0');
    return ::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                  reinterpret_cast<BYTE*>(out.data()), &size, nullptr,
                                  nullptr) != 0;
}

// The data-protection API in machine scope: the service and the desktop
// instance, whichever account they run under, both read it.
class DpapiSecretBox final : public SecretBox {
public:
    // CRYPTPROTECT_LOCAL_MACHINE lets any account on this machine open the blob;
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than prompt.
    Result<std::string> protect(std::string_view plain) override {
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return fail(windowsError("could not protect the secret", ::GetLastError()));
        }
        // The API allocates out.pbData, which is released with LocalFree once encoded.
        std::string text = std::string(kPrefix) + toBase64(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return text;
    }

    Result<std::string> unprotect(std::string_view stored) override {
        if (!isProtected(stored)) return fail("the stored secret is not in protected form");
        std::string sealed;
        if (!fromBase64(stored.substr(kPrefix.size()), sealed)) {
            return fail("the stored secret is damaged");
        }
        DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(sealed.data())};
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return fail(windowsError(
                "the stored secret could not be opened (protected on another machine, or altered)",
                ::GetLastError()));
        }
        // The plain bytes are copied out first; the API's buffer is then zeroed before it is
        // freed.
        std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
        ::SecureZeroMemory(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return plain;
    }

    bool isProtected(std::string_view stored) const override { return stored.starts_with(kPrefix); }
};

}  // namespace

// The data-protection API binds secrets to the machine itself, so no id file is needed.
std::unique_ptr<SecretBox> makeMachineSecretBox(const std::filesystem::path&) {
    return std::make_unique<DpapiSecretBox>();
}

}  // namespace veltrano
