#include "common/error.h"

#include <cstring>

namespace veltrano {

Error Error::withErrno(std::string message, int errnum) {
    Error e(std::move(message));
    e.errno_ = errnum;
    return e;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
    return wrap(prefix, cause, {});
}

Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
    Error e(std::string(prefix) + cause.message() + std::string(suffix));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

std::optional<int> Error::sysErrno() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->errno_) return e->errno_;
    }
    return std::nullopt;
}

Error errnoError(std::string_view what, int errnum) {
    return Error::withErrno(std::string(what) + ": " + std::strerror(errnum), errnum);
}

}  // namespace veltrano
