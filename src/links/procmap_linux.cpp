#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <unordered_map>

#include "common/files.h"
#include "links/procmap.h"

namespace veltrano {

namespace {

using namespace std::chrono_literals;

std::string readLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    return std::string(buf, size_t(n));
}

bool isPid(const char* name, uint32_t& pid) {
    const std::string_view s(name);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The owner tables of the network namespace this process runs in, and the
// socket inodes of every process's open descriptors.
class ProcOwnerSource : public OwnerSource {
public:
    Result<std::vector<OwnerRow>> tcpTable() override { return table("tcp"); }
    Result<std::vector<OwnerRow>> udpTable() override { return table("udp"); }

    std::optional<uint32_t> pidOf(uint64_t inode) override {
        auto it = pids_.find(inode);
        // A socket newer than the last scan: scan again, though not more
        // often than the floor, so inodes no process holds (another
        // namespace's) cost no scan each.
        if (it == pids_.end() && std::chrono::steady_clock::now() - scannedAt_ >= kRescanFloor) {
            scan();
            it = pids_.find(inode);
        }
        if (it == pids_.end()) return std::nullopt;
        return it->second;
    }

    std::string exePath(uint32_t pid) override {
        std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
        // A replaced executable still runs under its former path.
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return path;
    }

private:
    static constexpr std::chrono::milliseconds kRescanFloor{250};

    static Result<std::vector<OwnerRow>> table(const std::string& name) {
        auto v4 = readFile("/proc/net/" + name);
        auto v6 = readFile("/proc/net/" + name + "6");  // absent without IPv6
        if (!v4 && !v6)
            return fail(Error::wrap("could not read /proc/net/" + name + ": ", v4.error()));
        std::vector<OwnerRow> rows;
        if (v4) rows = parseProcNet(*v4);
        if (v6) {
            auto more = parseProcNet(*v6);
            rows.insert(rows.end(), more.begin(), more.end());
        }
        return rows;
    }

    void scan() {
        pids_.clear();
        scannedAt_ = std::chrono::steady_clock::now();
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        while (const dirent* e = ::readdir(proc)) {
            uint32_t pid = 0;
            if (!isPid(e->d_name, pid)) continue;
            const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
            DIR* fds = ::opendir(fdDir.c_str());
            if (!fds) continue;  // ended, or not ours to look into
            while (const dirent* f = ::readdir(fds)) {
                if (f->d_name[0] == '.') continue;
                if (auto inode = socketInodeOfLink(readLink(fdDir + "/" + f->d_name))) {
                    pids_.emplace(*inode, pid);
                }
            }
            ::closedir(fds);
        }
        ::closedir(proc);
    }

    std::unordered_map<uint64_t, uint32_t> pids_;
    std::chrono::steady_clock::time_point scannedAt_{};
};

}  // namespace

std::unique_ptr<OwnerSource> makeSystemOwnerSource() { return std::make_unique<ProcOwnerSource>(); }

AppNameRule platformAppNameRule() { return AppNameRule::fromExecutable; }

}  // namespace veltrano
