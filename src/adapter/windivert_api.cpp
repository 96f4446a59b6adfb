/*
 * Builds the texts handed to WinDivert and the messages for its failures: a capture filter over
 * distinct destination addresses, the filter text actually opened, and the explanations for a
 * failed load or open, chosen by Windows error code.
 */
#include "adapter/windivert_api.h"

#include <algorithm>

namespace veltrano {

std::string winDivertFilter(const std::vector<IPv4>& addresses) {
    std::vector<IPv4> distinct;
    for (const IPv4 ip : addresses) {
        // Keeps the first occurrence of each address, so the order of the terms follows the input.
        if (std::ranges::find(distinct, ip) == distinct.end()) distinct.push_back(ip);
    }
    if (distinct.empty()) return {};
    std::string terms;
    for (const IPv4 ip : distinct) {
        if (!terms.empty()) terms += " || ";
        terms += "ip.DstAddr == " + ip.text();
    }
    // Parentheses keep the || terms together under the surrounding &&, e.g. "inbound && ip &&
    // (ip.DstAddr == A || ip.DstAddr == B) && !loopback && !impostor".
    if (distinct.size() > 1) terms = "(" + terms + ")";
    return "inbound && ip && " + terms + " && !loopback && !impostor";
}

std::string winDivertOpenFilter(std::string_view filter) {
    // An empty filter becomes "false", so the handle opens but captures nothing.
    return filter.empty() ? std::string("false") : std::string(filter);
}

std::string_view winDivertLoadPrefix() { return "could not load WinDivert.dll ("; }

std::string winDivertLoadSuffix() {
    return "). The file must sit next to the Veltrano exe, with WinDivert64.sys beside it. "
           "Download WinDivert 2.2.2 from " +
           std::string(kWinDivertDownloadURL) +
           " and copy x64/WinDivert.dll and x64/WinDivert64.sys next to the exe";
}

std::string winDivertLoadMessage(std::string_view cause) {
    return std::string(winDivertLoadPrefix()) + std::string(cause) + winDivertLoadSuffix();
}

std::string winDivertOpenHint(uint32_t code) {
    // Codes without a specific hint fall through to a pointer to the documentation.
    switch (code) {
        case 2:
            return "WinDivert64.sys was not found next to WinDivert.dll. Copy x64/WinDivert64.sys "
                   "from the WinDivert 2.2.2 zip beside the exe.";
        case 5:
            return "Run Veltrano as Administrator (right-click > Run as administrator). WinDivert "
                   "needs admin to install its driver.";
        case 127:
            return "WinDivert.dll is the wrong version or corrupt. Re-download WinDivert 2.2.2 "
                   "from " +
                   std::string(kWinDivertDownloadURL) + ".";
        default:
            return "See the WinDivert docs (" + std::string(kWinDivertDocsURL) +
                   ") for this error code.";
    }
}

}  // namespace veltrano
