// Files carried inside the program (the web UI page and the like).
#pragma once

#include <string_view>

namespace veltrano {

// The content of the carried file `name` (such as "ui.html", or
// "extension/manifest.json" for a file of that folder), or empty.
[[nodiscard]] std::string_view asset(std::string_view name);

}  // namespace veltrano
