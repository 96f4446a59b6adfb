/*
 * Tests the time formatters under fixed POSIX TZ rules that InZone sets and later undoes. The
 * checks cover RFC 3339 with the local offset and a trimmed fraction, strftime-style local text,
 * the minute of the day, and the zero time.
 */
#include "common/timefmt.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Runs a test in a fixed time zone given as a POSIX rule (no zone database
// needed) and restores the previous one.
class InZone {
public:
    explicit InZone(const char* tz) {
        // old_ stays empty when TZ was unset, and the destructor hands that back as it is.
        if (const char* old = std::getenv("TZ")) old_ = old;
        testing::setTimeZone(tz);
    }
    ~InZone() { testing::setTimeZone(old_); }

private:
    std::optional<std::string> old_;
};

// 2026-03-01T13:05:09Z
const Time kInstant = Clock::from_time_t(1772370309);

TEST(TimeFormat, RFC3339LocalWithOffsetAndTrimmedFraction) {
    // POSIX offsets count west as positive, so "-1" means UTC+1 and 13:05:09Z reads
    // 14:05:09+01:00.
    InZone zone("XYZ-1");  // one hour east of UTC
    // Trailing zeros of the fraction are dropped: 120ms gives ".12", a zero fraction gives no dot,
    // and 1ns keeps all nine digits.
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0ns, "2026-03-01T14:05:09+01:00"},
        {500ms, "2026-03-01T14:05:09.5+01:00"},
        {123456789ns, "2026-03-01T14:05:09.123456789+01:00"},
        {120ms, "2026-03-01T14:05:09.12+01:00"},
        {1ns, "2026-03-01T14:05:09.000000001+01:00"},
    };
    for (const auto& [frac, want] : cases) {
        EXPECT_EQ(formatRFC3339Nano(kInstant + std::chrono::duration_cast<Clock::duration>(frac)),
                  want);
    }
    // The fraction is cut, not rounded: +500ms still shows :09.
    EXPECT_EQ(formatRFC3339(kInstant + 500ms), "2026-03-01T14:05:09+01:00");
}

TEST(TimeFormat, OffsetsWestAndUTC) {
    {
        InZone zone("ABC+5:30");
        // Five and a half hours west: 13:05 minus 5:30 is 07:35.
        EXPECT_EQ(formatRFC3339(kInstant), "2026-03-01T07:35:09-05:30");
    }
    {
        InZone zone("UTC0");
        // A zero offset is written as Z, not +00:00.
        EXPECT_EQ(formatRFC3339(kInstant), "2026-03-01T13:05:09Z");
        EXPECT_EQ(formatLocal(kInstant, "%Y-%m-%d %H:%M"), "2026-03-01 13:05");
        // 13 × 60 + 5 = 785.
        EXPECT_EQ(localMinuteOfDay(kInstant), 13 * 60 + 5);
    }
}

TEST(TimeFormat, ZeroTimeIsYearOne) {
    // No InZone is set here, yet the zero time is expected with Z and no fraction.
    EXPECT_EQ(formatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace veltrano
