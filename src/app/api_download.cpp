#include <algorithm>

#include "app/api.h"
#include "common/format.h"
#include "common/json.h"

namespace veltrano {
namespace {

Json okAnswer() { return table({{"ok", true}}); }

}  // namespace

void addDownloadRoutes(RouteTable& routes, Downloader& downloads, Store& store) {
    routes.add("/api/download", [&downloads](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        DownloadRequest r;
        int64_t chunks = 0;
        std::string mode;
        BodyReader body(req.body);
        body.get("url", r.url).get("chunks", chunks).get("filename", r.filename);
        body.get("expectedSha256", r.expectedSHA).get("mode", mode).get("duplicate", r.duplicate);
        body.get("destDir", r.destDir).get("links", r.links);
        int64_t connections = 0;
        body.get("overwrite", r.overwrite).get("connectionsPerLink", connections);
        r.connectionsPerLink = static_cast<int>(std::clamp<int64_t>(connections, 0, 16));
        if (!body.ok()) {
            writeError(res, 400, "bad request: " + *body.error());
            return;
        }
        r.url = std::string(trimSpace(r.url));
        if (r.url.empty()) {
            writeError(res, 400, "a URL is required");
            return;
        }
        // Clamped while still 64-bit, so no count wraps on the way to int.
        r.chunks = chunks < 1 ? 8 : static_cast<int>(std::min<int64_t>(chunks, 256));
        r.mode = parseDownloadMode(mode);
        r.filename = std::string(trimSpace(r.filename));
        r.destDir = std::string(trimSpace(r.destDir));
        auto job = downloads.start(std::move(r));
        if (!job) {
            writeError(res, 409, job.error().message());
            return;
        }
        writeJSON(res, job->record);
    });
    routes.add("/api/download/status", [&downloads](const HttpRequest&, HttpResponse& res) {
        writeJSON(res, downloads.status());
    });
    routes.add("/api/download/pause", [&downloads](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        if (auto r = downloads.pause(); !r) return writeError(res, 409, r.error().message());
        writeJSON(res, okAnswer());
    });
    routes.add("/api/download/resume", [&downloads](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        auto job = downloads.resume();
        if (!job) return writeError(res, 409, job.error().message());
        writeJSON(res, job->record);
    });
    routes.add("/api/download/cancel", [&downloads](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        bool del = false;
        BodyReader body(req.body);
        body.get("deletePartial", del);
        if (!body.ok()) del = false;
        if (auto r = downloads.cancel(del); !r) return writeError(res, 409, r.error().message());
        writeJSON(res, okAnswer());
    });
    routes.add("/api/download/dir", [&store](const HttpRequest& req, HttpResponse& res) {
        if (!allowGetOrPost(req, res)) return;
        if (req.method == "GET") return writeJSON(res, table({{"dir", store.downloadDir()}}));
        std::string dir;
        BodyReader body(req.body);
        body.get("dir", dir);
        if (!body.ok()) return writeError(res, 400, "bad request: " + *body.error());
        writeJSON(res, table({{"dir", store.setDownloadDir(dir)}}));
    });
    // Both name a section by its index and a link by its name.
    auto sectionRoute = [&routes, &downloads](const char* path, auto action) {
        routes.add(path, [&downloads, action](const HttpRequest& req, HttpResponse& res) {
            if (!allowPostOnly(req, res)) return;
            // Read as int by the reader, which refuses what does not fit:
            // a cut-down 64-bit index would name another section.
            int index = 0;
            std::string link;
            BodyReader body(req.body);
            body.get("index", index).get("link", link);
            if (!body.ok()) return writeError(res, 400, "bad request: " + *body.error());
            auto r = (downloads.*action)(index, std::string(trimSpace(link)));
            if (!r) return writeError(res, 409, r.error().message());
            writeJSON(res, okAnswer());
        });
    };
    sectionRoute("/api/download/chunk/retry", &Downloader::retryChunk);
    sectionRoute("/api/download/chunk/link", &Downloader::setChunkLink);
    routes.add("/api/download/increase", [&downloads](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        auto r = downloads.increaseSections();
        if (!r) return writeError(res, 409, r.error().message());
        writeJSON(res, table({{"index", *r}, {"ok", true}}));
    });
}

}  // namespace veltrano
