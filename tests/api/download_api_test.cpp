// The download endpoints against the real HTTP server on a loopback port.
// No link is eligible here, so a started job ends at once; the transfers
// themselves are tested in tests/download.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "app/api.h"
#include "common/json.h"
#include "support/api_test.h"
#include "support/offline_deps.h"

namespace veltrano {
namespace {

// Each test gets an empty store and a downloader that writes under dir_/dl, served with only the
// download routes. The answers therefore come from those routes and the store alone.
class DownloadApi : public testing::ApiTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(loadEmptyStore());
        downloads_ = std::make_unique<Downloader>(testing::offlineDownloadDeps(dir_ / "dl"));
        RouteTable routes;
        addDownloadRoutes(routes, *downloads_, *store_);
        serve(std::move(routes));
    }

    std::unique_ptr<Downloader> downloads_;
};

TEST_F(DownloadApi, RefusalsOfTheIdleJob) {
    // Each Exchange is a path, a body, the expected status and the exact answer. With the job
    // idle, the 409 state refusal wins even over a body that is not JSON. A wrongly typed index is
    // still a 400 rather than the 409 for a missing section.
    const Exchange cases[] = {
        {"/api/download", "{}", 400, "a URL is required\n"},
        {"/api/download", R"({"url":"  "})", 400, "a URL is required\n"},
        {"/api/download", R"({"url":5})", 400,
         "bad request: \"url\" must be a string, not a number\n"},
        {"/api/download", R"({"url":"http://h/x","links":"a"})", 400,
         "bad request: \"links\" must be a list of texts, not a string\n"},
        {"/api/download/pause", "", 409, "no download is running\n"},
        {"/api/download/resume", "", 409, "nothing to resume (the download is idle)\n"},
        {"/api/download/cancel", "not json", 409, "no download is running, paused or failed\n"},
        {"/api/download/increase", "", 409, "no download is running\n"},
        {"/api/download/chunk/retry", R"({"index":0})", 409, "no such section\n"},
        {"/api/download/chunk/link", R"({"index":0,"link":"eth0"})", 409, "no such section\n"},
        {"/api/download/chunk/retry", R"({"index":"0"})", 400,
         "bad request: \"index\" must be a whole number, not a string\n"},
    };
    expectAnswers(cases);
    // These POST routes answer a GET with 405 and the text POST only.
    for (const char* path : {"/api/download", "/api/download/pause", "/api/download/increase"}) {
        auto r = client_->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(r->body, "POST only\n");
    }
    // The idle status reports size -1 for an unknown size, null chunks, and no speedBps key at
    // all.
    auto s = client_->Get("/api/download/status");
    ASSERT_TRUE(s);
    const Json j = Json::parse(s->body);
    EXPECT_EQ(j["status"], "idle");
    EXPECT_EQ(j["size"], -1);
    EXPECT_TRUE(j["chunks"].is_null());
    EXPECT_FALSE(j.contains("speedBps"));
}

// An index that does not fit an int is refused as it stands: cut to 32 bits,
// -4294967296 and 4294967296 would both name section 0.
TEST_F(DownloadApi, SectionIndexesThatDoNotFitAreBadRequests) {
    struct Case {
        const char* index;
        const char* answer;
    };
    // 2147483648 is one past the largest int and -2147483649 one below the smallest, so both are
    // out of range. 9223372036854775808 is 2^63, too big even for a signed 64-bit number, and gets
    // the decoder's too large message. 0.5 fails the whole-number check.
    const Case cases[] = {
        {"-4294967296", "bad request: \"index\" is out of range\n"},
        {"4294967296", "bad request: \"index\" is out of range\n"},
        {"2147483648", "bad request: \"index\" is out of range\n"},
        {"-2147483649", "bad request: \"index\" is out of range\n"},
        {"9223372036854775808", "bad request: \"index\" is too large\n"},
        {"0.5", "bad request: \"index\" must be a whole number, not a fractional number\n"},
    };
    // Both section routes apply the same index checks. The link is a valid text, so only the index
    // is at fault.
    for (const char* path : {"/api/download/chunk/retry", "/api/download/chunk/link"}) {
        for (const Case& c : cases) {
            auto [status, body] =
                post(path, std::string(R"({"link":"eth0","index":)") + c.index + "}");
            EXPECT_EQ(status, 400) << path << " " << c.index;
            EXPECT_EQ(body, c.answer) << path << " " << c.index;
        }
    }
}

// The directory is stored trimmed, an empty one falls back to the default downloads, and only GET
// and POST are allowed.
TEST_F(DownloadApi, DirectoryReadsAndWritesTheStore) {
    auto r = client_->Get("/api/download/dir");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"dir\":\"downloads\"}\n");
    auto [status, body] = post("/api/download/dir", R"({"dir":"  /srv/files "})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{\"dir\":\"/srv/files\"}\n");
    EXPECT_EQ(store_->downloadDir(), "/srv/files");
    std::tie(status, body) = post("/api/download/dir", R"({"dir":""})");
    EXPECT_EQ(body, "{\"dir\":\"downloads\"}\n");
    auto put = client_->Put("/api/download/dir", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->body, "GET or POST only\n");
}

