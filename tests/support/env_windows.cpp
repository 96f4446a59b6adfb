/*
 * Sets TZ in the C runtime's environment, then _tzset makes it read again.
 */
#include <cstdlib>
#include <ctime>

#include "support/env.h"

namespace veltrano::testing {

void setTimeZone(const std::optional<std::string>& tz) {
    ::_putenv_s("TZ", tz ? tz->c_str() : "");
    ::_tzset();
}

}  // namespace veltrano::testing
