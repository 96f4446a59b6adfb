#include "links/links.h"

#include <initializer_list>

namespace veltrano {
namespace {

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string guessKind(std::string_view name, std::string_view description) {
    std::string joined(name);
    joined += ' ';
    joined += description;
    const std::string text = lowerAscii(joined);

    // The order matters: a "Wireless USB" stick is Wi-Fi, a "USB mobile
    // broadband" modem is cellular, so the narrower tests come first.
    if (containsAny(text, {"wi-fi", "wifi", "wlan"}) || text.starts_with("wl") ||
        text.find("wireless") != std::string::npos) {
        return "Wi-Fi";
    }
    if (containsAny(text, {"apple mobile device", "remote ndis", "internet sharing", "usbncm"})) {
        return "USB tether";
    }
    if (containsAny(text, {"wwan", "cellular"})) return "Cellular/WWAN";
    if (containsAny(text, {"rmnet", "pdp", "mobile", "fibocom", "quectel", "sierra"})) {
        return "Cellular/WWAN";
    }
    if (containsAny(text, {"usb", "rndis", "tether"})) return "USB tether";
    if (text.find("eth") != std::string::npos || text.starts_with("en") || text.starts_with("em")) {
        return "Ethernet";
    }
    return "Other";
}

int kindPriority(std::string_view kind) {
    if (kind == "Wi-Fi") return 1;
    if (kind == "Ethernet") return 2;
    if (kind == "USB tether") return 3;
    if (kind == "Cellular/WWAN") return 4;
    return 5;
}

}  // namespace veltrano
