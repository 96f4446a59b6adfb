/*
 * Formats system_clock times in local time through toLocalTime: RFC 3339 with the zone offset,
 * with or without trimmed nanoseconds, through a strftime pattern, or as minutes since local
 * midnight.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <cstdlib>

#include "common/sys.h"

namespace veltrano {
namespace {

// Takes the zone offset in seconds and writes Z or ±hh:mm; for example, -19800 gives -05:30.
std::string zone(long offset) {
    if (offset == 0) return "Z";
    char buf[48];
    const long a = std::labs(offset);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a / 60) % 60);
    return buf;
}

std::string rfc3339(Time t, bool withFraction) {
    if (t == kZeroTime) return "0001-01-01T00:00:00Z";
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Times before the epoch leave a negative remainder. For example, -1.5 s is ns -1500000000,
    // giving secs -1 and frac -500000000, which moves to secs -2 and frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const LocalTime lt = toLocalTime(secs);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
    std::string out = buf;
    if (withFraction && frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%09ld", frac);
        std::string f = digits;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + zone(lt.utcOffsetSeconds);
}

}  // namespace

std::string formatRFC3339Nano(Time t) { return rfc3339(t, true); }

std::string formatRFC3339(Time t) { return rfc3339(t, false); }

std::string formatLocal(Time t, const char* pattern) {
    const LocalTime lt = toLocalTime(Clock::to_time_t(t));
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, pattern, &lt.tm);
    return std::string(buf, n);
}

int localMinuteOfDay(Time t) {
    const LocalTime lt = toLocalTime(Clock::to_time_t(t));
    return lt.tm.tm_hour * 60 + lt.tm.tm_min;
}

}  // namespace veltrano
