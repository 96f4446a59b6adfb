/*
 * Installs, updates, starts, stops, removes and queries the Windows service by running sc.exe
 * through a CommandRunner and reading its exit status and output. install falls through to update
 * when create reports that the service already exists. update stops the old service and polls with
 * query until it reports STOPPED or is gone, then rewrites the binary path and starts it. Before
 * each step a progress message goes to the ProgressSink, keyed by the action's name.
 */
#include "system/sc_control.h"

#include <thread>

#include <fmt/format.h>

#include "common/format.h"

namespace veltrano {
namespace {

// A std::string copy of kServiceName, so it can be placed in sc.exe argument lists.
const std::string kName(kServiceName);

}  // namespace

// Output is lowercased before the phrase is matched; the substring "1073" counts as well.
bool serviceAlreadyExists(std::string_view output) {
    const std::string lower = lowerAscii(output);
    return lower.find("already exists") != std::string::npos ||
           lower.find("1073") != std::string::npos;
}

// Matches case-sensitively, unlike serviceAlreadyExists; either "1060" or the phrase is enough.
bool serviceMissing(std::string_view output) {
    return output.find("1060") != std::string_view::npos ||
           output.find("does not exist") != std::string_view::npos;
}

std::optional<std::string> scQueryStateLine(std::string_view output) {
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = trimSpace(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        // Returns the first trimmed line that starts with STATE and is longer than four
        // characters, or nullopt when there is none.
        if (line.size() > 4 && line.starts_with("STATE")) return std::string(line);
    }
    return std::nullopt;
}

bool parseDriverServiceQuery(std::string_view output) {
    // A query answer counts as an installed driver service only if it contains SERVICE_NAME and is
    // not a missing-service reply.
    return !serviceMissing(output) && output.find("SERVICE_NAME") != std::string_view::npos;
}

std::string serviceCommandLine(const std::filesystem::path& exe) {
    // The path is quoted so that a path with spaces stays one argument, and the service runs the
    // program with -service.
    return "\"" + exe.string() + "\" -service";
}

ScControl::ScControl(CommandRunner& runner, ProgressSink progress,
                     std::chrono::milliseconds stopWait, std::chrono::milliseconds pollInterval)
    : runner_(runner),
      progress_(std::move(progress)),
      stopWait_(stopWait),
      pollInterval_(pollInterval) {
    // An empty sink is replaced with one that does nothing, so every step can call progress_
    // without checking.
    if (!progress_) progress_ = [](std::string_view, std::string_view) {};
}

ScControl::Ran ScControl::sc(std::vector<std::string> args) {
    // Each sc.exe run is limited to 30 seconds. A runner failure gives ok false, the error message
    // in exit and no output; otherwise ok means exit code 0.
    auto out = runner_.run(Command{"sc.exe", std::move(args), std::chrono::seconds(30)});
    if (!out) return {false, out.error().message(), {}};
    return {out->exitCode == 0, fmt::format("exit status {}", out->exitCode), out->output};
}

Result<std::string> ScControl::install(const std::filesystem::path& exe) {
    const std::string commandLine = serviceCommandLine(exe);
    progress_("install-service", "creating the service");
    const Ran created =
        sc({"create", kName, "binPath=", commandLine, "start=", "auto", "DisplayName=", kName});
    if (!created.ok) {
        if (serviceAlreadyExists(created.output)) return update(commandLine);
        return fail(fmt::format("sc.exe create failed (run as administrator): {} ({})",
                                created.exit, created.output));
    }
    (void)sc({"description", kName, std::string(kServiceDescription)});
    progress_("install-service", "starting the service");
    const Ran started = sc({"start", kName});
    if (!started.ok) {
        return fail(fmt::format(
            "service created, but it did not start: {} ({}). Start it from the Services panel or "
            "with: sc.exe start {}",
            started.exit, started.output, kName));
    }
    return std::string("Veltrano service installed and started.");
}

Result<std::string> ScControl::update(const std::string& commandLine) {
    progress_("install-service", "service already exists — updating it to this version");
    (void)sc({"stop", kName});
    if (auto r = waitServiceStopped(stopWait_); !r) {
        return fail(
            Error::wrap("service is still running the old version and would not stop: ", r.error(),
                        ". Stop it from the Services panel, then hit Install service "
                        "again."));
    }
    progress_("install-service", "updating the service binary path");
    const Ran configured = sc({"config", kName, "binPath=", commandLine, "start=", "auto"});
    if (!configured.ok) {
        return fail(fmt::format("sc.exe config failed (run as administrator): {} ({})",
                                configured.exit, configured.output));
    }
    (void)sc({"description", kName, std::string(kServiceDescription)});
    progress_("install-service", "starting the service");
    const Ran started = sc({"start", kName});
    if (!started.ok) {
        return fail(fmt::format(
            "service updated, but it did not start: {} ({}). Start it from the Services panel or "
            "with: sc.exe start {}",
            started.exit, started.output, kName));
    }
    return std::string("Veltrano service updated to v39 and started.");
}

Result<void> ScControl::waitServiceStopped(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A failed query with a missing-service reply means the service is gone, which counts as
        // stopped; any other failure is retried until the deadline. A successful query without
        // STOPPED, including one with no STATE line, also keeps waiting.
        const Ran q = sc({"query", kName});
        if (!q.ok) {
            if (serviceMissing(q.output)) return {};
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail(
                    fmt::format("sc.exe query failed: {} ({})", q.exit, trimSpace(q.output)));
            }
        } else {
            const auto state = scQueryStateLine(q.output);
            if (state && state->find("STOPPED") != std::string::npos) return {};
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail(ErrorKind::timedOut,
                            "service did not stop within " + formatDuration(timeout));
            }
        }
        // Each round is one query followed by a sleep of pollInterval_, so the deadline can be
        // overrun by up to one interval plus one query.
        std::this_thread::sleep_for(pollInterval_);
    }
}

Result<void> ScControl::uninstall() {
    progress_("uninstall-service", "stopping the service");
    (void)sc({"stop", kName});
    progress_("uninstall-service", "deleting the service");
    const Ran deleted = sc({"delete", kName});
    if (!deleted.ok) {
        return fail(fmt::format("sc.exe delete failed (run as administrator): {} ({})",
                                deleted.exit, deleted.output));
    }
    return {};
}

Result<void> ScControl::start() {
    progress_("start-service", "starting the service");
    const Ran r = sc({"start", kName});
    if (!r.ok) {
        return fail(fmt::format(
            "could not start the service: {} ({}). If the service is not installed, install it "
            "first.",
            r.exit, trimSpace(r.output)));
    }
    return {};
}

Result<void> ScControl::stop() {
    progress_("stop-service", "stopping the service");
    const Ran r = sc({"stop", kName});
    if (!r.ok) {
        return fail(
            fmt::format("could not stop the service: {} ({})", r.exit, trimSpace(r.output)));
    }
    return {};
}

Result<ServiceStatus> ScControl::status() {
    const Ran q = sc({"query", kName});
    if (!q.ok) {
        // A missing service is a status, not an error: not installed and not running.
        if (serviceMissing(q.output)) return ServiceStatus{false, false};
        return fail(fmt::format("could not check the service (sc.exe query failed: {} — {})",
                                q.exit, trimSpace(q.output)));
    }
    const auto state = scQueryStateLine(q.output);
    // Running means the STATE line contains RUNNING; with no STATE line the service reads as
    // installed but not running.
    return ServiceStatus{true, state && state->find("RUNNING") != std::string::npos};
}

}  // namespace veltrano
