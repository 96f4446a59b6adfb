// The message notations used in every user-facing text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// "%q": the text in double quotes with quotes, backslashes, control
// characters and invalid UTF-8 escaped (\n, \t, \x01, \u00ad, ...).
[[nodiscard]] std::string quote(std::string_view s);

// "%v" of a list: the items in square brackets separated by spaces.
[[nodiscard]] std::string formatList(const std::vector<std::string>& items);

// A duration as 10s, 1m30s, 1h0m5s, 350ms, 1.5µs or 0s.
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);

// A byte count as 1023 B, 1.5 KB, 12.0 MB or 1.00 GB (binary units).
[[nodiscard]] std::string formatBytes(uint64_t n);

// White space removed from both ends.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// ASCII letters in lower case, every other byte as it is (header names,
// tokens, hex digits: never text for people).
[[nodiscard]] std::string lowerAscii(std::string_view s);

}  // namespace veltrano
