/*
 * Creates throwaway network namespaces with the ip tool and runs test code on a thread that has
 * joined one. The constructor adds the namespace and brings its loopback up, the destructor
 * deletes it, and runInside moves a fresh thread in with setns while the caller waits.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/netns.h"

namespace veltrano::testing {
namespace {

// Output is discarded; the result is system()'s status, zero on success.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

std::optional<std::string> NetNamespace::unavailableReason() {
    if (::geteuid() != 0) return "needs root to create a network namespace";
    if (sh("command -v ip") != 0) return "needs the ip tool (iproute2)";
    // Tried once per process: a throwaway namespace is made and deleted, and the answer is cached.
    static const std::optional<std::string> probe = []() -> std::optional<std::string> {
        NetNamespace ns;
        if (!ns.ok()) return "network namespaces cannot be created here";
        return std::nullopt;
    }();
    return probe;
}

NetNamespace::NetNamespace() {
    static std::atomic<int> counter{0};
    // The pid and the counter keep names apart between test processes and between namespaces of
    // one process.
    name_ = "vtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
}

NetNamespace::~NetNamespace() { sh("ip netns delete " + name_); }

void NetNamespace::runInside(void (*call)(void*), void* arg) const {
    std::exception_ptr failure;
    // setns moves only the calling thread, so a separate thread enters the namespace and the
    // caller's thread stays where it was; any exception is carried back and rethrown after join.
    std::thread worker([&] {
        try {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                throw std::runtime_error("setns " + name_);
            ::close(fd);
            call(arg);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

std::string mustRun(const std::vector<std::string>& argv) {
    Command c{argv[0], {argv.begin() + 1, argv.end()}, std::chrono::seconds(20)};
    auto out = makeSystemCommandRunner()->run(c);
    // EXPECT rather than ASSERT records the failure and still returns, with empty output.
    EXPECT_TRUE(out && out->exitCode == 0) << argv[0] << " " << ::testing::PrintToString(c.args)
                                           << ": " << (out ? out->output : out.error().message());
    return out ? out->output : "";
}

}  // namespace veltrano::testing
