// The browser extension as the program hands it out: its files, the ZIP of
// them and the install page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/browsers.h"
#include "common/error.h"

namespace veltrano {

// The browser's id of the extension: fixed by the public key in its
// manifest, so that the app can tell the extension's requests from a page's.
inline constexpr std::string_view kExtensionId = "dckkmpalinmknllbjiljmalbokpflmgn";

// The extension's files, as carried in the program ("extension/<name>"),
// in the order of the ZIP.
[[nodiscard]] const std::vector<std::string_view>& extensionFiles();

// A ZIP archive of the extension's files: each at the root under its own
// name, Deflate, a regular file of mode 0644, no folder entries. Built in
// memory; an error when libzip fails, with nothing half-written handed out.
[[nodiscard]] Result<std::string> extensionZip();

// The install page listing `browsers` (names and paths escaped for HTML).
[[nodiscard]] std::string extensionPage(const std::vector<Browser>& browsers);

// `text` with &, <, >, " and ' written as character references.
[[nodiscard]] std::string htmlEscape(std::string_view text);

}  // namespace veltrano
