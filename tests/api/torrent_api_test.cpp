// The torrent endpoints against the real HTTP server on a loopback port,
// with a manager whose tracker never answers: the jobs stay where the API
// puts them. The runs themselves are tested in tests/torrent.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/api.h"
#include "common/json.h"
#include "support/api_test.h"
#include "support/base64.h"
#include "support/offline_deps.h"
#include "torrent/bencode.h"

namespace veltrano {
namespace {

// A one-piece, single-file .torrent in base64 (a 5-byte file "x").
std::string torrentB64() {
    // Twenty bytes give one piece hash; with length 5 and piece length 16 the file fits one piece,
    // since ceil(5/16) = 1, which is why the add answer has pieceCount 1.
    std::string pieces(20, 'h');
    const std::string file = bencode(BValue(BDict{
        {"info", BDict{{"name", "x"}, {"length", 5}, {"piece length", 16}, {"pieces", pieces}}},
    }));
    // Returned as base64 because the add endpoint takes the file in the JSON field "torrentB64".
    return testing::base64(file);
}

class TorrentApi : public testing::ApiTest {
protected:
    // Each test gets a new manager whose list file lives in the fixture's folder dir_, and the
    // server is started with the torrent routes only.
    void SetUp() override {
        TorrentDeps deps = testing::offlineTorrentDeps();
        manager_ = std::make_unique<TorrentManager>(std::move(deps), dir_ / "torrents.json");
        RouteTable routes;
        addTorrentRoutes(routes, *manager_);
        serve(std::move(routes));
    }

    // Held by the fixture for the whole test, since the routes were built against this manager.
    std::unique_ptr<TorrentManager> manager_;
};

TEST_F(TorrentApi, RefusalsAnswerWithTheirStatusAndText) {
    // Each row gives a path, a body, the expected status and the exact body text. A malformed body
    // is 400 and an unknown id is 404, except for a piece retry, which answers 409. Indices in
    // "wanted" must be numbers, so ["0"] is refused.
    const Exchange cases[] = {
        {"/api/torrents/add", "{}", 400, "paste a magnet link or a .torrent file\n"},
        {"/api/torrents/add", R"({"magnet":3})", 400,
         "bad request: \"magnet\" must be a string, not a number\n"},
        {"/api/torrents/add", R"({"magnet":"  magnet:?xt=urn:btih:zz  "})", 400,
         "magnet info hash is neither 40-char hex nor 32-char base32\n"},
        {"/api/torrents/remove", "not json", 400, "an id is required\n"},
        {"/api/torrents/remove", R"({"id":"  "})", 400, "an id is required\n"},
        {"/api/torrents/remove", R"({"id":"nope"})", 404, "no such torrent\n"},
        {"/api/torrents/pause", "{}", 400, "an id is required\n"},
        {"/api/torrents/pause", R"({"id":"nope"})", 404, "no such torrent\n"},
        {"/api/torrents/resume", R"({"id":"nope"})", 404, "no such torrent\n"},
        {"/api/torrents/piece/retry", R"({"id":"nope"})", 400, "an id and an index are required\n"},
        {"/api/torrents/piece/retry", R"({"index":0})", 400, "an id and an index are required\n"},
        {"/api/torrents/piece/retry", R"({"id":"nope","index":0})", 409, "no such torrent\n"},
        {"/api/torrents/files", "not json", 400, "an id and a list of wanted files are required\n"},
        {"/api/torrents/files", R"({"id":"x"})", 400,
         "an id and a list of wanted files are required\n"},
        {"/api/torrents/files", R"({"id":"x","wanted":["0"]})", 400,
         "an id and a list of wanted files are required\n"},
        {"/api/torrents/files", R"({"id":"nope","wanted":[0]})", 404, "no such torrent\n"},
    };
    expectAnswers(cases);
    // The method is checked too: a GET on an action path gets 405.
    auto r = client_->Get("/api/torrents/add");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "POST only\n");
}

TEST_F(TorrentApi, AnAddedTorrentIsListedControlledAndRemoved) {
    auto r = client_->Get("/api/torrents");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"torrents\":[]}\n");

    // Built by the JSON writer: a Windows path's backslashes need escaping.
    const Json request = {{"torrentB64", torrentB64()}, {"saveDir", (dir_ / "out").string()}};
    auto [status, body] = post("/api/torrents/add", request.dump());
    ASSERT_EQ(status, 200) << body;
    const Json added = Json::parse(body);
    // The id from the add answer is used by every later request.
    const std::string id = added["id"];
    EXPECT_EQ(added["name"], "x");
    EXPECT_EQ(added["pieceCount"], 1);

    // With pieceCount 1 only index 0 is a piece, so index 1 is refused with 409 while index 0 is
    // retried.
    EXPECT_EQ(post("/api/torrents/piece/retry", R"({"id":")" + id + R"(","index":1})"),
              std::make_pair(409, std::string("no such piece\n")));
    EXPECT_EQ(post("/api/torrents/piece/retry", R"({"id":")" + id + R"(","index":0})"),
              std::make_pair(200, std::string("{\"ok\":true}\n")));
    // A file list is chosen by index; an index that is no file is refused.
    EXPECT_EQ(post("/api/torrents/files", R"({"id":")" + id + R"(","wanted":[1]})"),
              std::make_pair(400, std::string("no such file: 1\n")));
    auto [chose, chosen] = post("/api/torrents/files", R"({"id":")" + id + R"(","wanted":[0]})");
    EXPECT_EQ(chose, 200) << chosen;
    EXPECT_EQ(Json::parse(chosen)["files"][0]["wanted"], true);
    // After a pause the list shows the job as "paused" and still holds exactly one entry.
    EXPECT_EQ(post("/api/torrents/pause", R"({"id":")" + id + R"("})").first, 200);
    auto list = Json::parse(client_->Get("/api/torrents")->body)["torrents"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "paused");
    EXPECT_EQ(post("/api/torrents/resume", R"({"id":")" + id + R"("})").first, 200);
    // With deleteFiles set, the answer counts the files removed; here it removes the one file "x"
    // with no failures, and the list is empty again.
    EXPECT_EQ(
        post("/api/torrents/remove", R"({"id":")" + id + R"(","deleteFiles":true})"),
        std::make_pair(200, std::string("{\"ok\":true,\"deletedFiles\":1,\"failedFiles\":0}\n")));
    EXPECT_EQ(client_->Get("/api/torrents")->body, "{\"torrents\":[]}\n");
}

}  // namespace
}  // namespace veltrano
