/*
 * Sends relayed IPv4 packets out of a named device, bypassing the routing table. Each device gets
 * a raw IP socket bound to it and, on Ethernet, a packet socket that takes a virtio-net offload
 * header. send and sendRun go through the raw socket; a large TCP segment goes whole through the
 * packet socket when its next hop's hardware address is cached, and is otherwise cut into pieces
 * and sent raw. nextHopMac only reads and fills a cache: a background task started on first need
 * runs resolveLoop, which asks the kernel's route and neighbour tables over netlink without
 * holding the cache lock.
 */
#include "adapter/link_sender_linux.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "relay/tap_offload.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// How long an answer about a next hop is trusted. Short, since a packet
// socket bypasses the neighbour cache that would notice a changed gateway.
constexpr auto kNextHopFor = 1s;
// Bound on cached next hops; once reached, expired entries are purged and, if still full, new
// destinations fall back to pieces.
constexpr size_t kNextHopsKept = 1024;
// Receive timeout of the netlink socket, so a lost answer ends NetlinkRequest::ask with an error
// instead of blocking the resolver.
constexpr auto kNetlinkWait = 200ms;
constexpr size_t kEthHeader = 14;
constexpr uint16_t kEthTypeIPv4 = 0x0800;

// Writes the low 16 bits of `v` little-endian, the byte order of the offload header's fields.
void putLE16(uint8_t* at, size_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// One request to the kernel's routing socket: header, fixed part, attributes.
class NetlinkRequest {
public:
    // NLMSG_SPACE pads header and fixed part to netlink alignment, so attributes appended later
    // start aligned.
    NetlinkRequest(uint16_t type, const void* body, size_t size) : bytes_(NLMSG_SPACE(size)) {
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = NLM_F_REQUEST;
        std::memcpy(NLMSG_DATA(header), body, size);
    }
    // Appends an attribute at the end, padded by RTA_SPACE; the total length goes into the header
    // only in ask, after all attributes are in.
    void attr(uint16_t type, const void* data, size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + RTA_SPACE(size));
        auto* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(a), data, size);
    }
    // Sends it and returns the kernel's answer to it (an error answer fails).
    Result<std::vector<uint8_t>> ask(int fd, uint32_t seq) {
        // The header pointer is taken afresh because attr may have reallocated the buffer.
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_len = static_cast<uint32_t>(bytes_.size());
        header->nlmsg_seq = seq;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, bytes_.data(), bytes_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0) {
            return fail(errnoError("netlink request", errno));
        }
        // Receives until a message carries this request's sequence number; the first such message
        // is the answer, copied out whole.
        std::vector<uint8_t> answer(8192);
        while (true) {
            const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
            if (n < 0) return fail(errnoError("netlink answer", errno));
            auto len = static_cast<unsigned>(n);
            for (auto* m = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(m, len);
                 m = NLMSG_NEXT(m, len)) {
                if (m->nlmsg_seq != seq) continue;  // a late answer to an earlier request
                if (m->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                    // The kernel stores a negated errno in an error message, hence the sign flip.
                    return fail(errnoError("netlink", -e->error));
                }
                const auto* begin = reinterpret_cast<const uint8_t*>(m);
                return std::vector<uint8_t>(begin, begin + m->nlmsg_len);
            }
        }
    }

private:
    std::vector<uint8_t> bytes_;
};

// The attribute `type` of an answer whose fixed part is `fixed` bytes.
std::optional<ConstBytes> findAttr(const std::vector<uint8_t>& message, size_t fixed,
                                   uint16_t type) {
    // Attributes start after the header and the fixed part, both padded by NLMSG_SPACE; `len` is
    // what remains of the message for them. The returned span points into `message` and lives only
    // as long as it.
    const auto* m = reinterpret_cast<const nlmsghdr*>(message.data());
    auto len = static_cast<int>(m->nlmsg_len) - static_cast<int>(NLMSG_SPACE(fixed));
    const auto* a = reinterpret_cast<const rtattr*>(message.data() + NLMSG_SPACE(fixed));
    for (; len > 0 && RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == type) {
            return ConstBytes(static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        }
    }
    return std::nullopt;
}

// Bytes 16 to 19 of an IPv4 header are the destination, already in network order; callers have
// checked the packet holds at least 20 bytes.
sockaddr_in destinationOf(ConstBytes packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, packet.data() + 16, 4);
    return to;
}

}  // namespace

