/*
 * Registers the torrent API on a TorrentManager held by reference: list, add, remove, pause,
 * resume, file choice and piece retry. Bodies are read with BodyReader, except for the file
 * choice, whose integer list is walked by hand from parsed JSON. Every id is trimmed, and an empty
 * one is refused with 400 before the manager is called. The manager's answers become 404, 403 or
 * 409, as each route states.
 */
#include "app/api.h"
#include "common/format.h"
#include "common/json.h"

namespace veltrano {
namespace {

// A torrent file comes as base64 in the body; the metadata of a very large
// torrent runs to some MiB.
constexpr size_t kTorrentBodyLimit = 16u << 20;

Json okAnswer() { return table({{"ok", true}}); }

// The "id" of a request body, trimmed; empty when the body does not decode.
std::string idOf(const std::string& body) {
    std::string id;
    BodyReader r(body);
    r.get("id", id);
    // A body that fails to decode gives an empty id, which callers answer with 400 just as they do
    // a missing one.
    return r.ok() ? std::string(trimSpace(id)) : std::string();
}

}  // namespace

void addTorrentRoutes(RouteTable& routes, TorrentManager& torrents) {
    routes.add({.path = "/api/torrents",
                .handler =
                    [&torrents](const HttpRequest&, HttpResponse& res) {
                        Json list = Json::array();
                        // The snapshots returned are moved into the answer's array.
                        for (auto& s : torrents.listSnapshots()) list.push_back(std::move(s));
                        writeJSON(res, table({{"torrents", std::move(list)}}));
                    },
                .maxBody = kNoBody});
    routes.add(
        {.path = "/api/torrents/add",
         .methods = Methods::postOnly,
         .handler =
             [&torrents](const HttpRequest& req, HttpResponse& res) {
                 std::string magnet, torrentB64, saveDir;
                 BodyReader body(req.body);
                 body.get("magnet", magnet).get("torrentB64", torrentB64).get("saveDir", saveDir);
                 if (!body.ok()) return writeError(res, 400, "bad request: " + *body.error());
                 // Magnet, file and folder are trimmed. Which of magnet or torrentB64 applies, and
                 // what an empty folder means, are left to addTorrent, which also receives
                 // req.caller.
                 auto added = torrents.addTorrent(std::string(trimSpace(magnet)),
                                                  std::string(trimSpace(torrentB64)),
                                                  std::string(trimSpace(saveDir)), req.caller);
                 // A folder the caller may not write to is the caller's to fix.
                 if (!added) {
                     // Only a denied error gives 403; every other failure of addTorrent is a 400.
                     return writeError(res, added.error().kind() == ErrorKind::denied ? 403 : 400,
                                       added.error().message());
                 }
                 writeJSON(res, *added);
             },
         .maxBody = kTorrentBodyLimit,
         .changesState = true,
         .extensionMayCall = true});
    routes.add({.path = "/api/torrents/remove",
                .handler =
                    [&torrents](const HttpRequest& req, HttpResponse& res) {
                        std::string id;
                        bool deleteFiles = false;
                        BodyReader body(req.body);
                        body.get("id", id).get("deleteFiles", deleteFiles);
                        id = std::string(trimSpace(id));
                        if (!body.ok() || id.empty())
                            return writeError(res, 400, "an id is required");
                        // deleteFiles stays false unless the body sets it. The answer reports the
                        // deleted and failed files as RemoveResult gives them.
                        const RemoveResult r = torrents.removeTorrent(id, deleteFiles);
                        if (!r.found) return writeError(res, 404, "no such torrent");
                        Json answer = Json::object();
                        answer["ok"] = true;
                        answer["deletedFiles"] = r.deleted;
                        answer["failedFiles"] = r.failed;
                        writeJSON(res, answer);
                    },
                .changesState = true});
    // Builds a route for a manager method that takes an id and returns whether the torrent exists.
    // Pause and resume share it, and false becomes 404.
    auto idRoute = [&routes, &torrents](const char* path,
                                        bool (TorrentManager::*action)(const std::string&)) {
        routes.add({.path = path,
                    .handler =
                        [&torrents, action](const HttpRequest& req, HttpResponse& res) {
                            const std::string id = idOf(req.body);
                            if (id.empty()) return writeError(res, 400, "an id is required");
                            if (!(torrents.*action)(id))
                                return writeError(res, 404, "no such torrent");
                            writeJSON(res, okAnswer());
                        },
                    .changesState = true});
    };
    idRoute("/api/torrents/pause", &TorrentManager::pauseTorrent);
    idRoute("/api/torrents/resume", &TorrentManager::resumeTorrent);
    // Which files of a torrent to download: "wanted" lists their indices
    // (the "index" of the snapshot's "files"); the answer is the snapshot.
    routes.add({.path = "/api/torrents/files",
                .methods = Methods::postOnly,
                .handler =
                    [&torrents](const HttpRequest& req, HttpResponse& res) {
                        // The wanted list is checked element by element. A missing or non-array
                        // list, or any non-integer member such as 2.5 or "3", fails the request.
                        auto body = parseJson(req.body);
                        std::string id;
                        std::vector<int64_t> wanted;
                        bool ok = body && body->is_object();
                        if (ok) {
                            if (auto v = body->find("id"); v != body->end() && v->is_string())
                                id = std::string(trimSpace(v->get<std::string>()));
                            auto list = body->find("wanted");
                            ok = list != body->end() && list->is_array();
                            // When wanted is missing, the loop runs over an empty array, so ok
                            // stays false and the end iterator is never dereferenced.
                            for (const Json& k : ok ? *list : Json::array()) {
                                if (!k.is_number_integer())
                                    ok = false;
                                else
                                    wanted.push_back(k.get<int64_t>());
                            }
                        }
                        if (!ok || id.empty())
                            return writeError(res, 400,
                                              "an id and a list of wanted files are required");
                        auto chosen = torrents.chooseFiles(id, wanted);
                        // The manager's error is passed on as an Error rather than with a fixed
                        // status.
                        if (!chosen) return writeError(res, chosen.error());
                        writeJSON(res, *chosen);
                    },
                .changesState = true});
    routes.add({.path = "/api/torrents/piece/retry",
                .handler =
                    [&torrents](const HttpRequest& req, HttpResponse& res) {
                        std::string id;
                        // index is optional so that an absent index is refused while an index of 0
                        // is accepted.
                        std::optional<int64_t> index;
                        BodyReader body(req.body);
                        body.get("id", id).get("index", index);
                        id = std::string(trimSpace(id));
                        if (!body.ok() || id.empty() || !index)
                            return writeError(res, 400, "an id and an index are required");
                        // A retry the manager refuses answers 409 with its reason.
                        if (auto r = torrents.retryPiece(id, *index); !r)
                            return writeError(res, 409, r.error().message());
                        writeJSON(res, okAnswer());
                    },
                .changesState = true});
}

}  // namespace veltrano
