/*
 * Finds installed web browsers through a BrowserProbe, so the same lookup runs against the real
 * machine or a fake one. The Windows lookup tries each candidate's App Paths registry entry, then
 * its %NAME% fallback paths. The Linux lookup tries each candidate's program names in the PATH
 * folders, then the usual folders, then the candidate's own folders. Both keep one entry per
 * browser name, drop browsers not found, and report them in candidate order. browserJson and
 * browsersAnswer turn the results into the JSON reply.
 */
#include "app/browsers.h"

#include <algorithm>

namespace veltrano {
namespace {

// The executable name is appended to form the registry key, e.g. this prefix followed by
// "chrome.exe".
constexpr std::string_view kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// One browser the Linux lookup knows: the names its packages install the
// program under, and the folders outside PATH that hold it.
struct PathCandidate {
    std::string_view name;
    std::string_view kind;
    std::vector<std::string_view> programs;
    std::vector<std::string_view> folders;
};

// The Linux candidates; their order here is the order of detectPathBrowsers' result.
const std::vector<PathCandidate>& pathCandidates() {
    static const std::vector<PathCandidate> candidates = {
        {"Brave",
         "chromium",
         {"brave-browser", "brave-browser-stable", "brave"},
         {"/opt/brave.com/brave"}},
        {"Chrome",
         "chromium",
         {"google-chrome", "google-chrome-stable", "chrome"},
         {"/opt/google/chrome"}},
        {"Chromium", "chromium", {"chromium", "chromium-browser"}, {"/usr/lib/chromium"}},
        {"Edge",
         "chromium",
         {"microsoft-edge", "microsoft-edge-stable", "msedge"},
         {"/opt/microsoft/msedge"}},
        {"Firefox", "firefox", {"firefox", "firefox-esr"}, {"/usr/lib/firefox", "/opt/firefox"}},
    };
    return candidates;
}

// Where packages and snaps put programs, looked at after PATH: a service or
// a desktop launcher often starts the program with a short PATH.
constexpr std::string_view kUsualFolders[] = {"/usr/bin", "/usr/local/bin", "/snap/bin"};

// An empty path means the browser was not found, so nothing is added; a name already present keeps
// its first entry.
void addOnce(std::vector<Browser>& list, std::string_view name, std::string_view kind,
             std::string path) {
    if (path.empty()) return;
    if (std::ranges::any_of(list, [&](const Browser& b) { return b.name == name; })) return;
    list.push_back(Browser{std::string(name), std::string(kind), std::move(path)});
}

// Example: "/usr/bin::/bin:" gives {"/usr/bin", "/bin"}; the empty middle entry and the trailing
// empty entry are both dropped.
std::vector<std::string> splitPath(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        // An empty entry would mean the working directory: never a browser.
        if (!part.empty()) out.emplace_back(part);
        // No further colon: the part just handled was the last one.
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

Json browserJson(const Browser& b) {
    Json j = Json::object();
    j["name"] = b.name;
    j["kind"] = b.kind;
    j["path"] = b.path;
    return j;
}

Json browsersAnswer(const std::vector<Browser>& browsers) {
    Json list = Json::array();
    for (const Browser& b : browsers) list.push_back(browserJson(b));
    return table({{"browsers", std::move(list)}});
}

const std::vector<BrowserCandidate>& browserCandidates() {
    static const std::vector<BrowserCandidate> candidates = {
        {"Brave",
         "chromium",
         "brave.exe",
         {"%ProgramFiles%\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
          "%ProgramFiles(x86)%\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
          "%LocalAppData%\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"}},
        {"Chrome",
         "chromium",
         "chrome.exe",
         {"%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe",
          "%ProgramFiles(x86)%\\Google\\Chrome\\Application\\chrome.exe",
          "%LocalAppData%\\Google\\Chrome\\Application\\chrome.exe"}},
        {"Edge",
         "chromium",
         "msedge.exe",
         {"%ProgramFiles(x86)%\\Microsoft\\Edge\\Application\\msedge.exe",
          "%ProgramFiles%\\Microsoft\\Edge\\Application\\msedge.exe"}},
        {"Firefox",
         "firefox",
         "firefox.exe",
         {"%ProgramFiles%\\Mozilla Firefox\\firefox.exe",
          "%ProgramFiles(x86)%\\Mozilla Firefox\\firefox.exe"}},
    };
    return candidates;
}

// Example with A set to "C:" and X unset: "%X%%A%" becomes "%X" plus the rest "%%A%"; "%%" names
// nothing and stays as "%", then "%A%" expands, giving "%X%C:".
std::string expandEnvironment(std::string_view text, const BrowserProbe& probe) {
    std::string out;
    while (!text.empty()) {
        const size_t open = text.find('%');
        if (open == std::string_view::npos) break;
        const size_t close = text.find('%', open + 1);
        // An unmatched '%' and everything after it are copied as they stand by the final append.
        if (close == std::string_view::npos) break;
        out.append(text.substr(0, open));
        const std::string name(text.substr(open + 1, close - open - 1));
        // "%%" has an empty name and is never looked up.
        const auto value = name.empty() ? std::nullopt : probe.getEnv(name);
        if (value) {
            out.append(*value);
            text.remove_prefix(close + 1);
        } else {
            // Kept as written; its closing '%' may open the next reference.
            out.append(text.substr(open, close - open));
            text.remove_prefix(close);
        }
    }
    out.append(text);
    return out;
}

std::string appPathExe(const BrowserProbe& probe, std::string_view exe) {
    const std::string key = std::string(kAppPaths) + std::string(exe);
    // Machine-wide registration wins over the user's when both name an existing file.
    for (const RegistryRoot root : {RegistryRoot::localMachine, RegistryRoot::currentUser}) {
        const auto value = probe.readDefaultValue(root, key);
        if (!value || value->empty()) continue;
        if (probe.isProgram(*value)) return *value;
        // Installers also register the path quoted, as a command line would.
        if (value->front() == '"') {
            const size_t close = value->find('"', 1);
            if (close != std::string::npos) {
                std::string inner = value->substr(1, close - 1);
                if (!inner.empty() && probe.isProgram(inner)) return inner;
            }
        }
    }
    return {};
}

std::vector<Browser> detectRegistryBrowsers(const BrowserProbe& probe) {
    std::vector<Browser> found;
    for (const BrowserCandidate& c : browserCandidates()) {
        std::string path = appPathExe(probe, c.exe);
        // Fallbacks are tried only when App Paths gave nothing, and the first existing one stops
        // the loop.
        for (auto it = c.fallbacks.begin(); path.empty() && it != c.fallbacks.end(); ++it) {
            std::string candidate = expandEnvironment(*it, probe);
            if (probe.isProgram(candidate)) path = std::move(candidate);
        }
        addOnce(found, c.name, c.kind, std::move(path));
    }
    return found;
}

std::vector<Browser> detectPathBrowsers(const BrowserProbe& probe) {
    // An unset PATH gives no folders, so only the usual folders and the candidate's own are
    // searched.
    std::vector<std::string> folders = splitPath(probe.getEnv("PATH").value_or(""));
    for (std::string_view usual : kUsualFolders) folders.emplace_back(usual);
    std::vector<Browser> found;
    for (const PathCandidate& c : pathCandidates()) {
        // A fresh copy for each candidate keeps one browser's own folders out of the next
        // browser's search.
        std::vector<std::string> where = folders;
        for (std::string_view own : c.folders) where.emplace_back(own);
        std::string path;
        // Folders form the outer loop: the earliest folder holding any of the names wins, and
        // within it the names are tried in listed order.
        for (auto f = where.begin(); path.empty() && f != where.end(); ++f) {
            for (std::string_view program : c.programs) {
                std::string candidate = *f;
                // Adds a separator only when the folder does not already end in one, so
                // "/usr/bin/" and "/usr/bin" give the same path.
                if (!candidate.ends_with('/')) candidate += '/';
                candidate += program;
                if (probe.isProgram(candidate)) {
                    path = std::move(candidate);
                    break;
                }
            }
        }
        addOnce(found, c.name, c.kind, std::move(path));
    }
    return found;
}

}  // namespace veltrano
