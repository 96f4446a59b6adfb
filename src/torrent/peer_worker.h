// A peer worker: downloads pieces of one job from one peer over one link,
// checks them and stores them.
//
// Unlike the protocol's simplest client, which keeps one block request
// outstanding, a worker keeps a window of requests in flight, sized to about
// 2.5 s of what the connection has delivered so far (4 to 256 blocks) and
// spread over as many pieces as it needs: with one request per round trip a
// peer 20 ms away gives under 1 MiB/s. Blocks may arrive in any order; pieces
// are still taken lowest first and each is checked whole. The window opens
// from kMinWindow by one block per block received, and a connection holds no
// more than its share of the missing pieces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "torrent/manager.h"
#include "torrent/peer_wire.h"
#include "traffic/flow_registry.h"

namespace veltrano {

inline constexpr uint32_t kBlockSize = 16384;
inline constexpr int kMinWindow = 4;
inline constexpr int kMaxWindow = 256;

// How many blocks to keep requested for a connection that has delivered
// `bytes` in `elapsed`: about 2.5 s of it, within [kMinWindow, kMaxWindow].
[[nodiscard]] int requestWindow(int64_t bytes, std::chrono::nanoseconds elapsed);

struct PeerWorkerDeps {
    // Registers each connection as a "torrent" flow on its link; may be null.
    FlowRegistry* flows = nullptr;
    Sha1Digest peerID{};
    // Connects to a peer from a link (handshake done).
    std::function<Result<std::unique_ptr<PeerConn>>(const PeerAddr&, const Link&,
                                                    const Sha1Digest& infoHash)>
        dial;
    std::chrono::milliseconds unchokeWait{std::chrono::seconds(20)};
    std::chrono::milliseconds chokedRead{std::chrono::seconds(10)};
    std::chrono::milliseconds idleRead{std::chrono::seconds(5)};
    std::chrono::milliseconds blockRead{std::chrono::seconds(30)};
};

// The worker task: returns when the peer has nothing more for the job, fails
// or the run stops. Every piece it held and did not finish goes back to the
// pool; none of its errors reach the user.
void peerWorker(const PeerWorkerDeps& deps, PeerWorkerTask task);

// Fetches pieces from an unchoked connection until the peer has none the job
// needs (success), or an error: "peer choked us mid-piece", "peer sent a
// block past the end of the piece", a piece's check or write failure, a
// connection error. Pieces are released on every way out but completion.
[[nodiscard]] Result<void> downloadPieces(const PeerWorkerDeps& deps, PeerWorkerTask& task,
                                          PeerConn& conn);

}  // namespace veltrano
