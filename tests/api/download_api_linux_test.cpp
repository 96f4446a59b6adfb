// The download endpoints with a job that really fetches: one loopback link
// and the misbehaving test server, so that what a request body does to the
// sections and files can be seen.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "app/api.h"
#include "common/files.h"
#include "common/json.h"
#include "download/misbehaving_server.h"
#include "support/api_test.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::Misbehave;

class DownloadApiTransfer : public testing::ApiTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(loadEmptyStore());
        server_ = std::make_unique<testing::MisbehavingServer>(std::string(256, 'v'));
        downloads_ = std::make_unique<Downloader>(DownloadDeps{
            .eligibleLinks =
                [] {
                    Link l;
                    l.name = "a";
                    l.ip = "127.0.0.2";
                    l.up = l.healthy = true;
                    return std::vector<Link>{l};
                },
            .clientFor =
                [](const Link& l) {
                    return std::make_unique<HttpClient>(HttpBinding{l.ip, ""});
                },
            .addUsage = [](const std::string&, uint64_t) {},
            .downloadDir = [this] { return (dir_ / "dl").string(); },
        });
        RouteTable routes;
        addDownloadRoutes(routes, *downloads_, *store_);
        serve(std::move(routes));
    }
    Json endedStatus() {
        EXPECT_TRUE(downloads_->waitRunEnded(30s));
        return Json::parse(client_->Get("/api/download/status")->body);
    }

    std::unique_ptr<testing::MisbehavingServer> server_;
    std::unique_ptr<Downloader> downloads_;
};

// A failed job's sections are open to retry and relink, so an index cut to
// 32 bits would act on section 0; refused, it leaves every section alone.
TEST_F(DownloadApiTransfer, SectionIndexesThatDoNotFitChangeNothing) {
    server_->set(Misbehave::Forbidden);
    auto [status, body] =
        post("/api/download", {{"url", server_->url()}, {"chunks", 2}, {"mode", "stable"}});
    ASSERT_EQ(status, 200) << body;
    const Json before = endedStatus();
    ASSERT_EQ(before["status"], "failed") << before["message"];
    ASSERT_EQ(before["chunks"].size(), 2u);
    const size_t gets = server_->gets();

    for (const char* path : {"/api/download/chunk/retry", "/api/download/chunk/link"}) {
        for (const int64_t index : {-4294967296LL, 4294967296LL, -4294967295LL}) {
            std::tie(status, body) = post(path, {{"index", index}, {"link", "a"}});
            EXPECT_EQ(status, 400) << path << " " << index;
            EXPECT_EQ(body, "bad request: \"index\" is out of range\n") << path << " " << index;
        }
    }
    const Json after = Json::parse(client_->Get("/api/download/status")->body);
    EXPECT_EQ(after["chunks"], before["chunks"]);
    EXPECT_EQ(server_->gets(), gets);

    // The same body with an index that fits does act on the section.
    std::tie(status, body) = post("/api/download/chunk/link", {{"index", 0}, {"link", "a"}});
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(Json::parse(client_->Get("/api/download/status")->body)["chunks"][0]["link"], "a");
}

