// Who may use the API. Veltrano runs as root and acts on files and on the
// PC's routing, so a request passes only when it comes from:
//  - a process on this machine (over loopback) whose user is root (an
//    administrator), the user Veltrano runs as, the user who started it
//    through sudo or pkexec, or a member of the group "veltrano"; or
//  - a client that carries a key: the start-up token Veltrano prints on its
//    console (on loopback), or the configured secret (from anywhere), given
//    once as "?token=" (answered with a cookie) or on every request as
//    "Authorization: Bearer".
// When Veltrano listens beyond loopback, a client elsewhere passes only with
// the secret. The decision is a pure function of what the request and the
// system tell; the system is asked through PeerUsers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/caller.h"
#include "common/error.h"
#include "system/peer_user.h"

namespace veltrano {

// The cookie a "?token=" visit is answered with.
inline constexpr std::string_view kAccessCookie = "veltrano_key";

struct AccessConfig {
    // The start-up token; never empty.
    std::string token = {};
    // The secret that a client beyond loopback must carry; empty when none
    // is configured (and then Veltrano listens on loopback only).
    std::string secret = {};
    // The uid that started Veltrano through sudo or pkexec, if any.
    std::optional<std::uint32_t> startedBy = std::nullopt;
    // The uid Veltrano runs as: its own user could read the token anyway.
    std::optional<std::uint32_t> ownUser = std::nullopt;
    // The id of the group "veltrano", looked up at each check.
    std::function<std::optional<std::uint32_t>()> accessGroupId = {};
};

// What the check knows of one request.
struct AccessRequest {
    // The client's address is a loopback one: its socket is on this machine.
    bool loopbackPeer = false;
    // The user behind the client's socket; nullopt when the system could not
    // tell (always so for a client elsewhere).
    std::optional<PeerUser> peer = std::nullopt;
    std::string_view query = {};          // the raw query text
    std::string_view cookieHeader = {};   // the Cookie header
    std::string_view authorization = {};  // the Authorization header
};

struct AccessDecision {
    bool allowed = false;
    // Refused: 403 (a known user without the right) or 401 (a key is needed),
    // with a sentence that says what to do.
    int status = 0;
    std::string message;
    // Allowed: who the request acts as (nullopt: the program itself).
    ActingAs caller;
    // Allowed through "?token=": the Set-Cookie value that lets the browser
    // in from then on.
    std::string setCookie;
};

[[nodiscard]] AccessDecision decideAccess(const AccessConfig& config, const AccessRequest& req);

// Whether the user may use Veltrano without a key.
[[nodiscard]] bool userAllowed(const AccessConfig& config, const PeerUser& user);

// The uid in SUDO_UID, else in PKEXEC_UID, given their values ("" when
// unset); nullopt when neither holds a number.
[[nodiscard]] std::optional<std::uint32_t> startingUser(std::string_view sudoUid,
                                                        std::string_view pkexecUid);

// Equal texts, compared in a time that does not depend on where they differ.
[[nodiscard]] bool sameSecret(std::string_view a, std::string_view b);

// The secret in a -secret-file: its content without surrounding white space.
// Fails when the file cannot be read or holds fewer than 16 characters.
[[nodiscard]] Result<std::string> readSecretFile(const std::string& path);

}  // namespace veltrano
