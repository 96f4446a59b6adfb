// Nested cancellation: a job's scope, the scopes of its chunks under it and
// the scope of a duplicate race under a chunk. Cancelling a scope cancels
// every scope below it; a transfer watches its scope's token and ends within
// about a second.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace veltrano {

// Shared by the tasks that run under it (hence shared_ptr). Thread-safe.
class CancelScope {
public:
    CancelScope() = default;
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    [[nodiscard]] static std::shared_ptr<CancelScope> root() {
        return std::make_shared<CancelScope>();
    }

    // A scope that is cancelled with this one (at once if this one already is).
    [[nodiscard]] std::shared_ptr<CancelScope> child() const {
        auto c = std::make_shared<CancelScope>();
        c->parentLink_.emplace(source_.get_token(),
                               [src = c->source_]() mutable { src.request_stop(); });
        return c;
    }

    void cancel() { source_.request_stop(); }
    [[nodiscard]] bool cancelled() const { return source_.stop_requested(); }
    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

}  // namespace veltrano
