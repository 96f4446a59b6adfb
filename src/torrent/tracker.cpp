/*
 * Asks a torrent's trackers for peers over HTTP(S) and UDP, and races several trackers against
 * each other. Each address is first cut down to its authority and checked by authorityOf and
 * splitAuthority; trackerName then gives the short "host:port" that errors carry instead of the
 * whole address. announceHTTP builds its GET through announceURL and parses the body with
 * readHTTPAnnounce. announceUDP writes big-endian packets with Writer and reads replies with be.
 * announceAll runs these on threads, adding one tracker per stagger, all sharing one Race record,
 * and takes the first success.
 */
#include "torrent/tracker.h"

#include <array>
#include <condition_variable>
#include <random>
#include <thread>

#include "common/format.h"
#include "common/ipv4.h"
#include "common/net_socket.h"
#include "common/thread_annotations.h"
#include "torrent/bencode.h"

namespace veltrano {

namespace {

// Caps the HTTP answer's body at 1 << 20 = 1048576 bytes; announceHTTP passes it as maxBody.
constexpr size_t kMaxHTTPBody = 1 << 20;
// One buffer of this size takes each UDP reply: 2048 bytes hold the 20-byte announce header plus
// 338 six-byte peers (20 + 338 × 6 = 2048).
constexpr size_t kUDPBuffer = 2048;
// The UDP connect request starts with this fixed value; the action values below are compared with
// the first four bytes of each reply.
constexpr uint64_t kUDPProtocolID = 0x41727101980;
constexpr uint32_t kActionConnect = 0;
constexpr uint32_t kActionAnnounce = 1;
constexpr uint32_t kActionError = 3;

std::unexpected<Error> badURL(const std::string& url) {
    return fail("bad tracker URL " + quote(url));
}

// Host and port of an address's authority ("host", "host:port", "[v6]:port").
struct HostPort {
    std::string host;
    int port = 0;  // 0: none given
};

// Example: "[::1]:6969" gives host "::1" and port 6969, "t:80" gives "t" and 80, and "t" gives
// port 0. "t:", "[::1]x", "[::1" and ":80" are refused.
std::optional<HostPort> splitAuthority(std::string_view authority) {
    HostPort out;
    std::string_view portText;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        // Without brackets the last colon splits. With none, rfind returns npos, substr keeps the
        // whole text as the host, and portText stays empty.
        const size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (out.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        // Five digits at most keep the sum far from overflow; the largest of them, 99999, is then
        // refused by the range check.
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        out.port = port;
    }
    return out;
}

// The authority of "scheme://authority/...": refuses blanks and control
// characters anywhere, which no valid address holds.
std::optional<std::string_view> authorityOf(std::string_view url, std::string_view scheme) {
    if (!url.starts_with(scheme)) return std::nullopt;
    for (const unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    const size_t end = rest.find_first_of("/?#");
    rest = rest.substr(0, end);
    // User information is never ours to send to a tracker; keep only the host.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return rest;
}

// Every byte but the unreserved ones as %XX, as a form query writes it.
std::string queryEscape(std::string_view bytes) {
    // Example: the byte ':' (0x3A) becomes "%3A", its high nibble indexing '3' and its low one
    // 'A'. Letters, digits and "-_.~" pass unchanged.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Views the digest's raw bytes as text for queryEscape; the view is only valid while the digest
// lives.
std::string_view bytesOf(const Sha1Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Example: 0 or a negative value gives the 60 s default, 7200 gives the 3600 s cap, and 1800 stays
// 1800.
std::chrono::seconds intervalOf(int64_t seconds) {
    if (seconds <= 0) return kDefaultAnnounceInterval;
    if (seconds > kMaxAnnounceInterval.count()) return kMaxAnnounceInterval;
    return std::chrono::seconds(seconds);
}

// Six bytes per peer: IPv4 address, big-endian port. A shorter remainder
// is dropped.
void readCompactPeers(std::span<const uint8_t> data, std::vector<PeerAddr>& out) {
    // Example: 14 bytes give two peers, from offsets 0 and 6, and the last 2 bytes are dropped.
    for (size_t at = 0; at + 6 <= data.size(); at += 6) {
        // Port bytes 0x1A 0xE1 give 26 × 256 + 225 = 6881.
        const int port = (data[at + 4] << 8) | data[at + 5];
        if (port == 0) continue;  // nothing can be dialled there
        out.push_back(PeerAddr{IPv4::fromBytes(data.subspan(at, 4)).text(), port});
    }
}

// Builds a packet in network byte order. put writes the n low bytes of a value, highest first, so
// u16(0x0102) appends 0x01 and then 0x02.
class Writer {
public:
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    [[nodiscard]] const std::vector<uint8_t>& data() const { return out_; }

private:
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> out_;
};

// Reads a big-endian unsigned number from up to eight bytes; for example, 0x00 0x00 0x1A 0xE1
// gives 6881.
uint64_t be(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (const uint8_t x : b) v = (v << 8) | x;
    return v;
}

// "host:port" of a tracker's address, to name it in errors in one short line.
std::string trackerName(std::string_view url, std::string_view scheme, int defaultPort) {
    // An address that does not split gives "?", so an error text can still be built for a bad
    // address.
    const auto authority = authorityOf(url, scheme);
    const auto hp = authority ? splitAuthority(*authority) : std::nullopt;
    if (!hp) return "?";
    const std::string host =
        hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
    return host + ":" + std::to_string(hp->port == 0 ? defaultPort : hp->port);
}

std::unexpected<Error> trackerError(const std::string& name, const Error& e) {
    return fail(Error::wrap("tracker " + name + ": ", e));
}

// Each thread seeds its own generator once, so announceAll's threads draw IDs without sharing
// state. The ID only pairs a reply with its request.
uint32_t transactionID() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
}

}  // namespace

Result<std::string> announceURL(const std::string& trackerURL, const AnnounceRequest& r) {
    const bool http = trackerURL.starts_with("http://");
    const auto authority = authorityOf(trackerURL, http ? "http://" : "https://");
    if (!authority || !splitAuthority(*authority)) return badURL(trackerURL);
    const std::string params = "info_hash=" + queryEscape(bytesOf(r.infoHash)) +
                               "&peer_id=" + queryEscape(bytesOf(r.peerID)) +
                               "&port=" + std::to_string(r.port) +
                               "&uploaded=0&downloaded=" + std::to_string(r.downloaded) +
                               "&left=" + std::to_string(r.left) + "&compact=1&event=started";
    // A fragment is never sent; the parameters join the query before it.
    std::string url = trackerURL.substr(0, trackerURL.find('#'));
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += params;
    return url;
}

Result<AnnounceResult> readHTTPAnnounce(std::string_view body) {
    auto dict = bdecodeDict(body);
    if (!dict) return fail(Error::wrap("tracker returned bad data: ", dict.error()));
    // A refusal wins over every other key in the dictionary, even a peer list or an interval.
    if (const std::string* reason = bfindString(*dict, "failure reason")) {
        return fail("tracker refused: " + *reason);
    }
    AnnounceResult out;
    // A missing interval keeps AnnounceResult's 60 s; a given one is clamped by intervalOf.
    if (const int64_t* interval = bfindInt(*dict, "interval")) out.interval = intervalOf(*interval);
    // Only a positive min interval counts, capped like the interval; otherwise minInterval stays
    // 0.
    if (const int64_t* least = bfindInt(*dict, "min interval"); least && *least > 0)
        out.minInterval = std::min(std::chrono::seconds(*least), kMaxAnnounceInterval);
    const BValue* peers = bfind(*dict, "peers");
    // A missing peers key is no error: the result carries the interval and no peers.
    if (!peers) return out;
    // A string holds the compact six-byte form. A list holds one dictionary per peer, and entries
    // that are not dictionaries, or that lack a non-empty ip or a port in 1..65535, are skipped.
    if (const std::string* compact = peers->asString()) {
        readCompactPeers({reinterpret_cast<const uint8_t*>(compact->data()), compact->size()},
                         out.peers);
    } else if (const BList* list = peers->asList()) {
        for (const BValue& entry : *list) {
            const BDict* peer = entry.asDict();
            if (!peer) continue;
            const std::string* ip = bfindString(*peer, "ip");
            const int64_t* port = bfindInt(*peer, "port");
            if (!ip || ip->empty() || !port || *port <= 0 || *port > 65535) continue;
            out.peers.push_back(PeerAddr{*ip, static_cast<int>(*port)});
        }
    }
    return out;
}

Result<AnnounceResult> announceHTTP(const std::string& trackerURL, const AnnounceRequest& r) {
    auto url = announceURL(trackerURL, r);
    if (!url) return fail(url.error());
    HttpClient client(r.from);
    HttpClientRequest req;
    req.url = *url;
    // One limit covers connecting, the headers and the whole exchange, so the request ends within
    // r.timeout.
    req.connectTimeout = r.timeout;
    req.headerTimeout = r.timeout;
    req.totalTimeout = r.timeout;
    req.maxBody = kMaxHTTPBody;
    req.stop = r.stop;
    const bool https = trackerURL.starts_with("https://");
    const std::string name =
        trackerName(trackerURL, https ? "https://" : "http://", https ? 443 : 80);
    auto answer = client.send(req);
    if (!answer) {
        // The client's text starts with the request line, whose address holds
        // our peer id and the torrent's hash: only what failed is kept.
        std::string what = answer.error().message();
        // A message that begins with the method, the full URL and ": " keeps only what follows.
        // The error kind is carried over, so a time-out stays of kind timedOut.
        if (const std::string line = req.method + " " + req.url + ": "; what.starts_with(line))
            what.erase(0, line.size());
        return fail(
            Error::wrap("tracker " + name + ": ", Error::ofKind(answer.error().kind(), what)));
    }
    return readHTTPAnnounce(answer->body);
}

Result<AnnounceResult> announceUDP(const std::string& trackerURL, const AnnounceRequest& r) {
    const auto authority = authorityOf(trackerURL, "udp://");
    const auto hostPort = authority ? splitAuthority(*authority) : std::nullopt;
    if (!hostPort) return badURL(trackerURL);
    // The name uses port 80 when none is given, the same default as the dial below.
    const std::string name = trackerName(trackerURL, "udp://", 80);
    auto conn = dialUdp(hostPort->host, hostPort->port == 0 ? 80 : hostPort->port, r.from);
    if (!conn) return trackerError(name, conn.error());
    // A time-out says which exchange went unanswered, not the socket's address.
    const auto failed = [&](const Error& e, const char* exchange) {
        // After a stop, the error is returned as the socket gave it, without the tracker name or
        // the time-out rewording.
        if (r.stop.stop_requested()) return fail(e);
        if (e.kind() == ErrorKind::timedOut)
            return trackerError(name, Error::ofKind(ErrorKind::timedOut,
                                                    std::string("no answer to the ") + exchange +
                                                        " within " + formatDuration(r.timeout)));
        return trackerError(name, e);
    };

    // Both replies land in buf, and reply views the same bytes, so after the second receive it
    // reads the announce reply.
    std::array<uint8_t, kUDPBuffer> buf{};
    const std::span<const uint8_t> reply(buf);

    const uint32_t connectTx = transactionID();
    Writer connectReq;
    connectReq.u64(kUDPProtocolID);
    connectReq.u32(kActionConnect);
    connectReq.u32(connectTx);
    if (auto sent = (*conn)->send(connectReq.data()); !sent)
        return trackerError(name, sent.error());
    auto n = (*conn)->receive(buf, Clock::now() + r.timeout, r.stop);
    if (!n) return failed(n.error(), "UDP connect");
    // A connect reply is the action (4 bytes), the transaction ID (4) and the connection ID (8),
    // so it needs at least 16 bytes.
    if (*n < 16) return fail("UDP tracker connect reply too short");
    if (be(reply.subspan(0, 4)) != kActionConnect || be(reply.subspan(4, 4)) != connectTx) {
        return fail("UDP tracker connect reply mismatch");
    }

    const uint32_t announceTx = transactionID();
    Writer announce;
    // Bytes 8..15 of the connect reply open the announce. They are copied here, before the second
    // receive overwrites buf.
    announce.bytes(reply.subspan(8, 8));  // the connection id
    announce.u32(kActionAnnounce);
    announce.u32(announceTx);
    announce.bytes(r.infoHash);
    announce.bytes(r.peerID);
    announce.u64(static_cast<uint64_t>(r.downloaded));
    announce.u64(static_cast<uint64_t>(r.left));
    announce.u64(0);           // uploaded
    announce.u32(2);           // event: started
    announce.u32(0);           // IP: the sender's
    announce.u32(0);           // key
    announce.u32(0xffffffff);  // num want: -1, the tracker's choice
    announce.u16(static_cast<uint16_t>(r.port));
    if (auto sent = (*conn)->send(announce.data()); !sent) return trackerError(name, sent.error());
    n = (*conn)->receive(buf, Clock::now() + r.timeout, r.stop);
    if (!n) return failed(n.error(), "UDP announce");
    // An announce reply starts with the action, the transaction ID, the interval and eight more
    // bytes this code skips, so peers begin at byte 20.
    if (*n < 20) return fail("UDP tracker announce reply too short");
    const uint64_t action = be(reply.subspan(0, 4));
    // An error reply is recognised before the transaction check; its text is every received byte
    // after the first eight.
    if (action == kActionError) {
        return fail("UDP tracker error: " +
                    std::string(reinterpret_cast<const char*>(buf.data() + 8), *n - 8));
    }
    if (action != kActionAnnounce || be(reply.subspan(4, 4)) != announceTx) {
        return fail("UDP tracker announce reply mismatch");
    }
    AnnounceResult out;
    // The 4-byte interval is unsigned, so it never reads as negative; intervalOf still maps 0 to
    // the default and caps large values.
    out.interval = intervalOf(static_cast<int64_t>(be(reply.subspan(8, 4))));
    // Example: a 32-byte reply leaves 12 bytes, which hold two peers.
    readCompactPeers(reply.subspan(20, *n - 20), out.peers);
    return out;
}

Result<AnnounceResult> announceAll(const std::vector<std::string>& trackers,
                                   const AnnounceRequest& request) {
    // Other schemes are dropped before any thread starts, and the remaining addresses keep their
    // order.
    std::vector<std::string> usable;
    for (const std::string& url : trackers)
        if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("udp://"))
            usable.push_back(url);
    if (usable.empty()) return fail("no usable tracker URL (need http:// or udp://)");

    // The trackers asked so far run side by side; the first answer ends
    // the others. `mu` guards the fields below it.
    struct Race {
        Mutex mu;
        std::condition_variable cv;
        std::optional<AnnounceResult> answer GUARDED_BY(mu);
        std::optional<Error> last GUARDED_BY(mu);
        size_t ended GUARDED_BY(mu) = 0;
    };
    // Each thread holds its own copy of this pointer, so the record stays alive for as long as any
    // thread uses it.
    auto race = std::make_shared<Race>();
    std::stop_source cancel;
    // A stop of the caller's token is passed on to cancel, which every tracker's request watches.
    std::stop_callback forward(request.stop, [&cancel] { cancel.request_stop(); });
    // Declared after cancel and forward, so these threads are joined first on return, after cancel
    // has asked them to stop; no tracker thread outlives the call.
    std::vector<std::jthread> asked;
    for (size_t next = 0;;) {
        MutexLock lock(race->mu);
        // Launches the next tracker only while there is no answer and no stop; once all are
        // launched, the loop only waits.
        if (next < usable.size() && !race->answer && !request.stop.stop_requested()) {
            lock.unlock();
            AnnounceRequest r = request;
            r.stop = cancel.get_token();
            // The thread owns copies of the request and the URL. Under mu_ it records its outcome:
            // the first success becomes the answer and later ones are dropped, while each failure
            // replaces last.
            asked.emplace_back([race, r = std::move(r), url = usable[next]] {
                Result<AnnounceResult> got =
                    url.starts_with("udp://") ? announceUDP(url, r) : announceHTTP(url, r);
                MutexLock l(race->mu);
                ++race->ended;
                if (got && !race->answer) {
                    race->answer = std::move(*got);
                    race->answer->tracker = url;
                } else if (!got) {
                    race->last = got.error();
                }
                race->cv.notify_all();
            });
            ++next;
            // The lock is taken again because the wait below and the checks after it read the
            // guarded fields.
            lock.lock();
        }
        // Wait for an answer, for every tracker asked to have failed (then
        // the next is asked at once) or for the stagger to pass.
        const size_t waitingFor = next;
        // Example with three trackers: if the first fails after 1 s, ended equals waitingFor and
        // the second is asked at once; if the first stays silent, the 4 s stagger passes and the
        // second runs beside it. A caller's stop is seen once a thread ends or the stagger passes.
        lock.waitFor(race->cv, request.stagger, [&]() REQUIRES(race->mu) {
            return race->answer || race->ended == waitingFor || request.stop.stop_requested();
        });
        // The loop ends on an answer, on a stop, or when every tracker has been asked and every
        // one has ended.
        if (race->answer || request.stop.stop_requested() ||
            (race->ended == usable.size() && next == usable.size()))
            break;
    }
    // Stops the trackers still running; their results no longer count.
    cancel.request_stop();
    MutexLock lock(race->mu);
    if (race->answer) return std::move(*race->answer);
    if (request.stop.stop_requested()) return fail("stopped");
    // Here every tracker has ended without an answer, so last holds the error of the one that
    // ended last.
    return fail(*race->last);
}

}  // namespace veltrano
