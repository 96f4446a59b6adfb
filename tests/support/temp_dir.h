// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace veltrano::testing {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        // Within a process the counter keeps names apart, and across processes the random number
        // most likely does.
        path_ = std::filesystem::temp_directory_path() /
                ("veltrano-test-" + std::to_string(std::random_device{}()) + "-" +
                 std::to_string(counter++));
        // Clears anything left under the same name, so the test starts with an empty folder.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload stops a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

}  // namespace veltrano::testing
