// The service log: one line per start-up step, written only in service mode,
// so that a service that stopped can say why.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrano {

struct ServiceLogContent {
    std::string content;
    bool exists = false;
    std::string error;  // a read failure other than "not found"
};

// Thread-safe: one lock around every open, write and close.
class ServiceLog {
public:
    // "service.log" where the service keeps its state (beside the
    // executable, or /var/lib/veltrano for a program installed under /usr),
    // or "veltrano-service.log" in the temporary folder when the
    // executable's path is unknown.
    [[nodiscard]] static std::filesystem::path defaultPath();

    explicit ServiceLog(std::filesystem::path path = defaultPath()) : path_(std::move(path)) {}

    // Service mode starts: from now on log() writes. Replaces the file with
    // its header line.
    void start();
    // Appends "HH:MM:SS <step>"; nothing outside service mode, and a file
    // that cannot be opened loses the line.
    void log(std::string_view step);
    [[nodiscard]] ServiceLogContent read() const;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::atomic<bool> active_{false};
    mutable std::mutex mu_;
};

}  // namespace veltrano
