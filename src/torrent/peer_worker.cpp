#include "torrent/peer_worker.h"

#include <algorithm>
#include <map>
#include <stop_token>

#include "torrent/storage.h"

namespace veltrano {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A piece being fetched: its buffer and which of its blocks were asked for
// and have come.
struct ActivePiece {
    int64_t size = 0;
    std::string data;
    std::vector<bool> got;
    size_t nextBlock = 0;  // blocks below it have been requested
    int64_t received = 0;
    bool doubled = false;  // a second copy, fetched in the end game
    // Blocks asked for that have not come.
    [[nodiscard]] int pending() const {
        return static_cast<int>(std::count(got.begin(), got.begin() + nextBlock, false));
    }
};

Result<void> setReadDeadline(PeerConn& conn, std::chrono::milliseconds d) {
    return conn.conn->setDeadline(Clock::now() + d);
}

// Two connections may fetch one piece near the end: the piece shows the
// one further on, and nothing once it is held. False when it is held, by
// the other copy verified first.
// `block` bytes came from `peer` (its connection's rate in the peer list).
bool noteProgress(TorrentJob& job, int index, int64_t received, const std::string& peer = {},
                  int64_t block = 0) {
    MutexLock lock(job.mu);
    if (block > 0) {
        if (auto it = job.peerList.find(peer); it != job.peerList.end()) it->second.bytes += block;
    }
    if (job.Have[static_cast<size_t>(index)]) return false;
    int64_t& shown = job.pieceProgress[index];
    shown = std::max(shown, received);
    return true;
}

// How many pieces one connection may hold at once: the missing pieces
// shared among the job's open connections, so that one fast peer does not
// claim the whole torrent while the others stand idle.
int fairShare(TorrentJob& job) {
    MutexLock lock(job.mu);
    int64_t missing = 0;
    for (size_t i = 0; i < job.Have.size(); ++i)
        if (!job.Have[i] && (job.needed.empty() || job.needed[i])) ++missing;
    const int peers = std::max(1, job.Peers);
    return std::max(1, static_cast<int>((missing + peers - 1) / peers));
}

}  // namespace

int requestWindow(int64_t bytes, std::chrono::nanoseconds elapsed) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (bytes <= 0 || secs <= 0) return kMinWindow;
    const double blocks = bytes / secs * 2.5 / kBlockSize;
    return static_cast<int>(std::clamp(blocks, double(kMinWindow), double(kMaxWindow)));
}

Result<void> downloadPieces(const PeerWorkerDeps& deps, PeerWorkerTask& task, PeerConn& conn) {
    TorrentJob& job = *task.job;
    const TorrentMeta& meta = *task.meta;
    std::map<int, ActivePiece> active;
    auto giveBack = [&] {
        for (const auto& [index, piece] : active) releasePiece(job, index, piece.doubled);
        active.clear();
    };
    // With nothing left to take, a piece another connection is still
    // fetching: whichever copy is verified first is kept.
    auto endgame = [&] {
        std::vector<int> mine;
        for (const auto& [index, piece] : active) mine.push_back(index);
        return endgamePiece(job, conn.bitfield, mine);
    };
    const auto started = SteadyClock::now();
    const std::string peerKey = task.peer.String();
    int64_t bytes = 0;
    int outstanding = 0;
    while (true) {
        if (task.stop.stop_requested()) {
            giveBack();
            return fail("stopped");
        }
        // The window opens by one block per block received (doubling each
        // round trip) up to its measured size, so that a connection does not
        // claim pieces faster than it shows it can take them.
        const int window = std::min(requestWindow(bytes, SteadyClock::now() - started),
                                    kMinWindow + static_cast<int>(bytes / kBlockSize));
        while (outstanding < window && !conn.choked) {
            auto it = std::ranges::find_if(active, [](const auto& entry) {
                return entry.second.nextBlock < entry.second.got.size();
            });
            if (it == active.end()) {
                if (static_cast<int>(active.size()) >= fairShare(job)) break;
                int index = nextPiece(job, conn.bitfield);
                const bool doubled = index < 0;
                if (doubled) index = endgame();
                if (index < 0) break;
                ActivePiece piece;
                piece.doubled = doubled;
                piece.size = meta.pieceSize(index);
                piece.data.assign(static_cast<size_t>(piece.size), '\0');
                piece.got.assign(static_cast<size_t>((piece.size + kBlockSize - 1) / kBlockSize),
                                 false);
                it = active.emplace(index, std::move(piece)).first;
                (void)noteProgress(job, index, 0);
            }
            ActivePiece& piece = it->second;
            const auto begin = static_cast<uint32_t>(piece.nextBlock * kBlockSize);
            const auto length =
                static_cast<uint32_t>(std::min<int64_t>(kBlockSize, piece.size - begin));
            if (auto w = conn.writeRequest(static_cast<uint32_t>(it->first), begin, length); !w) {
                giveBack();
                return fail(w.error());
            }
            ++piece.nextBlock;
            ++outstanding;
        }
        if (outstanding == 0) {
            giveBack();  // pieces taken but not asked for, when choked
            return {};
        }
        if (auto d = setReadDeadline(conn, deps.blockRead); !d) {
            giveBack();
            return fail(d.error());
        }
        auto msg = conn.readMessage();
        if (!msg) {
            giveBack();
            return fail(msg.error());
        }
        switch (msg->id) {
            case msgChoke:
                conn.choked = true;
                giveBack();
                return fail("peer choked us mid-piece");
            case msgUnchoke:
                conn.choked = false;
                continue;
            case msgHave:
                conn.setHave(msg->payload);
                continue;
            case msgBitfield:
                if (!bitfieldFits(msg->payload, meta.pieceCount())) {
                    giveBack();
                    return fail("peer sent a bitfield of the wrong length");
                }
                conn.setBitfield(msg->payload);
                continue;
            case msgPiece:
                break;
            default:
                continue;
        }
        auto block = readPieceBlock(msg->payload);
        if (!block) continue;
        const int index = static_cast<int>(block->index);
        auto it = active.find(index);
        if (it == active.end()) continue;
        ActivePiece& piece = it->second;
        if (int64_t{block->begin} + static_cast<int64_t>(block->data.size()) > piece.size) {
            giveBack();
            return fail("peer sent a block past the end of the piece");
        }
        const size_t k = block->begin / kBlockSize;
        // Only blocks asked for, each once.
        if (block->begin % kBlockSize != 0 || k >= piece.nextBlock || piece.got[k]) continue;
        std::ranges::copy(block->data, piece.data.begin() + block->begin);
        piece.got[k] = true;
        piece.received += static_cast<int64_t>(block->data.size());
        bytes += static_cast<int64_t>(block->data.size());
        --outstanding;
        if (!noteProgress(job, index, piece.received, peerKey,
                          static_cast<int64_t>(block->data.size()))) {
            // The other copy was verified first: what is still to come of
            // this one is not waited for.
            outstanding -= piece.pending();
            active.erase(it);
            continue;
        }
        if (!std::ranges::all_of(piece.got, [](bool b) { return b; })) continue;
        ActivePiece done = std::move(piece);
        active.erase(it);
        PieceFault fault{};
        if (auto w = writePiece(job, meta, index, done.data, &fault); !w) {
            releasePiece(job, index, done.doubled);
            giveBack();
            // Every block of the piece came from this peer: the blame is its alone.
            if (fault == PieceFault::badData) {
                if (task.badPiece) task.badPiece();
            } else if (task.writeFailed) {
                task.writeFailed(w.error());
            }
            return fail(w.error());
        }
        task.completed(index, done.size);
    }
}

