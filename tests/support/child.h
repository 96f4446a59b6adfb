// A program started by a test, running in the background.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::testing {

struct ChildOptions {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;  // added to the test's own
    std::optional<std::string> netns;        // run inside this namespace
    std::filesystem::path stdoutPath;        // default: cwd/stdout.txt
    std::filesystem::path stderrPath;        // default: cwd/stderr.txt
};

class Child {
public:
    explicit Child(ChildOptions options);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) const;
    // The exit status (128 + N for a signal), or nullopt if still running
    // after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

private:
    ChildOptions options_;
    long pid_ = -1;            // the process (POSIX)
    void* process_ = nullptr;  // its handle (Windows)
    std::optional<int> status_;
};

// Runs to the end (at most `timeout`) and returns the exit status.
std::optional<int> runToEnd(ChildOptions options, std::chrono::milliseconds timeout,
                            std::string* out = nullptr, std::string* err = nullptr);

}  // namespace veltrano::testing
