/*
 * Sets or clears TZ, then tzset makes the C library use the new zone.
 */
#include <cstdlib>
#include <ctime>

#include "support/env.h"

namespace veltrano::testing {

void setTimeZone(const std::optional<std::string>& tz) {
    if (tz) {
        ::setenv("TZ", tz->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace veltrano::testing