// Worked case: first byte 0x45 gives ihl 5*4 = 20; a TCP data-offset byte 0x50 gives doff 20, so
// all = 40. `total` is the IP length field clipped to the bytes actually present, and must cover
// both headers.
std::optional<LinkSender::Headers> LinkSender::tcpHeaders(ConstBytes packet) {
    if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != protoTCP) return std::nullopt;
    Headers h;
    h.ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    h.total = std::min(packet.size(), size_t{be16(packet, 2)});
    if (h.ihl < 20 || h.total < h.ihl + 20) return std::nullopt;
    const size_t doff = static_cast<size_t>(packet[h.ihl + 12] >> 4) * 4;
    h.all = h.ihl + doff;
    if (doff < 20 || h.total < h.all) return std::nullopt;
    return h;
}

LinkSender::LinkSender(std::function<void(const std::function<void()>&)> atHome)
    : atHome_(std::move(atHome)) {}

// The resolver is stopped and joined before netlink_ is closed, since only it uses that socket.
LinkSender::~LinkSender() {
    closeAll();
    resolver_.request_stop();
    if (resolver_.joinable()) resolver_.join();
    if (netlink_ >= 0) ::close(netlink_);
}

// The result is dropped: a failure is not cached, so the first send tries again and reports it.
void LinkSender::prepare(const std::string& device) { (void)deviceFor(device); }

void LinkSender::closeAll() {
    {
        MutexLock lock(mu_);
        for (const auto& [name, dev] : devices_) {
            ::close(dev.raw);
            if (dev.packet >= 0) ::close(dev.packet);
        }
        devices_.clear();
    }
    // Clearing hops_ makes an answer still in flight land on nothing; resolveLoop checks for that.
    MutexLock lock(hopsMu_);
    hops_.clear();
    queries_.clear();
}

Result<void> LinkSender::send(ConstBytes packet, const std::string& device, uint16_t segmentSize) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) {
        return fail("cannot send " + std::to_string(packet.size()) + " bytes on " + device +
                    ": not an IPv4 packet");
    }
    // deviceFor returns a copy, so the socket numbers stay usable here without mu_ held.
    auto dev = deviceFor(device);
    if (!dev) return fail(dev.error());
    // A segment size of zero means the packet is sent as it is, in one raw send.
    if (segmentSize == 0) return sendRaw(dev->raw, packet, device);
    const auto h = tcpHeaders(packet);
    if (h && sendWhole(*dev, packet, *h, device, segmentSize)) return {};
    // Cut to the link's own size should it be smaller than the segments.
    size_t mss = segmentSize;
    if (h && dev->mtu > static_cast<int>(h->all))
        mss = std::min(mss, static_cast<size_t>(dev->mtu) - h->all);
    return sendPieces(*dev, packet, device, mss);
}

// Packets go in batches of 64 per sendmmsg; malformed ones are reported and left out of the batch,
// so their failures come before those of the send calls.
std::vector<Error> LinkSender::sendRun(std::span<const ConstBytes> packets,
                                       const std::string& device) {
    std::vector<Error> failed;
    auto dev = deviceFor(device);
    if (!dev) {
        failed.assign(packets.size(), dev.error());
        return failed;
    }
    constexpr size_t kPerCall = 64;
    std::array<sockaddr_in, kPerCall> to{};
    std::array<iovec, kPerCall> parts{};
    std::array<mmsghdr, kPerCall> messages{};
    for (size_t next = 0; next < packets.size();) {
        size_t n = 0;
        while (n < kPerCall && next < packets.size()) {
            const ConstBytes p = packets[next++];
            if (p.size() < 20 || (p[0] >> 4) != 4) {
                failed.push_back(Error("cannot send " + std::to_string(p.size()) + " bytes on " +
                                       device + ": not an IPv4 packet"));
                continue;
            }
            to[n] = destinationOf(p);
            // The destination arrays outlive the batch, so each message's name pointer stays valid
            // for the sendmmsg calls below.
            parts[n] = {const_cast<uint8_t*>(p.data()), p.size()};
            messages[n] = {};
            msghdr& m = messages[n].msg_hdr;
            m.msg_name = &to[n];
            m.msg_namelen = sizeof to[n];
            m.msg_iov = &parts[n];
            m.msg_iovlen = 1;
            ++n;
        }
        // A failure ends a call at the packet that failed, which is then
        // left out and the call made again for those behind it.
        for (size_t done = 0; done < n;) {
            // sendmmsg returns how many messages went; fewer than asked means the next one failed
            // or the call stopped early, and the loop resumes after them.
            const int sent =
                ::sendmmsg(dev->raw, messages.data() + done, static_cast<unsigned>(n - done), 0);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else {
                failed.push_back(errnoError("raw send on " + device + " failed", errno));
                ++done;
            }
        }
    }
    return failed;
}

