#include "app/api.h"
#include "common/format.h"
#include "common/json.h"

namespace veltrano {
namespace {

Json okAnswer() { return table({{"ok", true}}); }

// The "id" of a request body, trimmed; empty when the body does not decode.
std::string idOf(const std::string& body) {
    std::string id;
    BodyReader r(body);
    r.get("id", id);
    return r.ok() ? std::string(trimSpace(id)) : std::string();
}

}  // namespace

void addTorrentRoutes(RouteTable& routes, TorrentManager& torrents) {
    routes.add("/api/torrents", [&torrents](const HttpRequest&, HttpResponse& res) {
        Json list = Json::array();
        for (auto& s : torrents.listSnapshots()) list.push_back(std::move(s));
        writeJSON(res, table({{"torrents", std::move(list)}}));
    });
    routes.add("/api/torrents/add", [&torrents](const HttpRequest& req, HttpResponse& res) {
        if (!allowPostOnly(req, res)) return;
        std::string magnet, torrentB64, saveDir;
        BodyReader body(req.body);
        body.get("magnet", magnet).get("torrentB64", torrentB64).get("saveDir", saveDir);
        if (!body.ok()) return writeError(res, 400, "bad request: " + *body.error());
        auto added =
            torrents.addTorrent(std::string(trimSpace(magnet)), std::string(trimSpace(torrentB64)),
                                std::string(trimSpace(saveDir)), req.caller);
        // A folder the caller may not write to is the caller's to fix.
        if (!added) {
            return writeError(res, added.error().kind() == ErrorKind::denied ? 403 : 400,
                              added.error().message());
        }
        writeJSON(res, *added);
    });
    routes.add("/api/torrents/remove", [&torrents](const HttpRequest& req, HttpResponse& res) {
        std::string id;
        bool deleteFiles = false;
        BodyReader body(req.body);
        body.get("id", id).get("deleteFiles", deleteFiles);
        id = std::string(trimSpace(id));
        if (!body.ok() || id.empty()) return writeError(res, 400, "an id is required");
        const RemoveResult r = torrents.removeTorrent(id, deleteFiles);
        if (!r.found) return writeError(res, 404, "no such torrent");
        Json answer = Json::object();
        answer["ok"] = true;
        answer["deletedFiles"] = r.deleted;
        answer["failedFiles"] = r.failed;
        writeJSON(res, answer);
    });
    auto idRoute = [&routes, &torrents](const char* path,
                                        bool (TorrentManager::*action)(const std::string&)) {
        routes.add(path, [&torrents, action](const HttpRequest& req, HttpResponse& res) {
            const std::string id = idOf(req.body);
            if (id.empty()) return writeError(res, 400, "an id is required");
            if (!(torrents.*action)(id)) return writeError(res, 404, "no such torrent");
            writeJSON(res, okAnswer());
        });
    };
    idRoute("/api/torrents/pause", &TorrentManager::pauseTorrent);
    idRoute("/api/torrents/resume", &TorrentManager::resumeTorrent);
    routes.add("/api/torrents/piece/retry", [&torrents](const HttpRequest& req, HttpResponse& res) {
        std::string id;
        std::optional<int64_t> index;
        BodyReader body(req.body);
        body.get("id", id).get("index", index);
        id = std::string(trimSpace(id));
        if (!body.ok() || id.empty() || !index)
            return writeError(res, 400, "an id and an index are required");
        if (auto r = torrents.retryPiece(id, *index); !r)
            return writeError(res, 409, r.error().message());
        writeJSON(res, okAnswer());
    });
}

}  // namespace veltrano
