/*
 * Supplies the Linux machine probe: a path counts as a program when it is a regular file this
 * process may execute, environment values come from getenv, and registry reads always find
 * nothing. detectBrowsers runs the PATH lookup with this probe.
 */
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>

#include "app/browsers.h"

namespace veltrano {

BrowserProbe systemBrowserProbe() {
    return BrowserProbe{
        .isProgram =
            [](const std::string& path) {
                // A directory, a missing path or a file without execute permission for this
                // process all count as not a program.
                struct stat st {};
                return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       ::access(path.c_str(), X_OK) == 0;
            },
        .getEnv = [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (!value) return std::nullopt;
            return std::string(value);
        },
        // Linux has no registry: every lookup finds nothing.
        .readDefaultValue = [](RegistryRoot, const std::string&) -> std::optional<std::string> {
            return std::nullopt;
        },
    };
}

std::vector<Browser> detectBrowsers() { return detectPathBrowsers(systemBrowserProbe()); }

}  // namespace veltrano
