/*
 * Tests the access decision for the web page and API. decideAccess takes one request (whether the
 * peer is on loopback, the peer's user if known, the query, the Cookie header and the
 * Authorization header) and returns whether it passes, the refusal's status and message, any
 * cookie to set, and the caller's account. All cases share one config built by config(): a fixed
 * start-up token, a start user of 1000, and an access group whose id is 990. Further tests cover
 * userAllowed on its own and the helpers startingUser, sameSecret and readSecretFile.
 */
#include <gtest/gtest.h>

#include "app/access.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// 32 characters long; the refusal rows use its first 16 characters and a copy with only the last
// character changed, so only the whole value passes.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "shared-secret-of-the-lan";
// Returned by the config's accessGroupId callback; a Unix caller is a member if this is either its
// primary gid or one of its supplementary groups.
constexpr std::uint32_t kVeltranoGid = 990;

// Builds a Unix peer: admin only when uid is 0, and inAccessGroup is left false, so group
// membership must come from gid and groups.
PeerUser user(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups = {}) {
    return PeerUser{.account = Caller{.uid = uid, .gid = gid, .groups = std::move(groups)},
                    .admin = uid == 0,
                    .inAccessGroup = false,
                    .name = "uid " + std::to_string(uid)};
}

// startedBy 1000 lets uid 1000 in as the user who started the program; a secret is set only when
// one is passed, as the second table does.
AccessConfig config(std::string secret = {}) {
    return AccessConfig{
        .token = kToken, .secret = std::move(secret), .startedBy = 1000, .accessGroupId = [] {
            return std::optional<std::uint32_t>(kVeltranoGid);
        }};
}

