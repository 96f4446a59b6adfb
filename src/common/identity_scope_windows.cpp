#include <system_error>

#include "common/identity_scope.h"

namespace veltrano {

// A request's caller cannot be taken on per thread here: the program learns
// which user owns a client's socket, but holds no token of that user to
// impersonate. Files are written as the program, which is why a scope
// changes nothing and always succeeds.
Result<IdentityScope> IdentityScope::enter(const ActingAs&) { return IdentityScope(); }

IdentityScope::IdentityScope(IdentityScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)) {}

IdentityScope::~IdentityScope() = default;

// Without the caller's identity only the shape of the path can be judged:
// the write itself tells whether the program may write there.
Result<void> checkWritableFolder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path target = dir.empty() ? fs::path(".") : dir;
    for (fs::path at = target; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        const auto st = fs::status(at, ec);
        if (fs::exists(st)) {
            if (!fs::is_directory(st)) {
                return fail(Error::ofKind(ErrorKind::exists,
                                          at.string() +
                                              " is a file, not a folder, so nothing can "
                                              "be saved in " +
                                              target.string() + ". Choose another folder."));
            }
            return {};
        }
        if (at == at.parent_path()) break;
    }
    return {};
}

}  // namespace veltrano
