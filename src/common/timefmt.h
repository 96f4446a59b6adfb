// Time as the API, the state files and the logs write it.
#pragma once

#include <chrono>
#include <string>

namespace veltrano {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The unset time. It is written as "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime{};

// RFC 3339 in local time with the zone offset and up to nine fractional
// digits, trailing zeros dropped: 2026-03-01T14:05:09.5+01:00.
[[nodiscard]] std::string formatRFC3339Nano(Time t);

// RFC 3339 in local time without fractions: 2026-03-01T14:05:09+01:00.
[[nodiscard]] std::string formatRFC3339(Time t);

// Local time through a strftime pattern, such as "%H:%M:%S".
[[nodiscard]] std::string formatLocal(Time t, const char* pattern);

// Hours and minutes of the local day as minutes since midnight.
[[nodiscard]] int localMinuteOfDay(Time t);

}  // namespace veltrano
