// Who made an API request, as far as the operating system can tell: the
// user and primary group that files a job creates for that request belong
// to. A request whose caller is unknown acts as the program itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace veltrano {

struct Caller {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The caller's supplementary groups, for the folder checks a file
    // system makes; empty when not known.
    std::vector<std::uint32_t> groups;

    friend bool operator==(const Caller&, const Caller&) = default;
};

// The identity a job acts as: nullopt is the program's own.
using ActingAs = std::optional<Caller>;

}  // namespace veltrano
