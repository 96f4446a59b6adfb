/*
 * Builds and parses the capture filter texts: a fixed head and tail around one "ip.DstAddr == "
 * term per IPv4 address, with several terms joined by " || " inside parentheses.
 * divertFilterAddresses reverses the two builders and accepts only the exact shapes they write, so
 * the four constants must stay the same for both sides; a builder that writes any other shape
 * makes its own filters fail to parse.
 */
#include "adapter/divert.h"

#include <algorithm>

#include "common/format.h"
#include "common/ipv4.h"

namespace veltrano {
namespace {

constexpr std::string_view kFilterHead = "inbound && ip && ";
constexpr std::string_view kFilterTail = " && !loopback && !impostor";
constexpr std::string_view kTerm = "ip.DstAddr == ";
constexpr std::string_view kOr = " || ";

std::string term(const std::string& ip) { return std::string(kTerm) + ip; }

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
    // One address gets no parentheses, the same text divertInboundFilter writes for it.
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
    std::string_view body =
        filter.substr(kFilterHead.size(), filter.size() - kFilterHead.size() - kFilterTail.size());
    // Parentheses mark the several-address form; only then may a " || " follow a term.
    const bool grouped = body.starts_with('(') && body.ends_with(')');
    if (grouped) body = body.substr(1, body.size() - 2);
    while (true) {
        if (!body.starts_with(kTerm)) return bad();
        body.remove_prefix(kTerm.size());
        // On the last term find gives npos, and substr(0, npos) takes the rest of the body as the
        // address.
        const size_t next = body.find(kOr);
        const std::string_view ip = body.substr(0, next);
        // A term whose text IPv4::parse rejects makes the whole filter an error.
        if (!IPv4::parse(ip)) return bad();
        if (std::ranges::find(ips, ip) == ips.end()) ips.emplace_back(ip);
        if (next == std::string_view::npos) break;
        if (!grouped) return bad();
        body.remove_prefix(next + kOr.size());
    }
    return ips;
}

}  // namespace veltrano
