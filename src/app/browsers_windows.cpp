/*
 * Supplies the Windows machine probe over the file system, the process environment and the
 * registry, converting text with widen and narrow. detectBrowsers runs the registry lookup with
 * this probe.
 */
#include <windows.h>

#include <vector>

#include "app/browsers.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// The default value of an App Paths key: REG_SZ as installers write it, or
// REG_EXPAND_SZ read as its text.
std::optional<std::string> readDefault(RegistryRoot root, const std::string& subKey) {
    HKEY base = root == RegistryRoot::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(base, widen(subKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and learns only the type and byte size; values that are not
    // text give nullopt.
    if (::RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One spare character: a value stored without its NUL still ends.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                               &got) == ERROR_SUCCESS) {
            // The stored size may count one or more terminating NULs, so they are stripped from
            // the text.
            std::wstring text(buf.data(), got / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            out = narrow(text);
        }
    }
    ::RegCloseKey(key);
    return out;
}

}  // namespace

BrowserProbe systemBrowserProbe() {
    return BrowserProbe{
        .isProgram =
            [](const std::string& path) {
                const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
                // Any existing file that is not a directory counts; no execute check is made.
                return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
            },
        .getEnv = [](const std::string& name) -> std::optional<std::string> {
            const std::wstring wide = widen(name);
            // With no buffer, the call returns the needed size including the NUL; 0 means the
            // variable is unset.
            const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
            if (n == 0) return std::nullopt;
            std::vector<wchar_t> buf(n);
            const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), buf.data(), n);
            // Success returns the length without the NUL, so got >= n means the value grew between
            // the two calls and is treated as missing.
            if (got == 0 || got >= n) return std::nullopt;
            return narrow(std::wstring_view(buf.data(), got));
        },
        .readDefaultValue = readDefault,
    };
}

std::vector<Browser> detectBrowsers() { return detectRegistryBrowsers(systemBrowserProbe()); }

}  // namespace veltrano
