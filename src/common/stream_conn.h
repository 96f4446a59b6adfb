// A byte-stream connection (a TCP socket, or anything that behaves like one),
// so that code which moves bytes can be handed a wrapper or a fake instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/timefmt.h"

namespace veltrano {

// The outcome of one read or write: the bytes moved, and an error that may
// come with them. n > 0 together with an error means those n bytes did move
// before the failure; callers count them before looking at the error.
struct IoResult {
    size_t n = 0;
    std::optional<Error> error;
};

// One reader and one writer may use a connection at the same time; close()
// may come from any thread and ends calls that are blocked in it.
class StreamConn {
public:
    virtual ~StreamConn() = default;

    // Reads at most buffer.size() bytes, blocking until some arrive. n == 0
    // with no error is the peer's orderly end of the stream.
    virtual IoResult read(std::span<uint8_t> buffer) = 0;
    // Writes all of `data` unless an error stops it part of the way.
    virtual IoResult write(std::span<const uint8_t> data) = 0;
    // Ends the connection; calls after the first may fail but change nothing.
    virtual Result<void> close() = 0;

    // "ip:port"; "" when there is none.
    [[nodiscard]] virtual std::string localAddr() const = 0;
    [[nodiscard]] virtual std::string remoteAddr() const = 0;

    // Reads and writes still blocked at `t` fail with a time-out error;
    // kZeroTime removes the deadline.
    virtual Result<void> setDeadline(Time t) = 0;
};

}  // namespace veltrano
