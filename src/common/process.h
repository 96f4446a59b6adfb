// Running other programs: arguments one by one (never through a shell),
// standard output and error captured together, a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veltrano {

struct Command {
    std::string program;  // a path, or a name looked up in PATH
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    bool operator==(const Command&) const = default;
};

struct CommandOutput {
    // Standard output and error, interleaved as written; past 16 MiB the
    // rest is read and dropped, so a chatty program never blocks.
    std::string output;
    int exitCode = 0;  // the program's exit status (128 + N for signal N)
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the command to its end and returns what it wrote and its exit
    // status; a non-zero status is not an error. Errors: the program could
    // not be started (sysErrno set), or it outlived the time limit, in which
    // case it was killed and the error says so. Thread-safe.
    [[nodiscard]] virtual Result<CommandOutput> run(const Command& command) = 0;
};

// The real runner of this platform (posix_spawn on Linux).
[[nodiscard]] std::unique_ptr<CommandRunner> makeSystemCommandRunner();

// Starts `command` and returns at once, for a program that outlives the call
// (a browser): its input and output are the null device, the time limit does
// not apply, and nobody waits for its end (on Linux a task of ours reaps it,
// so it leaves no zombie). Errors: the program could not be started (sysErrno
// set). Thread-safe.
[[nodiscard]] Result<void> startDetached(const Command& command);

// The command line Windows programs parse back into `command`'s arguments:
// each argument quoted where it has to be, with backslashes before quotes
// doubled by the rules of the C runtime's parser.
[[nodiscard]] std::string windowsCommandLine(const Command& command);
[[nodiscard]] std::string quoteWindowsArgument(std::string_view arg);

}  // namespace veltrano
