#pragma once

#include <string_view>

namespace veltrano {

// The version users see in every text, the UI and the API.
inline constexpr std::string_view kVersion = "v39";

}  // namespace veltrano
