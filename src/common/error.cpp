/*
 * Builds errors that carry a message, an optional errno, a kind and a cause chain. Kind and errno
 * are read through the chain. A wrapper therefore reports the kind and errno of the first error
 * below it that has one.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace veltrano {
namespace {

// Errno values as the Windows backend also maps its codes to them.
ErrorKind kindOfErrno(int errnum) {
    // Codes outside this list map to ErrorKind::other.
    switch (errnum) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ESRCH:
            return ErrorKind::notFound;
        case EEXIST:
            return ErrorKind::exists;
        case EADDRINUSE:
        case EBUSY:
            return ErrorKind::inUse;
        case EACCES:
        case EPERM:
            return ErrorKind::denied;
        case ETIMEDOUT:
            return ErrorKind::timedOut;
        case EMSGSIZE:
            return ErrorKind::tooBig;
        default:
            return ErrorKind::other;
    }
}

}  // namespace

// The errno is kept as given, and the kind is derived from it here, once.
Error Error::withErrno(std::string message, int errnum) {
    Error e(std::move(message));
    e.errno_ = errnum;
    e.kind_ = kindOfErrno(errnum);
    return e;
}

Error Error::ofKind(ErrorKind kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = kind;
    return e;
}

ErrorKind Error::kind() const {
    // Returns the first kind along the cause chain that is not `other`. A wrapper's own kind stays
    // `other`, so it reports its cause's kind.
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->kind_ != ErrorKind::other) return e->kind_;
    }
    return ErrorKind::other;
}

Error Error::wrap(std::string_view prefix, const Error& cause) { return wrap(prefix, cause, {}); }

// The message is prefix + cause's message + suffix. Example: wrap("open: ", E("denied")) reads
// "open: denied". The cause is copied into a shared_ptr, so copies of this Error share the chain.
Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
    Error e(std::string(prefix) + cause.message() + std::string(suffix));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

std::optional<int> Error::sysErrno() const {
    // Returns the first errno recorded along the chain, or nullopt when no error in it has one.
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->errno_) return e->errno_;
    }
    return std::nullopt;
}

Error errnoError(std::string_view what, int errnum) {
    // The message reads "<what>: <strerror text>", and the kind follows from errnum.
    return Error::withErrno(std::string(what) + ": " + std::strerror(errnum), errnum);
}

}  // namespace veltrano