// IPPROTO_RAW sockets take the IP header from the packet; the destination address only picks the
// route within the bound device.
Result<void> LinkSender::sendRaw(int fd, ConstBytes packet, const std::string& device) {
    const sockaddr_in to = destinationOf(packet);
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) return fail(errnoError("raw send on " + device + " failed", errno));
    if (static_cast<size_t>(sent) != packet.size()) {
        return fail("raw send on " + device + " sent " + std::to_string(sent) + " of " +
                    std::to_string(packet.size()) + " bytes");
    }
    return {};
}

Result<void> LinkSender::sendPieces(const Device& dev, ConstBytes packet, const std::string& device,
                                    size_t mss) {
    // Every piece shares one destination, as they all come from the same packet.
    auto pieces = splitTcpSegment(packet, 0, mss);
    if (!pieces) return fail("cannot send on " + device + ": " + pieces.error().message());
    sockaddr_in to = destinationOf(packet);
    std::vector<iovec> parts(pieces->size());
    std::vector<mmsghdr> messages(pieces->size());
    for (size_t i = 0; i < pieces->size(); ++i) {
        parts[i] = {(*pieces)[i].data(), (*pieces)[i].size()};
        msghdr& m = messages[i].msg_hdr;
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &parts[i];
        m.msg_iovlen = 1;
    }
    // Loops because sendmmsg may send only part of the batch; the first error fails the whole
    // packet, even after some pieces have gone.
    for (size_t done = 0; done < messages.size();) {
        const int n = ::sendmmsg(dev.raw, messages.data() + done,
                                 static_cast<unsigned>(messages.size() - done), 0);
        if (n < 0) return fail(errnoError("raw send on " + device + " failed", errno));
        done += static_cast<size_t>(n);
    }
    return {};
}

bool LinkSender::sendWhole(const Device& dev, ConstBytes packet, const Headers& h,
                           const std::string& device, uint16_t segmentSize) {
    // No packet socket means the device is not Ethernet or refused offload before.
    if (dev.packet < 0) return false;
    // One segment's worth is simply sent; a link smaller than the segments
    // would drop what the kernel cut.
    if (h.total <= h.all + segmentSize) return false;
    // Example: mtu 1500, headers 40, segmentSize 1448 gives 1488, which fits; with segmentSize
    // 1460 and mtu 1400 it falls back to pieces.
    if (dev.mtu > 0 && h.all + segmentSize > static_cast<size_t>(dev.mtu)) return false;
    const auto mac = nextHopMac(dev, be32(packet, 12), be32(packet, 16));
    if (!mac) return false;

    // Offload header fields, little-endian: flags and GSO type, then header length including
    // Ethernet, segment size, checksum start (the TCP header) and checksum offset within it.
    uint8_t offload[VnetHeader::kSize] = {VnetHeader::kNeedsChecksum, VnetHeader::kGsoTCPv4};
    putLE16(offload + 2, kEthHeader + h.all);
    putLE16(offload + 4, segmentSize);
    putLE16(offload + 6, kEthHeader + h.ihl);
    putLE16(offload + 8, 16);  // the TCP checksum field
    uint8_t eth[kEthHeader];
    std::copy(mac->begin(), mac->end(), eth);
    std::copy(dev.mac.begin(), dev.mac.end(), eth + 6);
    eth[12] = kEthTypeIPv4 >> 8;
    eth[13] = kEthTypeIPv4 & 0xFF;
    // Left open, the checksum field holds the pseudo-header's sum, which
    // every piece's checksum is finished from.
    uint8_t pseudo[12] = {};
    std::copy_n(packet.begin() + 12, 8, pseudo);
    pseudo[9] = protoTCP;
    put16(MutableBytes(pseudo), 10, static_cast<uint16_t>(h.total - h.ihl));
    uint8_t check[2];
    put16(MutableBytes(check), 0, checksum(ConstBytes(pseudo)));
    // The packet is sent in two parts around its checksum field, with the pseudo-header sum put in
    // its place; the packet itself is not modified.
    const size_t field = h.ihl + 16;
    iovec parts[5] = {
        {offload, sizeof offload},
        {eth, sizeof eth},
        {const_cast<uint8_t*>(packet.data()), field},
        {check, sizeof check},
        {const_cast<uint8_t*>(packet.data() + field + 2), h.total - field - 2},
    };
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kEthTypeIPv4);
    to.sll_ifindex = dev.index;
    to.sll_halen = 6;
    std::copy(mac->begin(), mac->end(), to.sll_addr);
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = parts;
    m.msg_iovlen = 5;
    const ssize_t sent = ::sendmsg(dev.packet, &m, 0);
    // Success only when the kernel took every byte: offload header, Ethernet header and the whole
    // packet.
    if (sent == static_cast<ssize_t>(sizeof offload + sizeof eth + h.total)) return true;
    if (sent < 0 && (errno == EINVAL || errno == EOPNOTSUPP || errno == EPROTONOSUPPORT)) {
        // The device will not take offloaded segments: stop offering them.
        MutexLock lock(mu_);
        // The map entry is changed, not the caller's copy, so later deviceFor calls no longer
        // offer a packet socket.
        if (const auto it = devices_.find(device); it != devices_.end() && it->second.packet >= 0) {
            ::close(it->second.packet);
            it->second.packet = -1;
        }
    }
    return false;
}

