// The TAP-Windows driver on this machine: found through the registry,
// installed with devcon.exe from beside the executable when missing.
#include <mutex>

#include "adapter/tap_install.h"
#include "adapter/tap_setup.h"
#include "common/sys.h"
#include "common/thread_annotations.h"

namespace veltrano {
namespace {

// The outcome of the last install attempt of this process, for the status.
struct InstallNote {
    Mutex mu;  // guards text
    std::string text GUARDED_BY(mu);
};

InstallNote& installNote() {
    static InstallNote note;
    return note;
}

Result<std::filesystem::path> exeDir() {
    auto exe = executablePath();
    if (!exe) return fail(exe.error());
    return exe->parent_path();
}

// This build carries none of the driver's files: the user places them
// beside the executable.
constexpr TapDriverFiles kCarried{};

}  // namespace

std::pair<bool, std::string> tapAvailable() {
    if (findTapAdapterIn(systemRegistry())) return {true, ""};
    if (kCarried.complete()) return {true, ""};
    if (auto dir = exeDir(); dir && tapDriverFilesPresent(*dir)) return {true, ""};
    return {false, "TAP driver files are not embedded in this build"};
}

Result<void> tapDriverInstall(CommandRunner& runner) {
    return tapInstallIfNeededWith(TapInstallEnv{
        .registry = systemRegistry(),
        .runner = runner,
        .exeDir = &exeDir,
        .carried = kCarried,
        .setNote =
            [](std::string text) {
                auto& note = installNote();
                MutexLock g(note.mu);
                note.text = std::move(text);
            },
    });
}

Result<void> tapInstallIfNeeded() {
    const auto runner = makeSystemCommandRunner();
    return tapDriverInstall(*runner);
}

Result<TapAdapter> findTapAdapter(const std::string& name) {
    auto found = findTapAdapterIn(systemRegistry());
    if (!found) return fail(found.error());
    if (found->name != name) {
        return fail(ErrorKind::notFound, "no TAP adapter named " + name + " exists");
    }
    return TapAdapter{found->guid, found->name};
}

std::optional<int> tapOwner(const std::string&) { return std::nullopt; }

std::string tapInstallNoteText() {
    auto& note = installNote();
    MutexLock g(note.mu);
    return note.text;
}

std::string tunDriverVersion() {
    auto found = findTapAdapterIn(systemRegistry());
    return found ? found->driverVersion : std::string();
}

std::string tapDriverInstalledMessage(const std::string& version) {
    return "TAP driver installed" + (version.empty() ? "" : " (version " + version + ")") +
           ". The adapter device \"Veltrano\" is ready — turn the adapter ON to use it.";
}

std::string tapDriverRemovedMessage() {
    return "Driver removed. Windows is back on its normal networking.";
}

bool tapDriverFilesEmbedded() { return kCarried.complete(); }

}  // namespace veltrano
