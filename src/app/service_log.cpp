/*
 * Writes the service log. start() switches logging on and replaces the file with a header line.
 * log() then appends time-stamped lines, and read() returns the file's text for display. One mutex
 * serializes the file operations; the atomic flag lets log() skip quickly outside service mode.
 */
#include "app/service_log.h"

#include <cerrno>

#include "app/version.h"
#include "common/files.h"
#include "common/sys.h"
#include "common/timefmt.h"
#include "system/service.h"

namespace veltrano {

std::filesystem::path ServiceLog::defaultPath() {
    // When the executable's path cannot be found, the log falls back to the temporary folder.
    if (auto exe = executablePath()) return serviceStateDirectory(*exe) / "service.log";
    return tempDirectory() / "veltrano-service.log";
}

void ServiceLog::start() {
    std::lock_guard lock(mu_);
    active_ = true;
    const std::string header = "=== Veltrano " + std::string(kVersion) + " service log — started " +
                               formatRFC3339(Clock::now()) + " ===\n";
    (void)writeFileAtomic(path_, header);
}

void ServiceLog::log(std::string_view step) {
    // The flag is read before the lock, so calls outside service mode cost no locking.
    if (!active_) return;
    std::lock_guard lock(mu_);
    (void)appendToFile(path_, formatLocal(Clock::now(), "%H:%M:%S ") + std::string(step) + "\n");
}

ServiceLogContent ServiceLog::read() const {
    std::lock_guard lock(mu_);
    auto text = readFile(path_);
    if (text) return {*text, true, {}};
    // A missing file is not an error: read() reports empty content, with exists false and no error
    // text.
    if (text.error().sysErrno() == ENOENT) return {};
    return {{}, false, text.error().message()};
}

}  // namespace veltrano
