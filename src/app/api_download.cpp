/*
 * Registers the download endpoints on top of a Downloader and the Store's default download folder.
 * The start and enqueue routes share downloadRequest, which reads the JSON body, clamps and trims
 * its fields, and stamps the request with the caller. The other control routes read at most a few
 * fields. Each turns a body the reader rejects into 400 and a Downloader failure into 409. The
 * exceptions are the start refusals, which can be 403, and the folder check, which can be 403 or
 * 400. The two section routes come from one helper that binds a Downloader member function.
 * Handlers hold references to downloads and store, so both must outlive the route table.
 */
#include <algorithm>
#include <optional>

#include "app/api.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "common/json.h"

namespace veltrano {
namespace {

// The shared {"ok": true} body for control routes that have nothing else to report.
Json okAnswer() { return table({{"ok", true}}); }

// A folder the caller may not write to is the caller's to fix (403); any
// other refusal of a start is the job's state (409).
int startRefusalStatus(const Error& e) { return e.kind() == ErrorKind::denied ? 403 : 409; }

// The body of a start (of the download now, or in the queue) as a request;
// none, with the answer written, when it is not one.
std::optional<DownloadRequest> downloadRequest(const HttpRequest& req, HttpResponse& res) {
    DownloadRequest r;
    // chunks and connections are read into 64-bit locals so that oversized values can be clamped
    // instead of truncated.
    int64_t chunks = 0;
    std::string mode;
    BodyReader body(req.body);
    body.get("url", r.url).get("chunks", chunks).get("filename", r.filename);
    body.get("expectedSha256", r.expectedSHA).get("mode", mode).get("duplicate", r.duplicate);
    body.get("destDir", r.destDir).get("links", r.links);
    int64_t connections = 0;
    body.get("overwrite", r.overwrite).get("connectionsPerLink", connections);
    body.get("maxBps", r.maxBps);
    // A negative limit becomes 0. The clamps run before the ok check, but their results are thrown
    // away if the body is rejected.
    r.maxBps = std::max<int64_t>(r.maxBps, 0);
    // Connections per link are held within 0..16: 40 becomes 16 and -3 becomes 0.
    r.connectionsPerLink = static_cast<int>(std::clamp<int64_t>(connections, 0, 16));
    if (!body.ok()) {
        writeError(res, 400, "bad request: " + *body.error());
        return std::nullopt;
    }
    // The URL is trimmed before the emptiness check, so a URL made only of spaces is refused with
    // 400.
    r.url = std::string(trimSpace(r.url));
    if (r.url.empty()) {
        writeError(res, 400, "a URL is required");
        return std::nullopt;
    }
    // Clamped while still 64-bit, so no count wraps on the way to int.
    r.chunks = chunks < 1 ? 8 : static_cast<int>(std::min<int64_t>(chunks, 256));
    r.mode = parseDownloadMode(mode);
    r.filename = std::string(trimSpace(r.filename));
    r.destDir = std::string(trimSpace(r.destDir));
    // The caller that the access gate recorded travels with the request into the downloader.
    r.caller = req.caller;
    return r;
}

}  // namespace

void addDownloadRoutes(RouteTable& routes, Downloader& downloads, Store& store) {
    routes.add({.path = "/api/download",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        auto r = downloadRequest(req, res);
                        if (!r) return;
                        // On success the job's record is the answer; a refusal goes through
                        // startRefusalStatus, so a denied folder gives 403 and anything else 409.
                        auto job = downloads.start(std::move(*r));
                        if (!job) {
                            writeError(res, startRefusalStatus(job.error()), job.error().message());
                            return;
                        }
                        writeJSON(res, job->record);
                    },
                .changesState = true,
                .extensionMayCall = true});
    routes.add({.path = "/api/download/queue",
                .methods = Methods::getOrPost,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        // GET only lists the queue; POST parses a body, runs the same validation
                        // as a direct start, and enqueues.
                        if (req.method == "GET") return writeJSON(res, downloads.queued());
                        auto r = downloadRequest(req, res);
                        if (!r) return;
                        auto queued = downloads.enqueue(std::move(*r));
                        if (!queued) {
                            return writeError(res, startRefusalStatus(queued.error()),
                                              queued.error().message());
                        }
                        writeJSON(res, *queued);
                    },
                .changesState = true,
                .getReads = true});
    routes.add({.path = "/api/download/queue/remove",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        int id = 0;
                        BodyReader body(req.body);
                        body.get("id", id);
                        if (!body.ok())
                            return writeError(res, 400, "bad request: " + *body.error());
                        // Whether the id names a queued job is decided by the downloader; a
                        // refusal answers 409.
                        if (auto r = downloads.dequeue(id); !r)
                            return writeError(res, 409, r.error().message());
                        writeJSON(res, okAnswer());
                    },
                .changesState = true});
    routes.add({.path = "/api/download/queue/move",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        int id = 0;
                        int position = 0;
                        BodyReader body(req.body);
                        body.get("id", id).get("position", position);
                        if (!body.ok())
                            return writeError(res, 400, "bad request: " + *body.error());
                        // The downloader decides which ids and positions are valid; a refusal
                        // answers 409.
                        if (auto r = downloads.moveQueued(id, position); !r)
                            return writeError(res, 409, r.error().message());
                        writeJSON(res, okAnswer());
                    },
                .changesState = true});
    routes.add({.path = "/api/download/limit",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        int64_t maxBps = 0;
                        BodyReader body(req.body);
                        body.get("maxBps", maxBps);
                        if (!body.ok())
                            return writeError(res, 400, "bad request: " + *body.error());
                        // The answer reports the value the downloader returned, under maxBps, not
                        // the number the caller sent.
                        auto r = downloads.setSpeedLimit(maxBps);
                        if (!r) return writeError(res, 409, r.error().message());
                        writeJSON(res, table({{"maxBps", *r}, {"ok", true}}));
                    },
                .changesState = true});
    // The browser extension may call this route as well as the page.
    routes.add({.path = "/api/download/status",
                .handler = [&downloads](const HttpRequest&,
                                        HttpResponse& res) { writeJSON(res, downloads.status()); },
                .maxBody = kNoBody,
                .extensionMayCall = true});
    routes.add({.path = "/api/download/pause",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest&, HttpResponse& res) {
                        if (auto r = downloads.pause(); !r)
                            return writeError(res, 409, r.error().message());
                        writeJSON(res, okAnswer());
                    },
                .maxBody = kNoBody,
                .changesState = true});
    routes.add({.path = "/api/download/resume",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest&, HttpResponse& res) {
                        // The resumed job's record becomes the answer.
                        auto job = downloads.resume();
                        if (!job) return writeError(res, 409, job.error().message());
                        writeJSON(res, job->record);
                    },
                .maxBody = kNoBody,
                .changesState = true});
    routes.add({.path = "/api/download/cancel",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest& req, HttpResponse& res) {
                        bool del = false;
                        BodyReader body(req.body);
                        body.get("deletePartial", del);
                        // An unreadable body is not an error here; it cancels without deleting the
                        // partial file.
                        if (!body.ok()) del = false;
                        if (auto r = downloads.cancel(del); !r)
                            return writeError(res, 409, r.error().message());
                        writeJSON(res, okAnswer());
                    },
                .changesState = true});
    routes.add(
        {.path = "/api/download/dir",
         .methods = Methods::getOrPost,
         .handler =
             [&store](const HttpRequest& req, HttpResponse& res) {
                 // GET reports the current default folder; POST changes it.
                 if (req.method == "GET")
                     return writeJSON(res, table({{"dir", store.downloadDir()}}));
                 std::string dir;
                 BodyReader body(req.body);
                 body.get("dir", dir);
                 if (!body.ok()) return writeError(res, 400, "bad request: " + *body.error());
                 // Only a folder a caller could save into becomes everyone's default;
                 // it is looked at, not made. Empty goes back to the default.
                 if (const std::string_view d = trimSpace(dir); req.caller && !d.empty()) {
                     auto ok =
                         asCaller(req.caller, [&] { return checkWritableFolder(std::string(d)); });
                     if (!ok) {
                         return writeError(res, ok.error().kind() == ErrorKind::denied ? 403 : 400,
                                           ok.error().message());
                     }
                 }
                 // The untrimmed value goes to setDownloadDir, and its return value is what the
                 // answer reports.
                 writeJSON(res, table({{"dir", store.setDownloadDir(dir)}}));
             },
         .changesState = true,
         .getReads = true});
    // Both name a section by its index and a link by its name.
    auto sectionRoute = [&routes, &downloads](const char* path, auto action) {
        // action points to a Downloader member that takes an index and a link name; it is copied
        // into each handler, while downloads is captured by reference.
        routes.add({.path = path,
                    .methods = Methods::postOnly,
                    .handler =
                        [&downloads, action](const HttpRequest& req, HttpResponse& res) {
                            // Read as int by the reader, which refuses what does not fit:
                            // a cut-down 64-bit index would name another section.
                            int index = 0;
                            std::string link;
                            BodyReader body(req.body);
                            body.get("index", index).get("link", link);
                            if (!body.ok())
                                return writeError(res, 400, "bad request: " + *body.error());
                            // The link name is trimmed before it reaches the downloader; a refusal
                            // answers 409.
                            auto r = (downloads.*action)(index, std::string(trimSpace(link)));
                            if (!r) return writeError(res, 409, r.error().message());
                            writeJSON(res, okAnswer());
                        },
                    .changesState = true});
    };
    // Both routes share the same body shape and error mapping; only the member they call differs.
    sectionRoute("/api/download/chunk/retry", &Downloader::retryChunk);
    sectionRoute("/api/download/chunk/link", &Downloader::setChunkLink);
    routes.add({.path = "/api/download/increase",
                .methods = Methods::postOnly,
                .handler =
                    [&downloads](const HttpRequest&, HttpResponse& res) {
                        // Adds a section and answers with the index the downloader returned for
                        // it.
                        auto r = downloads.increaseSections();
                        if (!r) return writeError(res, 409, r.error().message());
                        writeJSON(res, table({{"index", *r}, {"ok", true}}));
                    },
                .maxBody = kNoBody,
                .changesState = true});
}

}  // namespace veltrano