// One start shows how the request is normalised. The URL is trimmed and named by its last segment,
// b.iso, and chunks 0 is accepted. The unknown mode odd is taken as spread, duplicate is dropped
// since the mode is not stable, and the checksum is trimmed and lowercased.
TEST_F(DownloadApi, StartAnswersTheJobThenResumeAndCancel) {
    auto [status, body] =
        post("/api/download", R"({"url":" http://127.0.0.1:1/a/b.iso ","chunks":0,)"
                              R"("mode":"odd","duplicate":true,"links":["eth0"],)"
                              R"("expectedSha256":" ABC "})");
    ASSERT_EQ(status, 200) << body;
    Json j = Json::parse(body);
    EXPECT_EQ(j["url"], "http://127.0.0.1:1/a/b.iso");
    EXPECT_EQ(j["filename"], "b.iso");
    EXPECT_EQ(j["status"], "running");
    EXPECT_EQ(j["mode"], "spread");
    EXPECT_FALSE(j.contains("duplicate"));  // only with stable
    EXPECT_EQ(j["expectedSha256"], "abc");
    EXPECT_EQ(j["destDir"], (dir_ / "dl").string());
    EXPECT_EQ(j["id"].get<std::string>().size(), 15u);
    {
        // The downloader's lock comes before the job's.
        const auto job = downloads_->current();
        MutexLock g(job->mu);
        // The job's Links field is read under job->mu and holds the list sent in the request.
        EXPECT_EQ(job->Links, std::vector<std::string>{"eth0"});
    }
    // The answer is the public status, none of the job's bookkeeping.
    const std::set<std::string> statusKeys = {
        "id",         "url",       "filename",   "size",           "chunks",
        "totalBytes", "status",    "message",    "expectedSha256", "actualSha256",
        "shaOk",      "startedAt", "finishedAt", "rangeSupported", "singleLink",
        "mode",       "duplicate", "destPath",   "destDir",        "speedBps",
        "rateBps",    "etaSeconds"};
    // Every key in the answer must be a public status key; the job's internal fields must not leak
    // into it.
    for (const auto& [key, value] : j.items()) EXPECT_TRUE(statusKeys.contains(key)) << key;
    for (const char* key : {"Paused", "Cancelled", "DeletePartial", "PartDir"})
        EXPECT_FALSE(j.contains(key)) << key;

    // With no eligible link the run fails, with a message and a finishedAt stamp.
    ASSERT_TRUE(downloads_->waitRunEnded(std::chrono::seconds(10)));
    j = Json::parse(client_->Get("/api/download/status")->body);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_TRUE(j["message"].get<std::string>().starts_with("No healthy enabled link available."));
    EXPECT_TRUE(j.contains("finishedAt"));

    // Resuming the failed job sets it running again, and it fails the same way before the cancel.
    std::tie(status, body) = post("/api/download/resume", "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Json::parse(body)["status"], "running");
    ASSERT_TRUE(downloads_->waitRunEnded(std::chrono::seconds(10)));
    // Cancel is accepted on the failed job. A second cancel is refused with 409, since a cancelled
    // job is not running, paused or failed.
    std::tie(status, body) = post("/api/download/cancel", R"({"deletePartial":true})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{\"ok\":true}\n");
    j = Json::parse(client_->Get("/api/download/status")->body);
    EXPECT_EQ(j["status"], "cancelled");
    EXPECT_EQ(j["message"], "Cancelled — the partial download was deleted.");
    std::tie(status, body) = post("/api/download/cancel", "");
    EXPECT_EQ(status, 409);
}

// The mode is read from the request once; the record says it back, and
// duplicate stays only with stable.
TEST_F(DownloadApi, ModeOfTheRequestComesBackInTheRecord) {
    // Each case gives extra fields for the start body, the expected mode, and whether duplicate
    // comes back.
    struct Case {
        const char* fields;
        const char* mode;
        bool duplicate;
    };
    // The mode match is case-sensitive, so Stable falls back to spread and loses duplicate like
    // any other mode.
    const Case cases[] = {
        {R"("mode":"stable","duplicate":true)", "stable", true},
        {R"("mode":"stable")", "stable", false},
        {R"("mode":"spread","duplicate":true)", "spread", false},
        {R"("mode":"Stable","duplicate":true)", "spread", false},
        {R"("duplicate":true)", "spread", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        auto [status, body] = post(
            "/api/download", std::string(R"({"url":"http://127.0.0.1:1/x",)") + c.fields + "}");
        ASSERT_EQ(status, 200) << body;
        const Json j = Json::parse(body);
        EXPECT_EQ(j["mode"], c.mode);
        EXPECT_EQ(j.value("duplicate", false), c.duplicate);
        // Each run must end before the next case starts its own job, and the status after the end
        // still reports the mode.
        ASSERT_TRUE(downloads_->waitRunEnded(std::chrono::seconds(10)));
        EXPECT_EQ(Json::parse(client_->Get("/api/download/status")->body)["mode"], c.mode);
    }
}

}  // namespace
}  // namespace veltrano
