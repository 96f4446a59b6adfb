// Unpredictable bytes from the operating system's generator, for secrets
// such as the API's start-up token.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace veltrano {

// `count` bytes from the system's cryptographic generator. Fails only when
// the generator cannot be read; never returns weaker bytes instead.
// Thread-safe.
[[nodiscard]] Result<std::string> randomBytes(std::size_t count);

// `count` random bytes as lower-case hexadecimal (twice as many characters).
[[nodiscard]] Result<std::string> randomHex(std::size_t count);

}  // namespace veltrano
