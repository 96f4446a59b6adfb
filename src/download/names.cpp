/*
 * Turns URLs and names from servers or users into file names that stay inside the download folder,
 * and derives the part-folder and part-file paths of a download. filenameFromURL feeds
 * safeFilename; freeFilename uses fitFilename to add a " (n)" mark without passing
 * kMaxFilenameBytes.
 */
#include <cctype>

#include <fmt/format.h>

#include "common/sha256.h"
#include "download/download.h"

namespace veltrano {

std::string safeFilename(std::string_view name) {
    std::string s(name);
    // A NUL would end the name at the system call (another file than the
    // job's); the other control characters would travel into the folder
    // listing and every message that names the file.
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '_';
    }
    // A leading drive letter is dropped, so "C:\dir\a.txt" ends up as "a.txt" after the separator
    // cut below.
    if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])))
        s = s.substr(2);
    if (const size_t at = s.find_last_of("/\\"); at != std::string::npos) {
        // A bare separator is left as it is and then falls back below.
        if (at + 1 < s.size() || s.size() > 1) s = s.substr(at + 1);
    }
    // Each pair is erased and the search starts over: "..evil" gives "evil", and "..." leaves ".",
    // which falls back to "download.bin".
    for (size_t at; (at = s.find("..")) != std::string::npos;) s.erase(at, 2);
    if (s.empty() || s == "." || s == "/" || s == "\\") return "download.bin";
    return s;
}

std::string filenameFromURL(std::string_view url, std::string_view override) {
    if (!override.empty()) return safeFilename(override);
    std::string u(url);
    if (u.ends_with('/')) u.pop_back();
    if (const size_t at = u.rfind('/'); at != std::string::npos) u = u.substr(at + 1);
    if (const size_t q = u.find('?'); q != std::string::npos) u = u.substr(0, q);
    if (u.empty()) return "download.bin";
    return safeFilename(u);
}

std::string fitFilename(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    // Where a UTF-8 character begins at or before `at`.
    auto boundary = [&](std::string_view s, size_t at) {
        while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) --at;
        return at;
    };
    std::string_view ext;
    // An extension is kept only when it has at most 16 bytes with its dot and the dot is not the
    // first byte; ".bashrc" is all stem.
    if (const size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16)
        ext = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    // For a 300-byte "…x.tar" and a 255-byte limit, the stem keeps 251 bytes, stepped back to a
    // character start.
    const size_t keep = boundary(stem, std::min(stem.size(), maxBytes - ext.size()));
    return std::string(stem.substr(0, keep)) + std::string(ext);
}

std::string freeFilename(const std::string& name,
                         const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;
    std::string_view ext;
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        ext = std::string_view(name).substr(dot);
    const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    for (int n = 1;; ++n) {
        const std::string mark = fmt::format(" ({})", n);
        const std::string base =
            fitFilename(std::string(stem) + std::string(ext), kMaxFilenameBytes - mark.size());
        // The mark goes before the extension the fitted name kept.
        const size_t keptExt = base.ends_with(ext) ? ext.size() : 0;
        std::string candidate =
            base.substr(0, base.size() - keptExt) + mark + base.substr(base.size() - keptExt);
        // "report.pdf" taken gives "report (1).pdf"; at 9999 the candidate is returned even if it
        // is taken.
        if (!taken(candidate) || n == 9999) return candidate;
    }
}

std::string sanitizeLinkName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = name[i];
        size_t len = 1;
        // Each multi-byte UTF-8 character becomes a single '_': "Wi-Fi é" gives "Wi-Fi__".
        if (c >= 0xf0)
            len = 4;
        else if (c >= 0xe0)
            len = 3;
        else if (c >= 0xc0)
            len = 2;
        if (len == 1 && (std::isalnum(c) || c == '-' || c == '_'))
            out += static_cast<char>(c);
        else
            out += '_';
        i += len;
    }
    return out.empty() ? "link" : out;
}

std::filesystem::path partDirFor(const std::filesystem::path& destDir, std::string_view url) {
    // The same URL always maps to the same folder, so a later run finds its parts; 12 hex digits
    // keep the name short.
    return destDir / ".parts" / sha256Hex(url).substr(0, 12);
}

std::filesystem::path partFile(const std::filesystem::path& partDir, int index) {
    return partDir / fmt::format("chunk-{:03d}.part", index);
}

}  // namespace veltrano
