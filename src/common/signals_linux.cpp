/*
 * Delivers SIGINT, SIGTERM and SIGHUP to one waiting thread instead of to asynchronous handlers.
 * The signals are blocked in the calling thread and inherited by later threads; a detached thread
 * takes them with sigwait.
 */
#include <signal.h>

#include <thread>

#include "common/signals.h"

namespace veltrano {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void onTerminationSignal(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] {
        const sigset_t set = terminationSignals();
        int sig = 0;
        // sigwait returns non-zero only on error, so it is retried until a signal arrives; the
        // callback then runs once.
        while (sigwait(&set, &sig) != 0) {
        }
        fn();
    }).detach();
}

}  // namespace veltrano
