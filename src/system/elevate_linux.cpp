/*
 * Runs this program's `exe` through pkexec for one action and turns the outcome into a message or
 * an error. Old result and progress files are removed first, so that what readElevatedResult finds
 * afterwards can only come from this run. Runner failures are mapped to a timeout or a start
 * failure, and a missing result together with pkexec's own exit status is reported as a declined
 * request.
 */
#include <system_error>

#include <fmt/format.h>

#include "system/elevate.h"

namespace veltrano {
namespace {

// pkexec's own exit statuses: the request was dismissed or not authorised
// (126), or the authentication failed (127). The program never exits so.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecAuthFailed = 127;

}  // namespace

Result<std::string> runElevatedSelf(std::string_view action, const std::vector<std::string>& args,
                                    CommandRunner& runner, const std::filesystem::path& exe,
                                    std::chrono::milliseconds timeout) {
    std::error_code ec;
    std::filesystem::remove(elevatedResultPath(action), ec);
    std::filesystem::remove(elevatedProgressPath(action), ec);

    // The runner is given the same timeout, and when it runs out the runner reports timedOut,
    // which is handled below.
    Command command{"pkexec", {exe.string()}, timeout};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto ran = runner.run(command);
    if (!ran) {
        if (ran.error().kind() == ErrorKind::timedOut) {
            return fail(ErrorKind::timedOut, elevatedStillRunning(action, timeout));
        }
        // notFound from the runner is treated as pkexec not being installed, and the reason is
        // added to the message.
        const bool missing = ran.error().kind() == ErrorKind::notFound;
        return fail(ErrorKind::denied,
                    fmt::format("could not start the elevated step ({}{}). Run Veltrano as root "
                                "instead (sudo veltrano) and use the button again",
                                missing ? "pkexec is not installed: " : "", ran.error().message()));
    }
    auto result = readElevatedResult(action);
    // The approval is counted as declined only when no result file exists and the exit status is
    // one of pkexec's own; any other outcome is whatever the result file says.
    if (!result && result.error().kind() == ErrorKind::notFound &&
        (ran->exitCode == kPkexecDismissed || ran->exitCode == kPkexecAuthFailed)) {
        return fail(ErrorKind::denied,
                    fmt::format("the approval request (pkexec) was declined, so the {} step did "
                                "not run. Use the button again and approve it, or run Veltrano "
                                "as root (sudo veltrano) and try again",
                                action));
    }
    return result;
}

}  // namespace veltrano
