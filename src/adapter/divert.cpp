#include "adapter/divert.h"

#include <algorithm>
#include <charconv>

#include "common/format.h"

namespace veltrano {
namespace {

constexpr std::string_view kFilterHead = "inbound && ip && ";
constexpr std::string_view kFilterTail = " && !loopback && !impostor";
constexpr std::string_view kTerm = "ip.DstAddr == ";
constexpr std::string_view kOr = " || ";

std::string term(const std::string& ip) { return std::string(kTerm) + ip; }

// Four decimal parts of 0..255 without leading zeros: the form the link
// records carry, and nothing that iptables could read as another option.
bool dottedQuad(std::string_view text) {
    int parts = 0;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc{} || end != part.data() + part.size() || value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

std::string divertInboundFilter(const Link& link) {
    return std::string(kFilterHead) + term(link.ip) + std::string(kFilterTail);
}

std::string divertInboundFilterMulti(const std::vector<Link>& links) {
    std::vector<std::string> ips;
    for (const Link& link : links) {
        if (link.ip.empty() || std::ranges::find(ips, link.ip) != ips.end()) continue;
        ips.push_back(link.ip);
    }
    if (ips.empty()) return {};
    if (ips.size() == 1) return std::string(kFilterHead) + term(ips[0]) + std::string(kFilterTail);
    std::string out = std::string(kFilterHead) + "(";
    for (size_t i = 0; i < ips.size(); ++i) {
        if (i > 0) out += kOr;
        out += term(ips[i]);
    }
    return out + ")" + std::string(kFilterTail);
}

Result<std::vector<std::string>> divertFilterAddresses(std::string_view filter) {
    std::vector<std::string> ips;
    if (filter.empty()) return ips;
    const auto bad = [&] { return fail("unrecognised capture filter " + quote(filter)); };
    if (!filter.starts_with(kFilterHead) || !filter.ends_with(kFilterTail)) return bad();
    std::string_view body = filter.substr(kFilterHead.size(),
                                          filter.size() - kFilterHead.size() - kFilterTail.size());
    const bool grouped = body.starts_with('(') && body.ends_with(')');
    if (grouped) body = body.substr(1, body.size() - 2);
    while (true) {
        if (!body.starts_with(kTerm)) return bad();
        body.remove_prefix(kTerm.size());
        const size_t next = body.find(kOr);
        const std::string_view ip = body.substr(0, next);
        if (!dottedQuad(ip)) return bad();
        if (std::ranges::find(ips, ip) == ips.end()) ips.emplace_back(ip);
        if (next == std::string_view::npos) break;
        if (!grouped) return bad();
        body.remove_prefix(next + kOr.size());
    }
    return ips;
}

}  // namespace veltrano
