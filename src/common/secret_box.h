// Protection of a user's secrets at rest (the hotspot passphrase), bound to
// this machine so that every instance of the program on it can read them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veltrano {

class SecretBox {
public:
    virtual ~SecretBox() = default;

    // The protected form of `plain` as printable text, marked by a prefix of
    // its own so that it can be told apart from a plain value.
    [[nodiscard]] virtual Result<std::string> protect(std::string_view plain) = 0;

    // The plain value of a protected text. Fails (never returns garbage) on
    // a text protected on another machine or altered in any byte. The error
    // never contains the secret.
    [[nodiscard]] virtual Result<std::string> unprotect(std::string_view stored) = 0;

    // Whether `stored` carries this box's protected-form prefix.
    [[nodiscard]] virtual bool isProtected(std::string_view stored) const = 0;
};

// The platform's machine-bound box. On Linux: AES-256-GCM under a key derived
// from the machine id file (normally /etc/machine-id). The file is read on
// first use; while it is missing or empty, protect and unprotect fail with
// "no machine id at PATH: cannot protect secrets". Thread-safe.
[[nodiscard]] std::unique_ptr<SecretBox> makeMachineSecretBox(
    const std::filesystem::path& machineIdPath = "/etc/machine-id");

}  // namespace veltrano
