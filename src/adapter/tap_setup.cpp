/*
 * Installs the TAP driver when no adapter is registered and gives the adapter's connection the
 * name "Veltrano". tapInstallIfNeededWith drives everything through TapInstallEnv, so the
 * registry, the command runner and the executable's folder come from the caller. An adapter
 * already present is only renamed. Otherwise any missing driver files are written beside the
 * executable, devcon runs, the registry is polled until an adapter appears, and netsh renames it.
 * After each devcon run a note records its exit code, its output folded onto one line and the
 * ComponentIds seen, whether or not the install worked.
 */
#include "adapter/tap_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/files.h"
#include "common/format.h"

namespace veltrano {
namespace {

constexpr std::string_view kAdapterName = "Veltrano";
// Used only in messages and notes; the command actually run takes full paths from
// tapDevconInstallCommand.
constexpr std::string_view kDevconInstallText = "install OemVista.inf tap0901";
constexpr size_t kNoteOutputMax = 300;

// Joins ids with ", " for messages, e.g. {"a","b"} gives "a, b"; an empty list gives "(none)".
std::string joinedIds(const std::vector<std::string>& ids) {
    if (ids.empty()) return "(none)";
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

// A missing file, an unreadable size and a zero-byte file all count as absent, so an empty
// leftover is written again.
bool hasContent(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return !ec && size > 0;
}

Result<void> renameToVeltrano(const TapInstallEnv& env, const std::string& current) {
    // Nothing runs when the name already matches; an empty name cannot be handed to netsh, so it
    // fails here.
    if (current == kAdapterName) return {};
    if (current.empty()) {
        return fail("TAP adapter found but its name is unreadable — cannot rename it to " +
                    quote(kAdapterName));
    }
    auto ran = env.runner.run(tapRenameCommand(current));
    const auto prefix =
        "could not rename the TAP adapter " + quote(current) + " to " + quote(kAdapterName) + ": ";
    // A runner failure and a non-zero netsh exit share the same prefix; the exit case adds the
    // trimmed output.
    if (!ran) return fail(Error::wrap(prefix, ran.error()));
    if (ran->exitCode != 0) {
        return fail(prefix + fmt::format("netsh exit {}: {}", ran->exitCode,
                                         std::string(trimSpace(ran->output))));
    }
    return {};
}

}  // namespace

bool TapDriverFiles::complete() const {
    // True only when all four contents are non-empty.
    return std::ranges::all_of(contents, [](std::string_view c) { return !c.empty(); });
}

Result<void> ensureTapDriverFiles(const std::filesystem::path& dir, const TapDriverFiles& carried) {
    // Index i pairs each file name with carried.contents[i], so both arrays must keep the same
    // order.
    for (size_t i = 0; i < kTapDriverFileNames.size(); ++i) {
        const std::filesystem::path path = dir / std::string(kTapDriverFileNames[i]);
        if (hasContent(path)) continue;
        if (carried.contents[i].empty()) {
            return fail(ErrorKind::unavailable,
                        fmt::format("{} is not beside the Veltrano exe, and this build carries "
                                    "no copy of it",
                                    kTapDriverFileNames[i]));
        }
        // The first failed write stops the loop and is returned as it is; files written before it
        // stay.
        if (auto r = writeFileAtomic(path, carried.contents[i]); !r) return r;
    }
    return {};
}

bool tapDriverFilesPresent(const std::filesystem::path& dir) {
    return std::ranges::all_of(kTapDriverFileNames, [&](std::string_view name) {
        return hasContent(dir / std::string(name));
    });
}

Command tapDevconInstallCommand(const std::filesystem::path& dir) {
    // The INF by its full path: the tool then needs no working folder, and
    // finds the driver and catalogue beside it.
    return Command{(dir / "devcon.exe").string(),
                   {"install", (dir / "OemVista.inf").string(), std::string(kTapComponentID)},
                   std::chrono::seconds(120)};
}

Command tapRenameCommand(const std::string& current) {
    return Command{"netsh",
                   {"interface", "set", "interface", "name=" + current,
                    "newname=" + std::string(kAdapterName)},
                   std::chrono::seconds(30)};
}

int tapExitCode(const Result<CommandOutput>& ran) { return ran ? ran->exitCode : -1; }

std::string tapOneLineOutput(std::string_view output) {
    std::string line;
    size_t at = 0;
    // Skips a run of whitespace, then copies the next run of other bytes, so "a\n  b\r\n" becomes
    // "a b"; line breaks and leading or trailing blanks disappear.
    while (at < output.size()) {
        while (at < output.size() && std::isspace(static_cast<unsigned char>(output[at]))) ++at;
        size_t end = at;
        while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
        if (end > at) {
            if (!line.empty()) line += ' ';
            line.append(output.substr(at, end - at));
        }
        at = end;
    }
    // A longer line keeps its first 300 bytes, and "…" is appended after them.
    if (line.size() > kNoteOutputMax) line = line.substr(0, kNoteOutputMax) + "…";
    return line;
}

std::string tapFormatInstallNote(std::string_view command, int exitCode, std::string_view output,
                                 const std::vector<std::string>& ids) {
    // Empty output is shown as "(no output)", so the second line is never blank.
    return fmt::format("devcon {} — exit {}\ndevcon output: {}\nadapter ComponentIds seen: {}",
                       command, exitCode, output.empty() ? "(no output)" : output, joinedIds(ids));
}

Result<FoundTap> waitForTapAdapter(const std::function<Result<FoundTap>()>& find,
                                   std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto found = find();
        // The deadline is checked after each try, so a zero timeout still calls find once; e.g. 30
        // s at 500 ms intervals allows about 61 tries.
        if (found || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(interval);
    }
}

Result<void> tapInstallIfNeededWith(const TapInstallEnv& env) {
    // An adapter already registered skips the install entirely; only the rename may still run.
    if (auto found = findTapAdapterIn(env.registry)) return renameToVeltrano(env, found->name);

    auto dir = env.exeDir();
    if (!dir) return fail(Error::wrap("could not find the exe directory: ", dir.error()));
    if (auto r = ensureTapDriverFiles(*dir, env.carried); !r) {
        return fail(Error::wrap("could not extract the TAP driver files: ", r.error()));
    }
    const auto ran = env.runner.run(tapDevconInstallCommand(*dir));
    const int exitCode = tapExitCode(ran);
    // When devcon could not be run, the runner's error message is used as its output in the note
    // and the error.
    const std::string output = ran ? ran->output : ran.error().message();
    const std::string oneLine = tapOneLineOutput(output);
    // A run that never started has exit -1 from tapExitCode, so it takes this branch too.
    if (exitCode != 0) {
        env.setNote(tapFormatInstallNote(kDevconInstallText, exitCode, oneLine,
                                         tapEnumerateComponentIDs(env.registry)));
        return fail(fmt::format("could not install the TAP driver (devcon {}): exit {} ({})",
                                kDevconInstallText, exitCode, std::string(trimSpace(output))));
    }
    auto appeared = waitForTapAdapter([&] { return findTapAdapterIn(env.registry); },
                                      env.waitTimeout, env.waitInterval);
    // The ids are read after the wait, so the note shows what the registry held once the adapter
    // appeared or the wait gave up.
    const std::vector<std::string> ids = tapEnumerateComponentIDs(env.registry);
    env.setNote(tapFormatInstallNote(kDevconInstallText, exitCode, oneLine, ids));
    if (!appeared) {
        return fail(fmt::format(
            "TAP driver installed (devcon exit 0) but no TAP adapter appeared after {} — adapter "
            "ComponentIds seen: {}",
            formatDuration(env.waitTimeout), joinedIds(ids)));
    }
    // The name comes from the adapter found by the last poll.
    return renameToVeltrano(env, appeared->name);
}

}  // namespace veltrano