// The count is clamped (below 1 → 8, above 256 → 256) before it becomes an
// int, so a count past 32 bits never wraps to a small one.
TEST_F(DownloadApiTransfer, ChunkCountsClampWithoutWrapping) {
    struct Case {
        const char* chunks;
        int status;
        size_t planned;
    };
    const Case cases[] = {
        {"0", 200, 8},
        {"-4294967295", 200, 8},   // 1 when cut to 32 bits
        {"4294967297", 200, 256},  // 1 when cut to 32 bits
        {"2147483648", 200, 256},  // negative when cut to 32 bits
        {"9223372036854775808", 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks);
        auto r = client_->Post(
            "/api/download",
            std::string(R"({"url":")") + server_->url() + R"(","chunks":)" + c.chunks + "}",
            "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, c.status) << r->body;
        if (c.status != 200) continue;
        const Json s = endedStatus();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(s["chunks"].size(), c.planned);
    }
}

// The queue's routes: a start when nothing runs, the list, a removal of an
// id it does not hold, and the request's faults as /api/download has them.
TEST_F(DownloadApiTransfer, QueueRoutes) {
    auto [status, body] = post("/api/download/queue", {{"url", server_->url()}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(Json::parse(body)["started"]["url"], server_->url());
    EXPECT_EQ(endedStatus()["status"], "done");
    EXPECT_EQ(Json::parse(client_->Get("/api/download/queue")->body),
              Json::parse(R"({"queue":[],"skipped":[]})"));
    std::tie(status, body) = post("/api/download/queue/remove", {{"id", 7}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body, "no queued download has the id 7\n");
    std::tie(status, body) = post("/api/download/queue", {{"url", "  "}});
    EXPECT_EQ(status, 400);
    std::tie(status, body) = post("/api/download/queue/remove", {{"id", "seven"}});
    EXPECT_EQ(status, 400);
}

// The speed limit of a request: none when absent, zero or negative, the
// slowest one taken when too slow, and a wrong type a bad request.
TEST_F(DownloadApiTransfer, SpeedLimitOfTheRequest) {
    struct Case {
        const char* maxBps;
        int status;
        int64_t limit;  // 0: none in the answer
    };
    const Case cases[] = {
        {"null", 200, 0},          {"0", 200, 0},        {"-5", 200, 0}, {"1000", 200, 65536},
        {"1048576", 200, 1048576}, {"\"fast\"", 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBps);
        auto r = client_->Post("/api/download",
                               std::string(R"({"url":")") + server_->url() +
                                   R"(","overwrite":true,"maxBps":)" + c.maxBps + "}",
                               "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, c.status) << r->body;
        if (c.status != 200) continue;
        const Json s = endedStatus();
        ASSERT_EQ(s["status"], "done") << s["message"];
        if (c.limit == 0)
            EXPECT_FALSE(s.contains("maxBps"));
        else
            EXPECT_EQ(s["maxBps"], c.limit);
    }
}

// The limit of the current download, set while it runs: the status says
// it at once; 0 takes it away; there is nothing to limit before a job.
TEST_F(DownloadApiTransfer, SpeedLimitOfTheRunningDownload) {
    auto [status, body] = post("/api/download/limit", {{"maxBps", 1 << 20}});
    EXPECT_EQ(status, 409) << body;
    server_->set(Misbehave::StallMidBody);  // keeps it running
    std::tie(status, body) = post("/api/download", {{"url", server_->url()}, {"chunks", 1}});
    ASSERT_EQ(status, 200) << body;
    auto limitNow = [&] {
        return Json::parse(client_->Get("/api/download/status")->body).value("maxBps", 0);
    };
    struct Case {
        Json maxBps;
        int status;
        int64_t inForce;
    };
    const Case cases[] = {
        {1 << 20, 200, 1 << 20}, {1000, 200, 65536}, {0, 200, 0}, {-3, 200, 0}, {"fast", 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBps.dump());
        std::tie(status, body) = post("/api/download/limit", {{"maxBps", c.maxBps}});
        ASSERT_EQ(status, c.status) << body;
        if (c.status != 200) continue;
        EXPECT_EQ(Json::parse(body)["maxBps"], c.inForce);
        EXPECT_EQ(limitNow(), c.inForce);
    }
    std::tie(status, body) = post("/api/download/cancel", {{"deletePartial", true}});
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(endedStatus()["status"], "cancelled");
}

// A queued download moves to the place asked for (past the end: last); an
// id the queue does not hold is refused.
TEST_F(DownloadApiTransfer, QueuedDownloadsMove) {
    server_->set(Misbehave::StallMidBody);  // the current one keeps running
    auto [status, body] = post("/api/download/queue", {{"url", server_->url("/now.bin")}});
    ASSERT_EQ(status, 200) << body;
    std::vector<int> ids;
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) {
        std::tie(status, body) = post("/api/download/queue", {{"url", server_->url(name)}});
        ASSERT_EQ(status, 200) << body;
        ids.push_back(Json::parse(body)["id"].get<int>());
    }
    auto order = [&] {
        std::string names;
        const Json list = Json::parse(client_->Get("/api/download/queue")->body);
        for (const Json& q : list["queue"]) names += q["filename"].get<std::string>() + " ";
        return names;
    };
    std::tie(status, body) = post("/api/download/queue/move", {{"id", ids[2]}, {"position", 0}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(order(), "c.bin a.bin b.bin ");
    std::tie(status, body) = post("/api/download/queue/move", {{"id", ids[0]}, {"position", 99}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(order(), "c.bin b.bin a.bin ");
    std::tie(status, body) = post("/api/download/queue/move", {{"id", 99}, {"position", 0}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body, "no queued download has the id 99\n");
    for (int id : ids) EXPECT_EQ(post("/api/download/queue/remove", {{"id", id}}).first, 200);
    EXPECT_EQ(post("/api/download/cancel", {{"deletePartial", true}}).first, 200);
    EXPECT_EQ(endedStatus()["status"], "cancelled");
}

// "a\u0000b.bin" once wrote the file "a" while the job said "a\0b.bin".
TEST_F(DownloadApiTransfer, NulInTheFilenameNeitherCutsTheNameNorOverwrites) {
    std::filesystem::create_directories(dir_ / "dl");
    std::ofstream(dir_ / "dl" / "a") << "keep";
    auto [status, body] =
        post("/api/download", {{"url", server_->url()}, {"filename", std::string("a\0b.bin", 7)}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(Json::parse(body)["filename"], "a_b.bin");
    const Json s = endedStatus();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(s["destPath"], (dir_ / "dl" / "a_b.bin").string());
    EXPECT_EQ(readFile(dir_ / "dl" / "a_b.bin").value_or(""), std::string(256, 'v'));
    EXPECT_EQ(readFile(dir_ / "dl" / "a").value_or(""), "keep");
}

TEST_F(DownloadApiTransfer, UnwritableDestinationIsRefusedBeforeAnyRequest) {
    std::filesystem::create_directories(dir_ / "dl");
    std::ofstream(dir_ / "dl" / "blocker") << "x";
    const auto folder = dir_ / "dl" / "blocker" / "sub";
    auto [status, body] =
        post("/api/download", {{"url", server_->url()}, {"destDir", folder.string()}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body, "Could not create the download folder " + folder.string() +
                        ": Not a directory. Choose another download folder.\n");
    EXPECT_TRUE(server_->seen().empty());
    EXPECT_EQ(Json::parse(client_->Get("/api/download/status")->body)["status"], "idle");
}

}  // namespace
}  // namespace veltrano