std::optional<LinkSender::Mac> LinkSender::nextHopMac(const Device& dev, uint32_t src,
                                                      uint32_t dst) {
    // The cache is keyed by device index and final destination, not by gateway, so each
    // destination is resolved and trusted on its own.
    MutexLock lock(hopsMu_);
    const auto now = std::chrono::steady_clock::now();
    const auto key = std::make_pair(dev.index, dst);
    auto it = hops_.find(key);
    // A failed lookup is cached too, with mac empty, so for a second the destination goes as
    // pieces without being asked again.
    if (it != hops_.end() && now < it->second.until) return it->second.mac;
    if (it == hops_.end()) {
        if (hops_.size() >= kNextHopsKept) {
            std::erase_if(hops_,
                          [&](const auto& e) { return !e.second.asking && now >= e.second.until; });
        }
        // With no room even after the purge, nothing is queued; the caller sends pieces.
        if (hops_.size() >= kNextHopsKept) return std::nullopt;  // pieces, as for any unknown
        it = hops_.emplace(key, NextHop{}).first;
    }
    NextHop& hop = it->second;
    if (!hop.asking) {
        hop.asking = true;
        queries_.push_back(HopQuery{dev.index, src, dst});
        if (!resolver_.joinable())
            resolver_ = std::jthread([this](std::stop_token stop) { resolveLoop(stop); });
        hopsAsked_.notify_one();
    }
    // A gateway seldom changes within a second: the last answer serves
    // until the new one comes, but not for long.
    if (hop.mac && now < hop.until + kNextHopFor) return hop.mac;
    return std::nullopt;
}

void LinkSender::resolveLoop(std::stop_token stop) {
    MutexLock lock(hopsMu_);
    // The wait ends false when stop is requested, ending the loop; queries are taken newest first.
    while (lock.wait(hopsAsked_, stop, [this]() REQUIRES(hopsMu_) { return !queries_.empty(); })) {
        const HopQuery q = queries_.back();
        queries_.pop_back();
        // The lock is released for the netlink round trips so nextHopMac never waits on the
        // kernel.
        lock.unlock();
        const auto mac = askKernel(q.index, q.src, q.dst);
        lock.lock();
        // Gone meanwhile (closeAll): the answer is for nobody.
        const auto it = hops_.find(std::make_pair(q.index, q.dst));
        if (it == hops_.end()) continue;
        // Clearing `asking` lets the next expired lookup queue a new question.
        it->second = NextHop{mac, std::chrono::steady_clock::now() + kNextHopFor, false};
    }
}

