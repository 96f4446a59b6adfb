/*
 * Decides whether an API request may pass, judging by the peer's user and by any key in the query,
 * the Authorization header or the cookie; it also reads the configured secret from its file.
 * decideAccess builds the list of accepted keys: the start-up token only for a loopback peer, plus
 * the secret when one is set. It looks for a match first in "token" query values, then in a bearer
 * header, then in the access cookie. The request passes when a key matches or userAllowed approves
 * a loopback peer. A refusal gives 401 off loopback and 403 on it, with wording chosen by whether
 * a wrong key was seen.
 */
#include "app/access.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"

namespace veltrano {
namespace {

// Shortest secret readSecretFile accepts, counted in bytes after trimming.
constexpr size_t kMinSecretLength = 16;

// Strips spaces, tabs, CR and LF at both ends; text made only of these gives empty.
std::string_view trim(std::string_view s) {
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(start, end - start + 1);
}

// Value of one hex digit in either case, or -1 for anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a '+' stays itself, as a browser's address bar keeps it.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only with two hex digits after it: "%41" becomes 'A', while "%4" at the
        // end or "%zz" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every value of `name` in a list of name=value items split by `sep`.
std::vector<std::string> valuesOf(std::string_view list, char sep, std::string_view name,
                                  bool decode) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const auto end = list.find(sep);
        const std::string_view item = trim(list.substr(0, end));
        // With no separator left, the rest is the last item and the loop ends after it.
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        const auto eq = item.find('=');
        // Names match exactly, case included, after trimming; an item without '=' is skipped, as
        // are empty items.
        if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
        const std::string_view value = item.substr(eq + 1);
        // Only query values are percent-decoded; cookie values are kept as sent.
        out.push_back(decode ? percentDecoded(value) : std::string(value));
    }
    return out;
}

// The scheme word matches case-insensitively, and the trimmed text after the first space is the
// key, which may be empty.
std::optional<std::string> bearerOf(std::string_view authorization) {
    authorization = trim(authorization);
    const auto space = authorization.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (lowerAscii(authorization.substr(0, space)) != "bearer") return std::nullopt;
    return std::string(trim(authorization.substr(space + 1)));
}

// The whole text must be a decimal number that fits 32 bits: "1000" passes, while "10x", "-1" or
// an overflow give nullopt.
std::optional<std::uint32_t> parseUid(std::string_view s) {
    std::uint32_t uid = 0;
    if (s.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return uid;
}

constexpr const char* kTokenHint =
    "open the address with ?token= that Veltrano printed on its console when it started";

}  // namespace

// Differing lengths return at once; for equal lengths the XOR of every byte pair is ORed together,
// so the loop never exits early.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// SUDO_UID is used when it parses; PKEXEC_UID only otherwise.
std::optional<std::uint32_t> startingUser(std::string_view sudoUid, std::string_view pkexecUid) {
    if (auto uid = parseUid(sudoUid)) return uid;
    return parseUid(pkexecUid);
}

// Passes admins, members of the access group as the system reported, uid 0, the starting user and
// the process's own user, then a primary or supplementary match with the looked-up group. Without
// a lookup function, or when the lookup finds no group, the answer is no.
bool userAllowed(const AccessConfig& config, const PeerUser& user) {
    if (user.admin || user.inAccessGroup) return true;
    if (!user.account) return false;
    const Caller& c = *user.account;
    if (c.uid == 0) return true;
    if (config.startedBy && *config.startedBy == c.uid) return true;
    if (config.ownUser && *config.ownUser == c.uid) return true;
    const auto group = config.accessGroupId ? config.accessGroupId() : std::nullopt;
    if (!group) return false;
    return c.gid == *group || std::ranges::find(c.groups, *group) != c.groups.end();
}

AccessDecision decideAccess(const AccessConfig& config, const AccessRequest& req) {
    // The start-up token lets in a user of this machine only; beyond it the
    // secret alone does.
    std::vector<std::string_view> keys;
    // The token counts only from a loopback peer, so a client elsewhere can pass only with the
    // secret; an empty token or secret is never added as a key.
    if (req.loopbackPeer && !config.token.empty()) keys.push_back(config.token);
    if (!config.secret.empty()) keys.push_back(config.secret);
    const auto isKey = [&](std::string_view k) {
        bool match = false;
        // Every key is compared, and because sameSecret comes before ||, it still runs after a
        // match.
        for (const auto key : keys) match = sameSecret(k, key) || match;
        return match;
    };

    std::optional<std::string> matched;
    bool fromQuery = false;
    bool wrongKey = false;
    // Every query value is checked, so one good value passes even beside wrong ones, which still
    // set wrongKey.
    for (const auto& k : valuesOf(req.query, '&', "token", true)) {
        if (isKey(k)) {
            matched = k;
            fromQuery = true;
        } else {
            wrongKey = true;
        }
    }
    if (!matched) {
        if (const auto bearer = bearerOf(req.authorization)) {
            if (isKey(*bearer))
                matched = *bearer;
            else
                wrongKey = true;
        }
    }
    if (!matched) {
        // The loop stops at the first accepted cookie; wrong cookies seen before it still set
        // wrongKey.
        for (const auto& k : valuesOf(req.cookieHeader, ';', kAccessCookie, false)) {
            if (isKey(k)) {
                matched = k;
                break;
            }
            wrongKey = true;
        }
    }

    AccessDecision d;
    // The user check applies only to a loopback peer whose user the system could tell.
    const bool userPasses = req.loopbackPeer && req.peer && userAllowed(config, *req.peer);
    if (userPasses || matched) {
        d.allowed = true;
        // The caller is the peer's account when known, even when a key let the request in;
        // otherwise it stays nullopt.
        if (req.peer) d.caller = req.peer->account;
        // A cookie is set only for a query match, so the browser needs ?token= just once; bearer
        // and cookie matches set none.
        if (matched && fromQuery) {
            d.setCookie =
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kAccessCookie, *matched);
        }
        return d;
    }
    // A client off loopback gets 401 whatever it sent.
    if (!req.loopbackPeer) {
        d.status = 401;
        d.message =
            "unauthorized: this Veltrano is shared beyond its own machine and asks for its "
            "secret: send the header \"Authorization: Bearer <secret>\", or open this address "
            "with ?token=<secret> once in the browser";
        return d;
    }
    d.status = 403;
    // A wrong key takes precedence over the user-based wording.
    if (wrongKey) {
        d.message = fmt::format(
            "forbidden: the key given is not this start's (Veltrano makes a new one each time it "
            "starts): {}",
            kTokenHint);
    } else if (req.peer) {
        d.message = fmt::format(
            "forbidden: {} may not use Veltrano: it is open to root, the user who started it and "
            "the members of the group \"{}\". Ask the PC's owner to add you to that group (then "
            "log in again), or {}",
            req.peer->name, kAccessGroup, kTokenHint);
    } else {
        d.message =
            fmt::format("forbidden: Veltrano could not tell which user is calling: {}", kTokenHint);
    }
    return d;
}

// The file is trimmed only at its ends, keeping inner white space; 15 bytes after trimming fail
// and 16 pass.
Result<std::string> readSecretFile(const std::string& path) {
    auto text = readFile(path);
    if (!text) return fail(Error::wrap("the secret file: ", text.error()));
    const std::string secret(trim(*text));
    if (secret.size() < kMinSecretLength) {
        return fail(fmt::format("the secret in {} is too short: it needs at least {} characters",
                                path, kMinSecretLength));
    }
    return secret;
}

}  // namespace veltrano
