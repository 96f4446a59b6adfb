/*
 * Sets up and reads the per-action progress and result files in the temp directory, and runs an
 * admin step inside this process. The step runs on a TaskGroup task that writes progress, then the
 * result file, then hands its Result to the waiting caller through shared state. If the wait times
 * out, the caller builds its error from the last progress line, and elevatedStillRunning writes
 * the same kind of text for an elevated copy.
 */
#include "system/elevate.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/timefmt.h"

namespace veltrano {

std::filesystem::path elevatedProgressPath(std::string_view action) {
    return tempDirectory() / ("veltrano-" + std::string(action) + "-progress.txt");
}

std::filesystem::path elevatedResultPath(std::string_view action) {
    return tempDirectory() / ("veltrano-" + std::string(action) + "-result.json");
}

void writeProgress(std::string_view action, std::string_view step) {
    // Each line is prefixed with the local wall-clock time, e.g. "14:03:07 done".
    const std::string line = formatLocal(Clock::now(), "%H:%M:%S ") + std::string(step) + "\n";
    (void)appendToFile(elevatedProgressPath(action), line);
}

std::string readProgress(std::string_view action) {
    auto text = readFile(elevatedProgressPath(action));
    return text ? std::string(trimSpace(*text)) : std::string();
}

std::string lastProgressLine(std::string_view action) {
    const std::string text = readProgress(action);
    const auto nl = text.rfind('\n');
    // Because the text is already trimmed, a non-empty file gives a non-empty last line: "10:00:01
    // starting\n10:00:05 done" gives "10:00:05 done".
    return std::string(trimSpace(nl == std::string::npos ? text : text.substr(nl + 1)));
}

Result<void> writeElevatedResult(std::string_view action, bool ok, std::string_view message) {
    Json result;
    result["ok"] = ok;
    result["message"] = message;
    // Replacing by rename never writes through a link planted under that name.
    return writeFileAtomic(elevatedResultPath(action), toJson(result));
}

// A missing file is reported as notFound, and callers use that kind to tell a step that never ran
// from one that failed.
Result<std::string> readElevatedResult(std::string_view action) {
    auto text = readFile(elevatedResultPath(action));
    if (!text) {
        return fail(ErrorKind::notFound,
                    "the elevated step finished but left no result — it may have been cancelled "
                    "at the approval prompt, or it crashed. Try again, or run Veltrano as root "
                    "and use the button again");
    }
    auto json = parseJson(*text);
    // The result counts as unreadable if it is not a JSON object or lacks a boolean "ok"; the
    // message names the parse error only when parsing itself failed.
    if (!json || !json->is_object() || !json->contains("ok") || !(*json)["ok"].is_boolean()) {
        return fail(fmt::format("the elevated step left an unreadable result: {}",
                                json ? std::string("no ok field") : json.error().message()));
    }
    const Json& message = (*json)["message"];
    // A message that is missing or not a string becomes empty instead of an error.
    const std::string text2 = message.is_string() ? message.get<std::string>() : std::string();
    if (!(*json)["ok"].get<bool>()) return fail(ErrorKind::denied, text2);
    return text2;
}

Result<std::string> runAdminStepInProcess(std::string_view actionView,
                                          std::function<Result<std::string>()> step,
                                          TaskGroup& tasks, std::chrono::milliseconds timeout) {
    const std::string action(actionView);
    std::error_code ec;
    // Only the progress file is cleared, so lastProgressLine reflects this run and not an earlier
    // one.
    std::filesystem::remove(elevatedProgressPath(action), ec);
    writeProgress(action, "starting (in this process — already admin)");

    // Shared with the task, which may outlive this wait.
    struct Delivery {
        std::mutex mu;  // guards result
        std::condition_variable done;
        std::optional<Result<std::string>> result;
    };
    // The task holds its own shared_ptr, so after a timeout it can still store its result once
    // this frame is gone.
    auto delivery = std::make_shared<Delivery>();
    tasks.spawn([action, step = std::move(step), delivery] {
        // The files are written before the result is published, so by the time the waiter wakes
        // with a result, the files already say done or failed.
        Result<std::string> r = step();
        if (r) {
            writeProgress(action, "done");
            (void)writeElevatedResult(action, true, *r);
        } else {
            writeProgress(action, "failed: " + r.error().message());
            (void)writeElevatedResult(action, false, r.error().message());
        }
        std::lock_guard lock(delivery->mu);
        delivery->result = std::move(r);
        delivery->done.notify_all();
    });
    std::unique_lock lock(delivery->mu);
    // The predicate covers both a step that finished before the wait began and spurious wake-ups.
    if (delivery->done.wait_for(lock, timeout, [&] { return delivery->result.has_value(); }))
        return std::move(*delivery->result);
    // The lock is released before reading the progress file, so a task that finishes late is not
    // blocked by it.
    lock.unlock();

    // The duration is truncated, so a timeout of 1500 ms is reported as 1 second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    const std::string last = lastProgressLine(action);
    if (!last.empty()) {
        return fail(ErrorKind::timedOut,
                    fmt::format("the {} step is still running after {} seconds — it may finish on "
                                "its own. Last step it reported: {}. Wait a minute and check the "
                                "Driver / Service status above (and the Last install attempt "
                                "block below) before trying again",
                                action, seconds, quote(last)));
    }
    return fail(ErrorKind::timedOut,
                fmt::format("the {} step is still running after {} seconds and has reported no "
                            "progress yet — it may finish on its own. Wait a minute and check the "
                            "Driver / Service status above (and the Last install attempt block "
                            "below) before trying again",
                            action, seconds));
}

std::string elevatedStillRunning(std::string_view action, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    const std::string last = lastProgressLine(action);
    if (!last.empty()) {
        return fmt::format(
            "the {} step is still running after {} seconds — it may still be finishing. Last "
            "step it reported: {}. Wait a minute and check the Driver / Service status above; "
            "if it never finishes, run Veltrano as root and try again",
            action, seconds, quote(last));
    }
    return fmt::format(
        "the {} step is still running after {} seconds and has reported no progress yet — it "
        "may still be finishing, or the system may be waiting on something. Wait a minute and "
        "check the Driver / Service status above; if it never finishes, run Veltrano as root and "
        "try again",
        action, seconds);
}

}  // namespace veltrano
