// Text conversion at the Windows API boundary: the program works in UTF-8,
// the wide ("W") functions take UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace veltrano {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
[[nodiscard]] std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view s);

// The one place where a Windows error code becomes an Error: "<what>: <the
// system's text>", carrying the portable errno value where one matches
// (ENOENT for a missing file or folder, EACCES, EEXIST, EADDRINUSE) and the
// Windows code otherwise.
[[nodiscard]] Error windowsError(std::string_view what, unsigned long code);

}  // namespace veltrano