// The route a packet from `src` to `dst` takes out of the device (the same
// lookup a socket bound to it makes), then the hardware address of its next
// hop, when the kernel knows it. Called by the resolver task alone.
std::optional<LinkSender::Mac> LinkSender::askKernel(int index, uint32_t src, uint32_t dst) {
    // The netlink socket is opened lazily, in the namespace the sockets belong to.
    if (netlink_ < 0) {
        atHome_([&] { netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); });
        if (netlink_ < 0) return std::nullopt;
        const timeval wait{
            0, std::chrono::duration_cast<std::chrono::microseconds>(kNetlinkWait).count()};
        (void)::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    const uint32_t srcNet = htonl(src), dstNet = htonl(dst);
    rtmsg route{};
    route.rtm_family = AF_INET;
    // Full-length source and destination ask the kernel for the route of this exact pair,
    // restricted to this device by RTA_OIF.
    route.rtm_dst_len = 32;
    route.rtm_src_len = 32;
    NetlinkRequest askRoute(RTM_GETROUTE, &route, sizeof route);
    askRoute.attr(RTA_DST, &dstNet, 4);
    askRoute.attr(RTA_SRC, &srcNet, 4);
    askRoute.attr(RTA_OIF, &index, sizeof index);
    auto found = askRoute.ask(netlink_, ++netlinkSeq_);
    if (!found) return std::nullopt;
    const auto* answer =
        static_cast<const rtmsg*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(found->data())));
    // Only a unicast route through this same device yields a next hop; local, blackhole and other
    // routes give nullopt.
    if (answer->rtm_type != RTN_UNICAST) return std::nullopt;
    if (const auto oif = findAttr(*found, sizeof(rtmsg), RTA_OIF);
        !oif || oif->size() != 4 || std::memcmp(oif->data(), &index, 4) != 0) {
        return std::nullopt;
    }
    // A directly connected destination has no gateway: its own address is the next hop.
    uint32_t hop = dstNet;
    if (const auto gateway = findAttr(*found, sizeof(rtmsg), RTA_GATEWAY);
        gateway && gateway->size() == 4) {
        std::memcpy(&hop, gateway->data(), 4);
    }

    ndmsg neighbour{};
    neighbour.ndm_family = AF_INET;
    neighbour.ndm_ifindex = index;
    NetlinkRequest askNeighbour(RTM_GETNEIGH, &neighbour, sizeof neighbour);
    askNeighbour.attr(NDA_DST, &hop, 4);
    auto known = askNeighbour.ask(netlink_, ++netlinkSeq_);
    if (!known) return std::nullopt;
    const auto* entry =
        static_cast<const ndmsg*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(known->data())));
    // Neighbour states with a usable address; incomplete or failed entries give nullopt, and the
    // pieces sent raw meanwhile make the kernel resolve them.
    constexpr uint16_t kUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    if ((entry->ndm_state & kUsable) == 0) return std::nullopt;
    const auto address = findAttr(*known, sizeof(ndmsg), NDA_LLADDR);
    if (!address || address->size() != 6) return std::nullopt;
    Mac mac{};
    std::copy(address->begin(), address->end(), mac.begin());
    return mac;
}

Result<LinkSender::Device> LinkSender::deviceFor(const std::string& name) {
    MutexLock lock(mu_);
    // Known devices are returned from the cache without any system call; mu_ is held throughout,
    // so two first sends on one device open it once.
    if (const auto it = devices_.find(name); it != devices_.end()) return it->second;
    Device dev;
    int err = 0;
    atHome_([&] {
        dev.raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        // errno is read inside the callback, before atHome_ can change it.
        err = errno;
    });
    if (dev.raw < 0) return fail(errnoError("could not open a raw socket", err));
    // Bound to the device, the route lookup only sees that device's
    // routes, so the adapter's catch-all routes do not pull it back in.
    if (::setsockopt(dev.raw, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
        err = errno;
        ::close(dev.raw);
        if (err == ENODEV)
            return fail(Error::withErrno("no network device named " + quote(name), err));
        return fail(errnoError("could not bind a raw socket to " + name, err));
    }
    // What the whole-segment path needs; without any of it, pieces only.
    ifreq req{};
    // The name is cut to IFNAMSIZ-1 bytes in a zeroed request, so ifr_name stays terminated.
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
    const bool ethernet =
        ::ioctl(dev.raw, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (ethernet) std::memcpy(dev.mac.data(), req.ifr_hwaddr.sa_data, 6);
    if (::ioctl(dev.raw, SIOCGIFMTU, &req) == 0) dev.mtu = req.ifr_mtu;
    if (::ioctl(dev.raw, SIOCGIFINDEX, &req) == 0) dev.index = req.ifr_ifindex;
    // The packet socket needs an Ethernet address and an interface index; any failure leaves
    // packet at -1 and the device on pieces only.
    if (ethernet && dev.index > 0) {
        atHome_([&] { dev.packet = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); });
        const int one = 1;
        if (dev.packet >= 0 &&
            ::setsockopt(dev.packet, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
            ::close(dev.packet);
            dev.packet = -1;
        }
    }
    devices_.emplace(name, dev);
    return dev;
}

}  // namespace veltrano
