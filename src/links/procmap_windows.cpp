#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/wintext.h"
#include "links/procmap.h"

namespace veltrano {

namespace {

// One owner table as the system fills it. The table may grow between the
// size probe and the read; a read that finds the buffer short again is
// retried with the new size, a few times.
template <typename Call>
Result<std::vector<uint8_t>> ownerTable(const char* what, Call call) {
    DWORD size = 0;
    DWORD rc = call(nullptr, &size);
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != NO_ERROR) {
        return fail(fmt::format("{} (size probe) failed: {}", what, rc));
    }
    std::vector<uint8_t> buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (size == 0) return buf;
        buf.assign(size, 0);
        rc = call(buf.data(), &size);
        if (rc == NO_ERROR) {
            buf.resize(std::min<size_t>(buf.size(), size));
            return buf;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return fail(fmt::format("{} failed: {}", what, rc));
}

class WindowsOwnerSource : public OwnerSource {
public:
    Result<std::vector<OwnerRow>> tcpTable() override {
        auto buf = ownerTable("GetExtendedTcpTable", [](void* b, DWORD* size) {
            return ::GetExtendedTcpTable(b, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        });
        if (!buf) return fail(buf.error());
        return parseTcpOwnerTable(*buf);
    }

    Result<std::vector<OwnerRow>> udpTable() override {
        auto buf = ownerTable("GetExtendedUdpTable", [](void* b, DWORD* size) {
            return ::GetExtendedUdpTable(b, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        });
        if (!buf) return fail(buf.error());
        return parseUdpOwnerTable(*buf);
    }

    // The tables name processes directly. Id 0 is the idle process (and
    // what wine reports for every socket): no program to name.
    std::optional<uint32_t> pidOf(uint64_t owner) override {
        if (owner == 0 || owner > UINT32_MAX) return std::nullopt;
        return uint32_t(owner);
    }

    std::string exePath(uint32_t pid) override {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return {};
        wchar_t path[1024];
        DWORD size = DWORD(std::size(path));
        const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
        ::CloseHandle(process);
        if (!ok || size == 0) return {};
        return narrow(std::wstring_view(path, size));
    }
};

}  // namespace

std::unique_ptr<OwnerSource> makeSystemOwnerSource() {
    return std::make_unique<WindowsOwnerSource>();
}

AppNameRule platformAppNameRule() { return AppNameRule::exeSuffix; }

}  // namespace veltrano
