/*
 * Builds the torrent manager's dependencies as lambdas over the app's store, link discovery,
 * health data and flow registry. It then creates the manager from them and the state file, resumes
 * saved torrents and registers the torrent HTTP routes. Metadata fetches and peer workers both
 * reach peers through one dialer that binds each connection to a link's address and device name.
 * Tracker announces are not bound to any link. Because peer workers read the manager's peer ID
 * when they start, the manager must be stored before anything can start a worker.
 */
#include "app/api.h"
#include "app/app.h"
#include "common/files.h"
#include "links/pick_links.h"
#include "torrent/peer_wire.h"
#include "torrent/peer_worker.h"
#include "torrent/tracker.h"

namespace veltrano {

void App::setupTorrents(RouteTable& routes, const std::filesystem::path& exeDir) {
    // Stale temporaries beside the state file are removed before the manager reads it; their
    // removal result is ignored, so a failure there does not stop setup.
    const auto path = locateStateFile("torrents.json", exeDir);
    (void)removeStaleTemporaries(path);
    // On Linux a link's name is its device, which peer connections are bound to.
    auto dial = [](const PeerAddr& peer, const Link& link, const Sha1Digest& infoHash,
                   const Sha1Digest& peerID) {
        return dialPeer(peer, HttpBinding{link.ip, link.name}, link.name, infoHash, peerID);
    };
    TorrentDeps deps;
    // Evaluated on every call, so the eligible links follow the store and health state at that
    // moment rather than at setup.
    deps.eligibleLinks = [this] { return pickLinks(*store_, discovery_, *health_, true); };
    deps.addUsage = [this](const std::string& name, uint64_t bytes) {
        store_->addUsage(name, bytes);
    };
    // Tracker traffic takes the system's routing; only peers are bound to links.
    deps.announce = [](const std::vector<std::string>& trackers, int port, int64_t downloaded,
                       int64_t left, const Sha1Digest& infoHash, const Sha1Digest& peerID,
                       std::stop_token stop) -> Result<TrackerAnswer> {
        AnnounceRequest req;
        req.port = port;
        req.downloaded = downloaded;
        req.left = left;
        req.infoHash = infoHash;
        req.peerID = peerID;
        req.stop = std::move(stop);
        auto r = announceAll(trackers, req);
        if (!r) return fail(r.error());
        return TrackerAnswer{std::move(r->peers), r->interval, r->minInterval,
                             std::move(r->tracker)};
    };
    deps.fetchMetadata = [dial](const PeerAddr& peer, const Link& link, const Sha1Digest& infoHash,
                                const Sha1Digest& peerID) -> Result<TorrentMeta> {
        // The connection is closed whether or not the fetch succeeded, and the fetch result,
        // success or error, is returned unchanged.
        auto conn = dial(peer, link, infoHash, peerID);
        if (!conn) return fail(conn.error());
        auto meta = (*conn)->fetchMetadata();
        (*conn)->close();
        return meta;
    };
    deps.peerWorker = [this, dial](PeerWorkerTask task) {
        PeerWorkerDeps worker;
        worker.flows = flowReg_.get();
        worker.peerID = torrents_->peerID();
        // The peer ID is captured by value, so the worker's dialer needs only peer, link and info
        // hash.
        worker.dial = [dial, id = worker.peerID](const PeerAddr& peer, const Link& link,
                                                 const Sha1Digest& infoHash) {
            return dial(peer, link, infoHash, id);
        };
        peerWorker(worker, std::move(task));
    };
    // torrents_ must be assigned before resumeAll(): a resumed torrent that starts a peer worker
    // reads torrents_->peerID() through the lambda above.
    torrents_ = std::make_unique<TorrentManager>(std::move(deps), path);
    torrents_->resumeAll();
    env_.serviceLog.log("torrent manager ready");
    addTorrentRoutes(routes, *torrents_);
}

}  // namespace veltrano
