/*
 * Writes the systemd unit file for the program and drives systemctl to install, remove, start,
 * stop and query the service. Each public operation first checks that systemd's runtime folder
 * exists, then runs systemctl through the command runner. A failed run or non-zero exit becomes an
 * error naming the step, the exit status and the output. Status comes from `systemctl show`,
 * parsed into LoadState and ActiveState and mapped by serviceStateOf to installed and running.
 * Stop polls that same query until the unit is inactive, failed or gone, and each step reached
 * goes to the progress sink under the operation's action name.
 */
#include "system/systemd_control.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "system/service.h"

namespace veltrano {
namespace {

// Time limit for each systemctl call that does not wait for the service to start.
constexpr auto kCommandTimeout = std::chrono::seconds(30);
// A start waits for the service's readiness note, which comes once its set-up
// is done; systemd gives up on it after its own start timeout (90 s).
constexpr auto kStartTimeout = std::chrono::seconds(100);

// systemd expands %-specifiers and $-variables in ExecStart=; inside double
// quotes a backslash and a quote are escaped.
std::string quoteExecArgument(std::string_view s) {
    // For /opt/a b/ve%l the result is "/opt/a b/ve%%l" in quotes: % and $ are doubled so systemd
    // does not expand them, and a quote or backslash gets a backslash in front.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

// A path setting takes the rest of its line; only specifiers are expanded.
std::string escapeSpecifiers(std::string_view s) {
    // Only % is doubled, since this setting is not quoted: /srv/50%/x becomes /srv/50%%/x.
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// A run that failed gives the runner's own message; a run that finished with a bad exit gives its
// status and its trimmed output.
std::string commandFailure(std::string_view what, const Result<CommandOutput>& out) {
    if (!out) return fmt::format("{}: {}", what, out.error().message());
    return fmt::format("{}: exit status {} ({})", what, out->exitCode, trimSpace(out->output));
}

}  // namespace

// The working folder comes from serviceStateDirectory, so the unit and the program agree on where
// state lives.
std::string systemdUnitText(const std::filesystem::path& exe) {
    const std::filesystem::path stateDir = serviceStateDirectory(exe);
    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=" + std::string(kServiceDescription) + "\n";
    unit += "Wants=network-online.target\n";
    unit += "After=network-online.target\n\n";
    unit += "[Service]\n";
    // The program says when it is up (a readiness note once its UI is bound,
    // or once it waits for a port the app window holds).
    unit += "Type=notify\n";
    // Readiness notes are taken only from the service's main process.
    unit += "NotifyAccess=main\n";
    // Quoting keeps spaces in the path together; -service follows outside the quotes as its own
    // argument.
    unit += "ExecStart=" + quoteExecArgument(exe.string()) + " -service\n";
    // The service is restarted 5 s after a failing exit, but not after a clean stop.
    unit += "Restart=on-failure\n";
    unit += "RestartSec=5\n";
    // Its stop takes the adapter down and gives the UI 5 s to finish.
    unit += "TimeoutStopSec=30\n";
    // The two differ only for a program under /usr, whose state folder is /var/lib/veltrano;
    // StateDirectory names a folder relative to /var/lib, so filename() gives just veltrano.
    if (stateDir != exe.parent_path()) {
        // An installed program's folder is not for writing: systemd makes
        // the state folder and the service works there.
        unit += "StateDirectory=" + stateDir.filename().string() + "\n";
    }
    unit += "WorkingDirectory=" + escapeSpecifiers(stateDir.string()) + "\n\n";
    unit += "[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

// Each line is trimmed and split at its first '='; lines without one are skipped, keys other than
// the two are ignored, and a repeated key keeps its last value. For
// "LoadState=loaded\nActiveState=active" both fields are set.
UnitState parseSystemctlShow(std::string_view output) {
    UnitState state;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = trimSpace(output.substr(0, nl));
        // A last line without a newline takes the rest of the output and ends the loop.
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (key == "LoadState") state.loadState = value;
        if (key == "ActiveState") state.activeState = value;
    }
    return state;
}

ServiceStatus serviceStateOf(const UnitState& unit) {
    ServiceStatus s;
    // An empty LoadState (the line was missing) or not-found counts as not installed; any other
    // load state, such as loaded or masked, counts as installed.
    s.installed = !unit.loadState.empty() && unit.loadState != "not-found";
    // Activating and reloading count as running, so a service still starting is not reported as
    // stopped.
    s.running = unit.activeState == "active" || unit.activeState == "activating" ||
                unit.activeState == "reloading";
    return s;
}

SystemdControl::SystemdControl(CommandRunner& runner, ProgressSink progress, SystemdLayout layout,
                               std::chrono::milliseconds stopWait,
                               std::chrono::milliseconds pollInterval)
    : runner_(runner),
      progress_(std::move(progress)),
      layout_(std::move(layout)),
      stopWait_(stopWait),
      pollInterval_(pollInterval) {
    // An empty sink is replaced by one that does nothing, so the operations call progress_ without
    // checking it.
    if (!progress_) progress_ = [](std::string_view, std::string_view) {};
}

Result<void> SystemdControl::requireSystemd() const {
    std::error_code ec;
    // A missing folder and a failed check both end in unavailable.
    if (std::filesystem::is_directory(layout_.runtimeDir, ec)) return {};
    return fail(ErrorKind::unavailable,
                "systemd does not run this machine (it is not the init system here, as in a "
                "container), so there is no Veltrano service to manage: run Veltrano from a "
                "terminal as root instead");
}

Result<std::string> SystemdControl::systemctl(std::vector<std::string> args, std::string_view what,
                                              std::chrono::milliseconds timeout) {
    auto out = runner_.run(Command{"systemctl", std::move(args), timeout});
    if (!out || out->exitCode != 0) {
        // A runner error keeps its kind unless that kind is other; a non-zero exit always gives
        // kind other. The message is the same commandFailure text in both cases.
        const ErrorKind kind = !out ? out.error().kind() : ErrorKind::other;
        return fail(kind == ErrorKind::other ? Error(commandFailure(what, out))
                                             : Error::ofKind(kind, commandFailure(what, out)));
    }
    return out->output;
}

Result<UnitState> SystemdControl::show() {
    // Asks for just the two properties parseSystemctlShow reads.
    auto out = systemctl({"show", "-p", "LoadState,ActiveState", std::string(kUnitName)},
                         "systemctl show failed", kCommandTimeout);
    if (!out) return fail(out.error());
    return parseSystemctlShow(*out);
}

Result<std::string> SystemdControl::install(const std::filesystem::path& exe) {
    const std::string action = "install-service";
    if (auto r = requireSystemd(); !r) return fail(r.error());
    std::error_code ec;
    // An error from exists counts as no file, so the step then reported is the write.
    const bool existed = std::filesystem::exists(unitPath(), ec);
    progress_(action, existed ? "service already exists — updating it to this version"
                              : "writing the unit file " + unitPath().string());
    // The unit text is written on every install, so an update also picks up a changed program
    // path.
    if (auto r = writeFileAtomic(unitPath(), systemdUnitText(exe)); !r) {
        return fail(
            Error::wrap("could not write " + unitPath().string() + " (run as root): ", r.error()));
    }
    progress_(action, "reloading systemd");
    // systemd must read the new or changed unit before enable and restart act on it.
    if (auto r = systemctl({"daemon-reload"}, "systemctl daemon-reload failed", kCommandTimeout);
        !r)
        return fail(r.error());
    progress_(action, "enabling the service");
    // Enabling links the unit into multi-user.target as its [Install] section says, so it starts
    // at boot.
    if (auto r = systemctl({"enable", std::string(kUnitName)},
                           "systemctl enable failed (run as root)", kCommandTimeout);
        !r)
        return fail(r.error());
    progress_(action, "starting the service");
    // A restart starts a stopped service and puts a running old version's
    // process in the new one's place.
    if (auto r = systemctl({"restart", std::string(kUnitName)}, "systemctl restart failed",
                           kStartTimeout);
        !r) {
        // The unit stays written and enabled when the restart fails; the wording depends on
        // whether it existed before.
        return fail(Error::wrap(existed ? "service updated, but it did not start: "
                                        : "service installed, but it did not start: ",
                                r.error(),
                                ". See journalctl -u veltrano, or start it with: systemctl start "
                                "veltrano"));
    }
    if (existed) return std::string("Veltrano service updated to v39 and started.");
    return std::string("Veltrano service installed and started.");
}

Result<void> SystemdControl::uninstall() {
    const std::string action = "uninstall-service";
    if (auto r = requireSystemd(); !r) return fail(r.error());
    std::error_code ec;
    // Ours means a unit file in the layout's unitDir; only that file is ever deleted here.
    const bool ours = std::filesystem::exists(unitPath(), ec);
    // A unit a package installed under /usr stays (the package owns it):
    // the service is stopped and disabled all the same.
    if (!ours) {
        // Without our file, systemd is asked whether it knows the unit from elsewhere; only when
        // it does not is the call a notFound error.
        auto unit = show();
        if (!unit) return fail(unit.error());
        if (!serviceStateOf(*unit).installed) {
            return fail(ErrorKind::notFound, "the Veltrano service is not installed (there is no " +
                                                 unitPath().string() + ")");
        }
    }
    progress_(action, "stopping the service");
    (void)systemctl({"stop", std::string(kUnitName)}, "systemctl stop failed", kCommandTimeout);
    progress_(action, "disabling the service");
    if (auto r = systemctl({"disable", std::string(kUnitName)},
                           "systemctl disable failed (run as root)", kCommandTimeout);
        !r)
        return fail(r.error());
    if (ours) {
        progress_(action, "deleting the service");
        // remove returns false without an error when the file is already gone; only a real error
        // fails the call.
        if (!std::filesystem::remove(unitPath(), ec) && ec) {
            return fail(Error::withErrno(
                "could not remove " + unitPath().string() + " (run as root): " + ec.message(),
                ec.value()));
        }
    }
    // Reloaded last so that systemd forgets the deleted unit or takes note of the disabled one.
    if (auto r = systemctl({"daemon-reload"}, "systemctl daemon-reload failed", kCommandTimeout);
        !r)
        return fail(r.error());
    return {};
}

Result<void> SystemdControl::start() {
    if (auto r = requireSystemd(); !r) return fail(r.error());
    progress_("start-service", "starting the service");
    // The longer start limit is used because with Type=notify the start waits for the service's
    // readiness note.
    if (auto r =
            systemctl({"start", std::string(kUnitName)}, "systemctl start failed", kStartTimeout);
        !r) {
        return fail(Error::wrap("could not start the service: ", r.error(),
                                ". If the service is not installed, install it first."));
    }
    return {};
}

Result<void> SystemdControl::stop() {
    if (auto r = requireSystemd(); !r) return fail(r.error());
    progress_("stop-service", "stopping the service");
    if (auto r =
            systemctl({"stop", std::string(kUnitName)}, "systemctl stop failed", kCommandTimeout);
        !r) {
        return fail(Error::wrap("could not stop the service: ", r.error()));
    }
    // systemctl waits for the stop job; a unit that another client starts
    // again meanwhile is not stopped.
    return waitServiceStopped(stopWait_);
}

// Polls show() every pollInterval_; a failed query is retried until the deadline and only then
// returned. With the defaults, 10 s and 500 ms, that is about 20 queries before the timeout error.
Result<void> SystemdControl::waitServiceStopped(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto unit = show();
        if (unit) {
            const ServiceStatus s = serviceStateOf(*unit);
            if (!s.installed || unit->activeState == "inactive" || unit->activeState == "failed")
                return {};
        }
        // The deadline is checked after each query, so the last answer still counts before the
        // call gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!unit) return fail(unit.error());
            return fail(ErrorKind::timedOut,
                        "service did not stop within " + formatDuration(timeout));
        }
        std::this_thread::sleep_for(pollInterval_);
    }
}

Result<ServiceStatus> SystemdControl::status() {
    if (auto r = requireSystemd(); !r) return fail(r.error());
    auto unit = show();
    // A failed query is wrapped, so the message says the check itself failed.
    if (!unit) return fail(Error::wrap("could not check the service (", unit.error(), ")"));
    return serviceStateOf(*unit);
}

}  // namespace veltrano
