/*
 * Gives the TAP lookup a read-only view of the Windows registry. systemRegistry hands out one
 * shared WinRegistry, whose openLocalMachine opens a path under HKEY_LOCAL_MACHINE for querying
 * values and listing subkeys. It returns a WinRegistryKey that owns the handle and closes it when
 * destroyed. Keys answer two questions, their subkey names and a string value, converting between
 * the registry's wide strings and the program's narrow ones.
 */
#include <windows.h>

#include <vector>

#include "adapter/tap_driver.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

class WinRegistryKey final : public RegistryKey {
public:
    explicit WinRegistryKey(HKEY key) : key_(key) {}
    ~WinRegistryKey() override { ::RegCloseKey(key_); }
    // Copying is deleted so the single HKEY is closed once, by its owner's destructor.
    WinRegistryKey(const WinRegistryKey&) = delete;
    WinRegistryKey& operator=(const WinRegistryKey&) = delete;

    Result<std::vector<std::string>> subkeys() const override {
        std::vector<std::string> names;
        // Walks subkeys by index from 0 until the registry reports no more items; any other
        // failure drops the partial list and returns the error.
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];  // the registry's limit for a key name
            // The length is in characters, not bytes, and is reset on every pass because the call
            // overwrites it with the name's length.
            DWORD len = static_cast<DWORD>(std::size(name));
            const LSTATUS rc =
                ::RegEnumKeyExW(key_, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return names;
            if (rc != ERROR_SUCCESS)
                return fail(windowsError("RegEnumKeyEx", static_cast<DWORD>(rc)));
            names.push_back(narrow(std::wstring_view(name, len)));
        }
    }

    std::optional<std::string> stringValue(std::string_view name) const override {
        const std::wstring wide = widen(name);
        DWORD type = 0;
        DWORD size = 0;
        // The first query passes no buffer and only learns the type and byte size; a missing value
        // or a non-string type gives nullopt rather than an error.
        if (::RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size) !=
                ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return std::nullopt;
        // One wide character beyond the reported size leaves room for a NUL the stored data may
        // lack; e.g. 10 bytes gives a buffer of 6 wchar_t.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(key_, wide.c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
            return std::nullopt;
        // The stored string may or may not end in a NUL.
        std::wstring_view text(buf.data(), got / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
        return narrow(text);
    }

private:
    HKEY key_;
};

class WinRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegistryKey>> openLocalMachine(std::string_view path) const override {
        HKEY key = nullptr;
        const LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0,
                                           KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &key);
        if (rc != ERROR_SUCCESS) {
            return fail(windowsError("RegOpenKeyEx " + std::string(path), static_cast<DWORD>(rc)));
        }
        return std::make_unique<WinRegistryKey>(key);
    }
};

}  // namespace

const Registry& systemRegistry() {
    static const WinRegistry registry;
    return registry;
}

}  // namespace veltrano
