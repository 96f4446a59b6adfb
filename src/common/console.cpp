/*
 * Writes single time-stamped lines to standard error. A function-local mutex keeps concurrent
 * callers from mixing their output.
 */
#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/timefmt.h"

namespace veltrano {

void consoleLine(std::string_view text) {
    static std::mutex mu;
    std::string line = formatLocal(Clock::now(), "%Y/%m/%d %H:%M:%S ");
    line.append(text);
    // The timestamp makes `line` non-empty; a newline is added only when the text does not end in
    // one.
    if (line.empty() || line.back() != '\n') line += '\n';
    // The line is built before the lock is taken, so the lock covers only the write and the flush.
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace veltrano