TEST(Access, WhoPassesAndWhoIsToldWhatToDo) {
    // The three ways a request can carry the start-up token: the cookie named kAccessCookie, a
    // Bearer header, and a token parameter among other query parameters.
    const std::string cookieToken = std::string(kAccessCookie) + "=" + kToken;
    const std::string bearerToken = std::string("Bearer ") + kToken;
    const std::string queryToken = std::string("a=1&token=") + kToken;
    struct Case {
        const char* name;
        bool loopback;
        std::optional<PeerUser> peer;
        std::string query, cookie, authorization;
        bool allowed;
        int status;  // when refused
        // Only a token found in the query sets the cookie; a token already sent as cookie or
        // bearer does not set it again.
        bool setsCookie = false;
    };
    const PeerUser stranger = user(4321, kNoGroup);
    // Windows peers have no Unix account, so only their admin and inAccessGroup flags decide.
    PeerUser windowsAdmin{.account = std::nullopt, .admin = true, .name = "PC\\ann"};
    PeerUser windowsMember{.account = std::nullopt, .inAccessGroup = true, .name = "PC\\bob"};
    // Loopback refusals are 403 and a client elsewhere without a key gets 401. In the
    // percent-encoded row the final %66 decodes to 'f', so the value equals kToken and passes.
    const Case cases[] = {
        {"root", true, user(0, 0), "", "", "", true, 0},
        {"the sudo user", true, user(1000, 1000), "", "", "", true, 0},
        {"a member by a supplementary group", true, user(1001, 1001, {27, kVeltranoGid}), "", "",
         "", true, 0},
        {"a member by the primary group", true, user(1002, kVeltranoGid), "", "", "", true, 0},
        {"an administrator on Windows", true, windowsAdmin, "", "", "", true, 0},
        {"a group member on Windows", true, windowsMember, "", "", "", true, 0},
        {"a stranger", true, stranger, "", "", "", false, 403},
        {"an unknown caller", true, std::nullopt, "", "", "", false, 403},
        {"a stranger with the token in the query", true, stranger, queryToken, "", "", true, 0,
         true},
        {"a stranger with the token percent-encoded", true, stranger,
         "token=0123456789abcdef0123456789abcde%66", "", "", true, 0, true},
        {"a stranger with the cookie", true, stranger, "", "x=1; " + cookieToken, "", true, 0},
        {"a stranger with the bearer", true, stranger, "", "", bearerToken, true, 0},
        {"a stranger with a wrong token", true, stranger, "token=0123456789abcdef", "", "", false,
         403},
        {"a stranger with a token one character off", true, stranger, "",
         std::string(kAccessCookie) + "=0123456789abcdef0123456789abcdee", "", false, 403},
        {"a stranger with another cookie's value", true, stranger, "",
         std::string("other=") + kToken, "", false, 403},
        {"an empty bearer", true, stranger, "", "", "Bearer ", false, 403},
        {"a client elsewhere without a key", false, std::nullopt, "", "", "", false, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decideAccess(config(), {.loopbackPeer = c.loopback,
                                               .peer = c.peer,
                                               .query = c.query,
                                               .cookieHeader = c.cookie,
                                               .authorization = c.authorization});
        EXPECT_EQ(d.allowed, c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(d.status, c.status);
            // Every refusal tells the user how to get in by pointing at a ?token= address.
            EXPECT_NE(d.message.find("?token="), std::string::npos) << d.message;
        }
        EXPECT_EQ(!d.setCookie.empty(), c.setsCookie) << d.setCookie;
        // A known peer that passes becomes the caller with its account, which is nullopt for a
        // Windows peer.
        if (c.allowed && c.peer) {
            EXPECT_EQ(d.caller, c.peer->account);
        }
    }
}

TEST(Access, TheRefusalOfAStrangerNamesTheGroupAndTheToken) {
    // No query, cookie or header, so only the user rules apply, and the refusal names the user and
    // the access group.
    const auto d = decideAccess(config(), {.loopbackPeer = true, .peer = user(4321, kNoGroup)});
    EXPECT_EQ(d.status, 403);
    EXPECT_NE(d.message.find("uid 4321"), std::string::npos) << d.message;
    EXPECT_NE(d.message.find("group \"veltrano\""), std::string::npos) << d.message;
}

TEST(Access, TheCookieIsHttpOnlyStrictAndForTheWholeSite) {
    const std::string query = std::string("token=") + kToken;
    // No peer is given: the query token alone is enough on loopback.
    const auto d = decideAccess(config(), {.loopbackPeer = true, .query = query});
    ASSERT_TRUE(d.allowed);
    EXPECT_EQ(d.setCookie,
              std::string(kAccessCookie) + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(d.caller, std::nullopt);  // nobody known: the program's own
}

TEST(Access, NoGroupNoMembersAndNoSudoUserNoException) {
    AccessConfig c = config();
    // Without an access group, being in gid 990 counts for nothing; without a start user, uid 1000
    // is a stranger too; root still passes.
    c.accessGroupId = [] { return std::nullopt; };
    c.startedBy = std::nullopt;
    EXPECT_FALSE(userAllowed(c, user(1000, 1000)));
    EXPECT_FALSE(userAllowed(c, user(1001, kVeltranoGid, {kVeltranoGid})));
    EXPECT_TRUE(userAllowed(c, user(0, 0)));
    // A Veltrano run by an ordinary user lets that user in.
    c.ownUser = 1000;
    EXPECT_TRUE(userAllowed(c, user(1000, 1000)));
    EXPECT_FALSE(userAllowed(c, user(1001, 1001)));
}

TEST(Access, BeyondLoopbackOnlyTheSecretLetsAClientElsewhereIn) {
    // With a secret set, loopback users are judged as before, but a client elsewhere needs the
    // secret itself.
    const AccessConfig c = config(kSecret);
    struct Case {
        const char* name;
        bool loopback;
        std::optional<PeerUser> peer;
        std::string query, cookie, authorization;
        bool allowed;
        int status;
    };
    const std::string secretCookie = std::string(kAccessCookie) + "=" + kSecret;
    // The lowercase "bearer " row passes, so the scheme word is matched regardless of case. The
    // start-up token is refused elsewhere with 401, and a peer user claimed by a client elsewhere
    // is ignored.
    const Case cases[] = {
        {"elsewhere, nothing", false, std::nullopt, "", "", "", false, 401},
        {"elsewhere, the bearer", false, std::nullopt, "", "", std::string("bearer ") + kSecret,
         true, 0},
        {"elsewhere, the cookie", false, std::nullopt, "", secretCookie, "", true, 0},
        {"elsewhere, the secret in the query", false, std::nullopt, std::string("token=") + kSecret,
         "", "", true, 0},
        {"elsewhere, the start-up token", false, std::nullopt, std::string("token=") + kToken, "",
         "", false, 401},
        {"elsewhere, a wrong bearer", false, std::nullopt, "", "", "Bearer nope", false, 401},
        // A client elsewhere is never taken for a user of this machine.
        {"elsewhere, claiming root", false, user(0, 0), "", "", "", false, 401},
        {"loopback, root", true, user(0, 0), "", "", "", true, 0},
        {"loopback, a stranger", true, user(4321, kNoGroup), "", "", "", false, 403},
        {"loopback, a stranger with the secret", true, user(4321, kNoGroup), "", "",
         std::string("Bearer ") + kSecret, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto d = decideAccess(c, {.loopbackPeer = k.loopback,
                                        .peer = k.peer,
                                        .query = k.query,
                                        .cookieHeader = k.cookie,
                                        .authorization = k.authorization});
        EXPECT_EQ(d.allowed, k.allowed);
        if (!k.allowed) {
            EXPECT_EQ(d.status, k.status);
        }
    }
}

TEST(Access, StartingUserAndSecretComparison) {
    // The first argument wins when both are given; an empty or non-numeric value, such as "10x" or
    // "-1", counts as none.
    EXPECT_EQ(startingUser("1000", ""), 1000u);
    EXPECT_EQ(startingUser("", "1001"), 1001u);
    EXPECT_EQ(startingUser("1000", "1001"), 1000u);
    EXPECT_EQ(startingUser("", ""), std::nullopt);
    EXPECT_EQ(startingUser("10x", "-1"), std::nullopt);
    // Unequal lengths never match, including a prefix and an empty string.
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_FALSE(sameSecret("", "a"));
}

TEST(Access, SecretFileIsTrimmedAndMustBeLongEnough) {
    const testing::TempDir dir;
    const auto good = dir / "secret";
    const auto shortOne = dir / "short";
    // The leading spaces and trailing newline are trimmed on reading.
    ASSERT_TRUE(writeFileAtomic(good, "  a-long-enough-secret\n"));
    ASSERT_TRUE(writeFileAtomic(shortOne, "short\n"));
    EXPECT_EQ(readSecretFile(good.string()).value_or(""), "a-long-enough-secret");
    // The five-character secret is refused while the twenty-character one is kept; a missing file
    // gives no secret either.
    EXPECT_FALSE(readSecretFile(shortOne.string()));
    EXPECT_FALSE(readSecretFile((dir / "missing").string()));
}

}  // namespace
}  // namespace veltrano
