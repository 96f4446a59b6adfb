// Network links: their kinds and default priorities.
#pragma once

#include <string>
#include <string_view>

namespace veltrano {

// "Wi-Fi", "USB tether", "Cellular/WWAN", "Ethernet" or "Other", from an
// interface's name and description.
[[nodiscard]] std::string guessKind(std::string_view name, std::string_view description);

// The default priority of a kind: Wi-Fi 1, Ethernet 2, USB tether 3,
// Cellular/WWAN 4, anything else 5.
[[nodiscard]] int kindPriority(std::string_view kind);

}  // namespace veltrano
