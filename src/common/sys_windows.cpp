#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "common/sys.h"
#include "common/wintext.h"

namespace veltrano {

Result<std::filesystem::path> executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(windowsError("GetModuleFileName", ::GetLastError()));
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

Result<std::filesystem::path> workingDirectory() {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::vector<wchar_t> buf(n + 1);
    if (n == 0 || ::GetCurrentDirectoryW(n + 1, buf.data()) == 0) {
        return fail(windowsError("GetCurrentDirectory", ::GetLastError()));
    }
    return std::filesystem::path(buf.data());
}

Result<void> changeDirectory(const std::filesystem::path& dir) {
    if (!::SetCurrentDirectoryW(dir.c_str())) {
        return fail(windowsError("could not change to " + dir.string(), ::GetLastError()));
    }
    return {};
}

std::filesystem::path tempDirectory() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

// Windows has no such per-process limit on sockets.
void raiseOpenFileLimit() {}

// The Windows heap keeps freed blocks of this size by itself.
void keepFreedMemory() {}

// The Windows heap decommits what it no longer needs by itself.
void returnFreedMemory() {}

std::optional<std::uint32_t> processUserId() { return std::nullopt; }

bool isAdmin() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok =
        ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    ::CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

LocalTime toLocalTime(std::time_t t) {
    LocalTime lt;
    ::localtime_s(&lt.tm, &t);
    // The local broken-down time read back as if it were UTC is ahead of t
    // by exactly the zone's offset (daylight saving included).
    std::tm copy = lt.tm;
    lt.utcOffsetSeconds = static_cast<long>(::_mkgmtime(&copy) - t);
    return lt;
}

void attachParentConsole() {
    const auto missing = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    if (!missing(STD_OUTPUT_HANDLE) && !missing(STD_ERROR_HANDLE)) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from Explorer: none
    FILE* f = nullptr;
    if (missing(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0)
        (void)::freopen_s(&f, "CONOUT$", "w", stdout);
    if (missing(STD_ERROR_HANDLE) || _fileno(stderr) < 0)
        (void)::freopen_s(&f, "CONOUT$", "w", stderr);
}

std::vector<std::string> commandLineArguments(int, char**) {
    // The narrow argv of a Windows program is in the ANSI code page; the
    // wide command line holds what the user typed.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(narrow(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    return args;
}

}  // namespace veltrano
