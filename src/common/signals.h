// Orderly ends on the system's termination requests.
#pragma once

#include <functional>

namespace veltrano {

// Blocks the termination signals (SIGINT, SIGTERM, SIGHUP) in the calling
// thread and every thread it starts afterwards, and ignores SIGPIPE. Call it
// first thing in main, before any thread exists.
void blockTerminationSignals();

// Starts a thread that waits for a termination signal and then calls `fn`
// once. Requires blockTerminationSignals() earlier.
void onTerminationSignal(std::function<void()> fn);

}  // namespace veltrano