void peerWorker(const PeerWorkerDeps& deps, PeerWorkerTask task) {
    if (task.stop.stop_requested()) return;
    auto dialed = deps.dial(task.peer, task.link, task.meta->InfoHash);
    if (!dialed) return;
    std::unique_ptr<PeerConn> conn = std::move(*dialed);
    FlowPtr flow;
    if (deps.flows) {
        auto [counted, f] = deps.flows->registerExternal("torrent", std::move(conn->conn),
                                                         task.link.name, task.peer.String());
        conn->conn = std::move(counted);
        flow = std::move(f);
    }
    const std::string peerKey = task.peer.String();
    {
        MutexLock lock(task.job->mu);
        ++task.job->Peers;
        task.job->peerList[peerKey] = TorrentJob::PeerView{.link = task.link.name};
    }
    {
        // A stop closes the connection, which ends any read at once.
        std::stop_callback onStop(task.stop, [&conn] { conn->close(); });
        [&] {
            if (!conn->writeInterested()) return;
            const auto since = SteadyClock::now();
            while (conn->choked) {
                if (SteadyClock::now() - since >= deps.unchokeWait) return;
                if (!setReadDeadline(*conn, deps.chokedRead)) return;
                auto msg = conn->readMessage();
                if (!msg) return;
                if (msg->id == msgChoke) conn->choked = true;
                if (msg->id == msgUnchoke) conn->choked = false;
                if (msg->id == msgHave) conn->setHave(msg->payload);
                if (msg->id == msgBitfield) {
                    if (!bitfieldFits(msg->payload, task.meta->pieceCount())) return;
                    conn->setBitfield(msg->payload);
                }
            }
            while (!task.stop.stop_requested() && !jobDone(*task.job)) {
                if (conn->choked || !downloadPieces(deps, task, *conn)) return;
                if (jobDone(*task.job)) return;
                // Nothing this peer has is wanted now: wait a little for news.
                if (!setReadDeadline(*conn, deps.idleRead)) return;
                auto msg = conn->readMessage();
                if (!msg) return;
                if (msg->id == msgHave)
                    conn->setHave(msg->payload);
                else if (msg->id == msgBitfield &&
                         bitfieldFits(msg->payload, task.meta->pieceCount()))
                    conn->setBitfield(msg->payload);
                else if (msg->id == msgUnchoke)
                    conn->choked = false;
                else
                    return;
            }
        }();
    }
    conn->close();
    if (flow) deps.flows->remove(flow->id());
    MutexLock lock(task.job->mu);
    --task.job->Peers;
    task.job->peerList.erase(peerKey);
}

}  // namespace veltrano
