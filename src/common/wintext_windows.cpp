/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page functions. Turns a Windows error
 * code into an Error that carries the system's message and, for a few common codes, a POSIX errno.
 */
#include <windows.h>
#include <winsock2.h>

#include <cerrno>

#include "common/wintext.h"

namespace veltrano {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    // The first call, with no buffer, returns the length needed. The second call fills a string of
    // exactly that length.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

Error windowsError(std::string_view what, unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its pointer in text, hence the
    // cast of its address. LocalFree below releases it.
    const DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
        0, nullptr);
    std::string message =
        len > 0 ? narrow(std::wstring_view(text, len)) : "Windows error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    // Trailing CR, LF and periods are stripped, so a message ending in ".\r\n" reads as a plain
    // clause after what.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    int portable;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            portable = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            portable = EACCES;
            break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            portable = EEXIST;
            break;
        case WSAEADDRINUSE:
            portable = EADDRINUSE;
            break;
        // A code with no match is passed through as the Windows number itself.
        default:
            portable = static_cast<int>(code);
    }
    return Error::withErrno(std::string(what) + ": " + message, portable);
}

}  // namespace veltrano
