// The process environment, for tests that need another time zone.
#pragma once

#include <optional>
#include <string>

namespace veltrano::testing {

// Sets TZ (a POSIX rule such as "XYZ-1", or nullopt for the system's zone)
// and makes the C library read it again.
void setTimeZone(const std::optional<std::string>& tz);

}  // namespace veltrano::testing
