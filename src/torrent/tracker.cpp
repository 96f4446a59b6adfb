#include "torrent/tracker.h"

#include <array>
#include <random>

#include "common/format.h"
#include "common/ipv4.h"
#include "common/net_socket.h"
#include "torrent/bencode.h"

namespace veltrano {

namespace {

constexpr size_t kMaxHTTPBody = 1 << 20;
constexpr size_t kUDPBuffer = 2048;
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
        const size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (out.host.empty()) return std::nullopt;
    if (!portText.empty()) {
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

std::string_view bytesOf(const Sha1Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::chrono::seconds intervalOf(int64_t seconds) {
    if (seconds <= 0) return kDefaultAnnounceInterval;
    if (seconds > kMaxAnnounceInterval.count()) return kMaxAnnounceInterval;
    return std::chrono::seconds(seconds);
}

// Six bytes per peer: IPv4 address, big-endian port. A shorter remainder
// is dropped.
void readCompactPeers(std::span<const uint8_t> data, std::vector<PeerAddr>& out) {
    for (size_t at = 0; at + 6 <= data.size(); at += 6) {
        const int port = (data[at + 4] << 8) | data[at + 5];
        if (port == 0) continue;  // nothing can be dialled there
        out.push_back(PeerAddr{IPv4::fromBytes(data.subspan(at, 4)).text(), port});
    }
}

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

uint64_t be(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (const uint8_t x : b) v = (v << 8) | x;
    return v;
}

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
    if (const std::string* reason = bfindString(*dict, "failure reason")) {
        return fail("tracker refused: " + *reason);
    }
    AnnounceResult out;
    if (const int64_t* interval = bfindInt(*dict, "interval")) out.interval = intervalOf(*interval);
    const BValue* peers = bfind(*dict, "peers");
    if (!peers) return out;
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
    req.connectTimeout = r.timeout;
    req.headerTimeout = r.timeout;
    req.totalTimeout = r.timeout;
    req.maxBody = kMaxHTTPBody;
    req.stop = r.stop;
    auto answer = client.send(req);
    if (!answer) return fail(answer.error());
    return readHTTPAnnounce(answer->body);
}

Result<AnnounceResult> announceUDP(const std::string& trackerURL, const AnnounceRequest& r) {
    const auto authority = authorityOf(trackerURL, "udp://");
    const auto hostPort = authority ? splitAuthority(*authority) : std::nullopt;
    if (!hostPort) return badURL(trackerURL);
    auto conn = dialUdp(hostPort->host, hostPort->port == 0 ? 80 : hostPort->port, r.from);
    if (!conn) return fail(conn.error());

    std::array<uint8_t, kUDPBuffer> buf{};
    const std::span<const uint8_t> reply(buf);

    const uint32_t connectTx = transactionID();
    Writer connectReq;
    connectReq.u64(kUDPProtocolID);
    connectReq.u32(kActionConnect);
    connectReq.u32(connectTx);
    if (auto sent = (*conn)->send(connectReq.data()); !sent) return fail(sent.error());
    auto n = (*conn)->receive(buf, Clock::now() + r.timeout, r.stop);
    if (!n) return fail(n.error());
    if (*n < 16) return fail("UDP tracker connect reply too short");
    if (be(reply.subspan(0, 4)) != kActionConnect || be(reply.subspan(4, 4)) != connectTx) {
        return fail("UDP tracker connect reply mismatch");
    }

    const uint32_t announceTx = transactionID();
    Writer announce;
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
    if (auto sent = (*conn)->send(announce.data()); !sent) return fail(sent.error());
    n = (*conn)->receive(buf, Clock::now() + r.timeout, r.stop);
    if (!n) return fail(n.error());
    if (*n < 20) return fail("UDP tracker announce reply too short");
    const uint64_t action = be(reply.subspan(0, 4));
    if (action == kActionError) {
        return fail("UDP tracker error: " +
                    std::string(reinterpret_cast<const char*>(buf.data() + 8), *n - 8));
    }
    if (action != kActionAnnounce || be(reply.subspan(4, 4)) != announceTx) {
        return fail("UDP tracker announce reply mismatch");
    }
    AnnounceResult out;
    out.interval = intervalOf(static_cast<int64_t>(be(reply.subspan(8, 4))));
    readCompactPeers(reply.subspan(20, *n - 20), out.peers);
    return out;
}

Result<AnnounceResult> announceAll(const std::vector<std::string>& trackers,
                                   const AnnounceRequest& request) {
    std::optional<Error> last;
    for (const std::string& url : trackers) {
        if (request.stop.stop_requested()) return fail("stopped");
        Result<AnnounceResult> got;
        if (url.starts_with("http://") || url.starts_with("https://")) {
            got = announceHTTP(url, request);
        } else if (url.starts_with("udp://")) {
            got = announceUDP(url, request);
        } else {
            continue;
        }
        if (got) return got;
        last = got.error();
    }
    if (last) return fail(*last);
    return fail("no usable tracker URL (need http:// or udp://)");
}

}  // namespace veltrano
