// Asking trackers for a torrent's peers: HTTP(S) trackers with compact or
// dictionary peer lists, UDP trackers with the connect/announce exchange.
// The client only downloads, so every announce reports nothing uploaded and
// a fixed port on which nothing listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/sha1.h"
#include "torrent/metainfo.h"

namespace veltrano {

struct AnnounceRequest {
    int port = 6881;
    int64_t downloaded = 0;  // bytes of verified pieces
    int64_t left = 0;
    Sha1Digest infoHash{};
    Sha1Digest peerID{};
    // Where the announce leaves from: a link's address and device, or the
    // system's routing when empty.
    HttpBinding from;
    // Each exchange's limit: the HTTP request, each UDP round.
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    // How long announceAll waits for one tracker before asking the next as
    // well; the slow one may still answer.
    std::chrono::milliseconds stagger{std::chrono::seconds(4)};
    // A stop ends the announce soon after, with an error.
    std::stop_token stop;
};

struct AnnounceResult {
    std::vector<PeerAddr> peers;  // may be empty
    std::chrono::seconds interval{60};
    // The tracker's "min interval": no announce may come sooner. 0: none given.
    std::chrono::seconds minInterval{0};
    std::string tracker;  // the address that answered (announceAll)
};

// The interval used when a tracker gives none (or 0), and the longest one
// taken: a tracker asking for days between announces would starve the
// torrent of new peers.
inline constexpr std::chrono::seconds kDefaultAnnounceInterval{60};
inline constexpr std::chrono::seconds kMaxAnnounceInterval{3600};

// The first tracker that answers without error gives the result (even with
// no peers); "http://", "https://" and "udp://" addresses are tried in
// order, others skipped. A tracker that has not answered within `stagger`
// is left running while the next one is asked too. All failing: the last
// error; none usable: "no usable tracker URL (need http:// or udp://)".
[[nodiscard]] Result<AnnounceResult> announceAll(const std::vector<std::string>& trackers,
                                                 const AnnounceRequest& request);

// One GET with the announce parameters appended to the address's query.
// Errors name the tracker by host and port ("tracker host:port: ..."),
// never by its whole address, which carries our peer id: a bad address,
// the transport's error, "tracker returned bad
// data: ...", "tracker refused: <reason>". The status code is not looked at:
// a tracker's refusal often comes with an error status and a bencoded body.
[[nodiscard]] Result<AnnounceResult> announceHTTP(const std::string& trackerURL,
                                                  const AnnounceRequest& request);

// The connect and announce exchange, one attempt each, no retransmission.
// Errors: a bad address, the socket's errors (a time-out of kind timedOut),
// "UDP tracker connect reply too short", "UDP tracker connect reply
// mismatch", "UDP tracker announce reply too short", "UDP tracker error:
// <text>", "UDP tracker announce reply mismatch".
[[nodiscard]] Result<AnnounceResult> announceUDP(const std::string& trackerURL,
                                                 const AnnounceRequest& request);

// The parts of a tracker's answer, for announceHTTP and tests: the decoded
// body's peers and interval, or the refusal. `body` is what was received.
[[nodiscard]] Result<AnnounceResult> readHTTPAnnounce(std::string_view body);

// The URL announceHTTP requests.
[[nodiscard]] Result<std::string> announceURL(const std::string& trackerURL,
                                              const AnnounceRequest& request);

}  // namespace veltrano
