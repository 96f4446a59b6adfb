// Console lines: standard error, local date and time in front.
#pragma once

#include <string_view>

namespace veltrano {

// Writes "2026/03/01 14:05:09 <text>" and a newline to standard error as one
// write, so lines from different tasks never interleave. Thread-safe.
void consoleLine(std::string_view text);

}  // namespace veltrano
