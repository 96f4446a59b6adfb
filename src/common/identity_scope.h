// File-system work done as the user a request came from. The program runs
// as root; what a job writes for a caller must pass the caller's own
// permission checks and belong to the caller, so that nobody makes the
// program write where they could not write themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/caller.h"
#include "common/error.h"

namespace veltrano {

// While it lives, the calling thread — and only that thread — opens,
// creates, renames and removes files as `who`: the permission checks are
// the caller's and new files and folders belong to the caller's user and
// group. Network and other work of the thread is unchanged, and so is every
// other thread of the process. The destructor gives the thread back the
// identity it had before (scopes nest). A scope is tied to its thread:
// never move it to another one, and start no thread inside it (a new thread
// starts with the identity of the one that made it).
//
// On Windows a scope changes nothing: a socket's peer there cannot be taken
// on per thread by this program, so files are written as the program.
class IdentityScope {
public:
    // Takes on `who` on the calling thread. nullopt (the program's own
    // identity) changes nothing; so does a caller whose user and group are
    // the thread's already. Fails, with the thread unchanged, when the
    // identity cannot be taken on (a program without the right to change
    // it): the work must then not be done at all.
    [[nodiscard]] static Result<IdentityScope> enter(const ActingAs& who);

    ~IdentityScope();
    IdentityScope(IdentityScope&& other) noexcept;
    IdentityScope& operator=(IdentityScope&&) = delete;
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;

private:
    IdentityScope() = default;

    bool active_ = false;  // whether the destructor has anything to give back
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::vector<std::uint32_t> groups_;
};

// Runs `op` on the calling thread as `who` (see IdentityScope). The answer
// is op's, as a Result: an op that returns a Result is passed through, any
// other value is wrapped, void becomes Result<void>. When the identity
// cannot be taken on, op does not run and the answer is that error.
template <class F>
[[nodiscard]] auto asCaller(const ActingAs& who, F&& op) {
    using R = std::invoke_result_t<F&>;
    constexpr bool isResult = requires { typename R::error_type; };
    using Out = std::conditional_t<isResult, R, Result<R>>;
    auto scope = IdentityScope::enter(who);
    if (!scope) return Out(std::unexpected(scope.error()));
    if constexpr (isResult) {
        return op();
    } else if constexpr (std::is_void_v<R>) {
        op();
        return Out();
    } else {
        return Out(op());
    }
}

// Whether the calling thread, with the identity it has now, may make files
// in `dir`: an existing folder must be one it may write to and enter; a
// missing one must be creatable, which asks the same of its nearest existing
// parent. Nothing is created or changed. Fails with one sentence that names
// the folder and what to do: of kind denied when permissions forbid it,
// notFound or other when the path is no folder. Run it inside the caller's
// IdentityScope.
[[nodiscard]] Result<void> checkWritableFolder(const std::filesystem::path& dir);

}  // namespace veltrano
