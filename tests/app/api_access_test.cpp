// The access gate in front of a real server: what it asks the system, what
// it lets through and what the handler then knows of the caller.
#include <gtest/gtest.h>

#include <mutex>

#include "app/api_access.h"
#include "common/sys.h"
#include "support/loopback_api.h"

namespace veltrano {
namespace {

// Shared secret given to the gate's config. The second test sends it first as a query parameter
// and then as a cookie to get past a refusal.
constexpr const char *kToken = "feedfacefeedfacefeedfacefeedface";

// Stands in for the system lookup of who owns a connection. It answers every whoIs with the one
// user given at construction, or with a notFound error when there is none, and records each
// ConnectionEnds it was asked about.
class FakePeerUsers final : public PeerUsers {
public:
    explicit FakePeerUsers(std::optional<PeerUser> user) : user_(std::move(user)) {}
    // The ends are recorded before deciding, so a failed lookup still shows up in asked(). The
    // lock is needed because the server calls this from its own threads while the test thread
    // reads asked().
    Result<PeerUser> whoIs(const ConnectionEnds &ends) override {
        const std::lock_guard lock(mu_);
        asked_.push_back(ends);
        if (!user_) return fail(ErrorKind::notFound, "nobody");
        return *user_;
    }
    // Only the access group's name resolves, to 990. That is the id member() lists among its
    // account groups, even though member() leaves inAccessGroup false.
    std::optional<std::uint32_t> groupId(std::string_view name) override {
        if (name == kAccessGroup) return 990;
        return std::nullopt;
    }
    // Returns a copy taken under the lock, so the test can inspect it while requests keep
    // arriving.
    std::vector<ConnectionEnds> asked() {
        const std::lock_guard lock(mu_);
        return asked_;
    }

private:
    std::mutex mu_;  // guards asked_
    std::optional<PeerUser> user_;
    std::vector<ConnectionEnds> asked_;
};

// A server whose one route records the caller it was given.
struct GatedApi {
    // Builds the single route, puts the ApiAccess check in front of it as the gate, then starts a
    // loopback server over that table. The handler captures this, so the object must stay where it
    // was built while the server runs.
    explicit GatedApi(std::unique_ptr<PeerUsers> users) {
        RouteTable routes;
        routes.add(
            Route{.path = "/api/who", .handler = [this](const HttpRequest &req, HttpResponse &res) {
                      const std::lock_guard lock(mu);
                      // Copies whatever the gate attached as req.caller, so tests can compare the
                      // identity the route was handed.
                      seen = req.caller;
                      ++calls;
                      writeJSON(res, Json{{"ok", true}});
                  }});
        // Held by shared_ptr so the gate lambda keeps the checker alive for as long as the route
        // table holds the lambda.
        auto access = std::make_shared<ApiAccess>(AccessConfig{.token = kToken}, std::move(users));
        // The gate sees the request head before any route runs; the second test shows that a
        // refusal here leaves calls at 0.
        routes.setGate([access](HttpRequest &head) { return access->check(head); });
        api = std::make_unique<testing::LoopbackApi>(std::move(routes));
    }
    std::mutex mu;  // guards seen and calls
    ActingAs seen;
    int calls = 0;
    std::unique_ptr<testing::LoopbackApi> api;
};

// A user with neither the admin flag nor the access-group flag, whose account groups hold the id
// groupId reports for the access group.
PeerUser member() {
    return PeerUser{.account = Caller{.uid = 1500, .gid = 100, .groups = {990}},
                    .admin = false,
                    .inAccessGroup = false,
                    .name = "ann (uid 1500)"};
}

// One request must lead to exactly one whoIs, carrying both ends of the loopback connection. Both
// sides share the address, but the server's port and the client's port differ.
TEST(ApiAccessGate, AsksForTheClientsEndAndHandsTheCallerToTheRoute) {
    auto fake = std::make_unique<FakePeerUsers>(member());
    FakePeerUsers *users = fake.get();
    GatedApi g(std::move(fake));
    ASSERT_TRUE(g.api->serving());
    auto r = g.api->client()->Get("/api/who");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The route gets the account part of the PeerUser, not its name or flags.
    EXPECT_EQ(g.seen, member().account);

    const auto asked = users->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].localAddr, "127.0.0.1");
    EXPECT_EQ(asked[0].remoteAddr, "127.0.0.1");
    EXPECT_GT(asked[0].localPort, 0);
    EXPECT_GT(asked[0].remotePort, 0);
    EXPECT_NE(asked[0].localPort, asked[0].remotePort);
}

// A user with no group and an empty group list, so nothing but the token can let it in.
TEST(ApiAccessGate, AStrangerIsRefusedBeforeTheRouteAndTheTokenLetsItIn) {
    GatedApi g(std::make_unique<FakePeerUsers>(PeerUser{
        .account = Caller{.uid = 4321, .gid = kNoGroup, .groups = {}}, .name = "uid 4321"}));
    ASSERT_TRUE(g.api->serving());
    auto refused = g.api->client()->Get("/api/who");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    // The refusal body names the user by the PeerUser's name field.
    EXPECT_NE(refused->body.find("uid 4321 may not use Veltrano"), std::string::npos)
        << refused->body;
    EXPECT_EQ(g.calls, 0);

    // The token in the query lets the request through, and the answer sets a cookie holding it, so
    // later requests need not repeat it.
    auto visit = g.api->client()->Get(std::string("/api/who?token=") + kToken);
    ASSERT_TRUE(visit);
    EXPECT_EQ(visit->status, 200);
    EXPECT_EQ(visit->get_header_value("Set-Cookie"),
              std::string("veltrano_key=") + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    // The token lets the user in; files are still made as that user.
    EXPECT_EQ(g.seen, (Caller{.uid = 4321, .gid = kNoGroup, .groups = {}}));

    // Sending that cookie back also passes the gate, and no new Set-Cookie is issued for it.
    auto later =
        g.api->client()->Get("/api/who", {{"Cookie", std::string("veltrano_key=") + kToken}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(later->get_header_value("Set-Cookie"), "");
}

// Uses the real owner lookup, so the outcome depends on who runs the test: root is let in and seen
// as uid 0, while any other user is refused.
TEST(ApiAccessGate, TheRealOwnerOfALoopbackClientIsTheCaller) {
    const auto self = processUserId();
    // Without a numeric process user there is nothing to compare against, so the test is skipped.
    if (!self)
        GTEST_SKIP() << "callers have no numeric user here; the owner table is read on Windows";
    GatedApi g(makeSystemPeerUsers());
    ASSERT_TRUE(g.api->serving());
    auto r = g.api->client()->Get("/api/who");
    ASSERT_TRUE(r);
    if (*self != 0) {
        // Not root, not the sudo user, no member: only the token would do.
        EXPECT_EQ(r->status, 403);
        return;
    }
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(g.seen);
    EXPECT_EQ(g.seen->uid, 0u);
}

}  // namespace
}  // namespace veltrano
