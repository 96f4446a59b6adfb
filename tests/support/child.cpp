/*
 * Reads back the files a child's output was sent to, and runs a child to its end in one call.
 */
#include "support/child.h"

#include <fstream>
#include <sstream>

namespace veltrano::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string Child::out() const { return slurp(options_.stdoutPath); }
std::string Child::err() const { return slurp(options_.stderrPath); }

// Output is read even after a timeout, and then holds only what was written so far; the
// still-running child is killed when `child` goes out of scope.
std::optional<int> runToEnd(ChildOptions options, std::chrono::milliseconds timeout,
                            std::string* out, std::string* err) {
    Child child(std::move(options));
    auto status = child.wait(timeout);
    if (out) *out = child.out();
    if (err) *err = child.err();
    return status;
}

}  // namespace veltrano::testing
