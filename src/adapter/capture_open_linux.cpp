// Capture on Linux: iptables rules of our own steer the inbound packets for
// the link addresses into an NFQUEUE, where each waits for our verdict.
// Sending goes out on the link's device through a LinkSender.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "adapter/capture_open.h"
#include "adapter/divert_rules.h"
#include "adapter/link_sender_linux.h"
#include "adapter/verdict_runs.h"
#include "common/format.h"
#include "common/process.h"
#include "common/thread_annotations.h"

namespace veltrano {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Queue numbers we try, first free one wins; a second handle (or a second
// copy of the program) takes the next.
constexpr uint16_t kQueueFirst = 30200;
constexpr int kQueueTries = 64;
constexpr uint32_t kQueueMaxLen = 8192;
constexpr int kReceiveBuffer = 8 << 20;
// Netlink carries the packet (up to 64 KiB) plus its attributes.
constexpr size_t kMessageBuffer = 0x20000;
// The relay decides in microseconds; a verdict older than this belongs to a
// packet that was held and forgotten, and would keep its slot in the queue.
constexpr auto kVerdictDeadline = 2s;
constexpr auto kSweepEvery = 250ms;

std::optional<std::string> findIptables() {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // A service's PATH often lacks the sbin folders.
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/iptables";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool hasNetAdmin() {
    if (::geteuid() == 0) return true;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:")) continue;
        const uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (caps >> 12) & 1;  // CAP_NET_ADMIN
    }
    return false;
}

// Every device that carries each address; an address on no device fails,
// since a rule without its device would also catch the relay's own writes.
Result<std::vector<DivertRule>> rulesFor(const std::vector<IPv4>& addresses) {
    std::vector<DivertRule> rules;
    if (addresses.empty()) return rules;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return fail(errnoError("could not list the network devices", errno));
    for (const IPv4 address : addresses) {
        const uint32_t want = htonl(address.value);
        bool found = false;
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (sin->sin_addr.s_addr != want) continue;
            DivertRule rule{a->ifa_name, address.text()};
            if (std::ranges::find(rules, rule) == rules.end()) rules.push_back(rule);
            found = true;
        }
        if (!found) {
            ::freeifaddrs(list);
            return fail("no network device has the address " + address.text());
        }
    }
    ::freeifaddrs(list);
    return rules;
}

// The network namespace a thread is in, by its inode; 0 when unknown.
ino_t threadNamespace() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

uint64_t newCaptureId() {
    std::random_device rd;
    return (uint64_t{rd()} << 32 | rd()) | 1;  // never 0, the unset value
}

class LinuxDivertHandle final : public DivertHandle, public DivertBatchIO {
public:
    LinuxDivertHandle() : captureId_(newCaptureId()) {}
    ~LinuxDivertHandle() override {
        close();
        if (wakeFd_ >= 0) ::close(wakeFd_);
        if (homeFd_ >= 0) ::close(homeFd_);
    }

    Result<void> open(const std::vector<DivertRule>& rules, std::string iptables) {
        iptables_ = std::move(iptables);
        home_ = threadNamespace();
        homeFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0)
            return fail(errnoError("could not create the capture's wake-up event", errno));
        // No address, no queue: the handle still sends, and recv waits for close.
        if (rules.empty()) return {};
        if (auto queue = openQueue(); !queue) return queue;
        auto installed = installDivertRules(runner_, iptables_, queue_, rules);
        if (!installed) return installed;
        rulesInstalled_ = true;
        // The links' send sockets come with the capture, not with their
        // first packet.
        for (const DivertRule& rule : rules) sender_.prepare(rule.device);
        return {};
    }

    Result<CapturedPacket> recv() override {
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        MutexLock receiving(recvMu_);
        {
            // Whoever receives one at a time has its verdicts given at once.
            MutexLock lock(mu_);
            receiver_ = {};
            giveDecidedLocked();
        }
        auto got = receiveLocked(true);
        if (!got) return fail(got.error());
        return std::move(**got);
    }

    Result<void> recvBatch(std::vector<CapturedPacket>& out, size_t most) override {
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        MutexLock receiving(recvMu_);
        {
            MutexLock lock(mu_);
            giveDecidedLocked();
            receiver_ = std::this_thread::get_id();
        }
        while (out.size() < most) {
            auto got = receiveLocked(out.empty());
            if (!got) {
                if (!out.empty()) break;  // what came is handed over; the failure comes again
                return fail(got.error());
            }
            if (!*got) break;
            out.push_back(std::move(**got));
        }
        return {};
    }

    Result<void> reinject(const CapturedPacket& packet) override {
        return verdict(packet, NF_ACCEPT);
    }

    void release(const CapturedPacket& packet) override { (void)verdict(packet, NF_DROP); }

    uint64_t captureId() const override { return captureId_; }

    std::vector<Error> sendRun(std::span<const ConstBytes> packets,
                               const std::string& linkName) override {
        if (closed_ || !ioMu_.try_lock_shared()) {
            return std::vector<Error>(packets.size(), Error("the capture handle is closed"));
        }
        std::shared_lock io(ioMu_, std::adopt_lock);
        if (closed_)
            return std::vector<Error>(packets.size(), Error("the capture handle is closed"));
        return sender_.sendRun(packets, linkName);
    }

    Result<void> sendOutbound(ConstBytes packet, const std::string& linkName,
                              uint16_t segmentSize) override {
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        if (closed_) return closedError();
        return sender_.send(packet, linkName, segmentSize);
    }

    void close() override {
        if (closed_.exchange(true)) return;
        const uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
        // Rules first: with no queue behind them they would let the packets
        // through to the host, which answers the relayed ones with resets.
        if (rulesInstalled_) {
            atHome([&] { (void)removeDivertRules(runner_, iptables_, queue_); });
        }
        std::unique_lock io(ioMu_);
        MutexLock lock(mu_);
        // The verdicts already decided still count.
        giveDecidedLocked();
        // Unbinding the queue drops every packet whose verdict is pending.
        if (qh_ != nullptr) nfq_destroy_queue(qh_);
        if (nfq_ != nullptr) nfq_close(nfq_);
        qh_ = nullptr;
        nfq_ = nullptr;
        queueFd_ = -1;
        pending_.clear();
        ready_.clear();
        sender_.closeAll();
    }

private:
    static std::unexpected<Error> closedError() { return fail("the capture handle is closed"); }

    Result<void> openQueue() {
        // Nobody else sees the handle yet; taken for the analysis' sake.
        MutexLock receiving(recvMu_);
        MutexLock lock(mu_);
        nfq_ = nfq_open();
        if (nfq_ == nullptr)
            return fail(errnoError("could not open the netfilter queue socket", errno));
        queueFd_ = nfq_fd(nfq_);
        int lastErr = 0;
        for (int i = 0; i < kQueueTries && qh_ == nullptr; ++i) {
            const auto number = static_cast<uint16_t>(kQueueFirst + i);
            qh_ = nfq_create_queue(nfq_, number, &LinuxDivertHandle::onPacket, this);
            if (qh_ != nullptr) {
                queue_ = number;
                break;
            }
            // A queue bound by another socket answers EPERM (EBUSY on
            // older kernels); so does a lack of privilege, on every number.
            lastErr = errno;
            if (lastErr != EPERM && lastErr != EBUSY && lastErr != EEXIST) break;
        }
        if (qh_ == nullptr) {
            return fail(errnoError("could not bind a netfilter queue (tried " +
                                       std::to_string(kQueueFirst) + " and up)",
                                   lastErr));
        }
        if (nfq_set_mode(qh_, NFQNL_COPY_PACKET, 0xffff) < 0) {
            return fail(errnoError("could not set the netfilter queue to copy packets", errno));
        }
        if (nfq_set_queue_maxlen(qh_, kQueueMaxLen) < 0) {
            return fail(errnoError("could not set the netfilter queue length", errno));
        }
        // Fail-open would let an overflow reach the host's own stack, whose
        // resets end the relayed connections; a dropped packet is resent.
        (void)nfq_set_queue_flags(qh_, NFQA_CFG_F_FAIL_OPEN, 0);
        // Packets the kernel has coalesced (GRO, or a local sender's GSO) are
        // queued whole rather than cut into MTU-sized ones first: one queue
        // round trip per 64 KiB instead of per 1.5. Their transport checksum
        // may be left for the device to finish; the relay recomputes it anyway.
        if (nfq_set_queue_flags(qh_, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
            return fail(
                errnoError("could not ask the netfilter queue for unsegmented packets", errno));
        }
        if (::setsockopt(queueFd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                         sizeof kReceiveBuffer) != 0 &&
            ::setsockopt(queueFd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) !=
                0) {
            return fail(errnoError("could not enlarge the netfilter queue buffer", errno));
        }
        const int one = 1;
        if (::setsockopt(queueFd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one) != 0) {
            return fail(errnoError("could not set NETLINK_NO_ENOBUFS on the queue socket", errno));
        }
        buffer_.resize(kMessageBuffer);
        return {};
    }

    // Called by nfq_handle_packet inside recv(), with mu_ held.
    // One captured packet; nullopt when none is waiting and `mayWait` is
    // false. With recvMu_ and ioMu_ (shared) held.
    Result<std::optional<CapturedPacket>> receiveLocked(bool mayWait) REQUIRES(recvMu_) {
        while (true) {
            if (closed_) return closedError();
            {
                MutexLock lock(mu_);
                sweepLocked();
                if (!ready_.empty()) {
                    CapturedPacket packet = std::move(ready_.front());
                    ready_.pop_front();
                    return packet;
                }
            }
            // Under load a message is usually waiting, so receive first; but
            // when the last try found none, the next most likely finds none
            // too: wait first then, two system calls per packet, not three.
            if (waitFirst_ || queueFd_ < 0) {
                if (!mayWait) return std::nullopt;
                waitFirst_ = false;
                pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {queueFd_, POLLIN, 0}};
                const int nfds = queueFd_ >= 0 ? 2 : 1;
                const int n = ::poll(fds, nfds, static_cast<int>(kSweepEvery.count()));
                if (n < 0 && errno != EINTR) return fail(errnoError("capture wait failed", errno));
                if (closed_ || (fds[0].revents & POLLIN)) return closedError();
                if (n <= 0 || !(fds[1].revents & POLLIN)) continue;  // time to sweep
            }
            const ssize_t got = ::recv(queueFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
                    return fail(errnoError("capture receive failed", errno));
                }
                waitFirst_ = true;
                continue;
            }
            MutexLock lock(mu_);
            (void)nfq_handle_packet(nfq_, reinterpret_cast<char*>(buffer_.data()),
                                    static_cast<int>(got));
        }
    }

    // The analysis cannot follow the lock into the library's callback.
    static int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data,
                        void* self) NO_THREAD_SAFETY_ANALYSIS {
        auto* handle = static_cast<LinuxDivertHandle*>(self);
        const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (header == nullptr) return 0;
        unsigned char* payload = nullptr;
        const int length = nfq_get_payload(data, &payload);
        CapturedPacket packet;
        packet.addr.packetId = ntohl(header->packet_id);
        packet.addr.captureId = handle->captureId_;
        packet.addr.ifIndex = nfq_get_indev(data);
        if (length > 0) packet.data.assign(payload, payload + length);
        handle->pending_[packet.addr.packetId] = Clock::now();
        handle->ready_.push_back(std::move(packet));
        return 0;
    }

    Result<void> verdict(const CapturedPacket& packet, uint32_t verdict) {
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        MutexLock lock(mu_);
        if (closed_ || qh_ == nullptr) return closedError();
        const uint32_t id = packet.addr.packetId;
        if (packet.addr.captureId != captureId_) {
            return fail("packet " + std::to_string(id) + " was captured by another capture handle");
        }
        const auto it = pending_.find(id);
        if (it == pending_.end()) {
            return fail("packet " + std::to_string(id) +
                        " has no verdict pending (already given, or held too long)");
        }
        pending_.erase(it);
        // The verdicts of the task that receives in batches wait for its
        // next batch, to go out as runs; any other task's go at once, as
        // nothing says when that task will come again.
        if (receiver_ != std::thread::id{} && std::this_thread::get_id() == receiver_) {
            decided_.push_back({id, verdict});
            return {};
        }
        if (nfq_set_verdict(qh_, id, verdict, 0, nullptr) < 0) {
            return fail(
                errnoError("could not give the verdict for packet " + std::to_string(id), errno));
        }
        return {};
    }

    // Gives the kept verdicts, in runs where they allow.
    void giveDecidedLocked() REQUIRES(mu_) {
        if (decided_.empty()) return;
        if (qh_ != nullptr) {
            planVerdicts(decided_, oldestQueued(pending_), calls_);
            for (const VerdictCall& c : calls_) {
                if (c.batch) {
                    (void)nfq_set_verdict_batch(qh_, c.id, c.verdict);
                } else {
                    (void)nfq_set_verdict(qh_, c.id, c.verdict, 0, nullptr);
                }
            }
        }
        decided_.clear();
    }

    void sweepLocked() REQUIRES(mu_) {
        const auto now = Clock::now();
        if (now - lastSweep_ < kSweepEvery) return;
        lastSweep_ = now;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second < kVerdictDeadline) {
                ++it;
                continue;
            }
            (void)nfq_set_verdict(qh_, it->first, NF_DROP, 0, nullptr);
            it = pending_.erase(it);
        }
    }

    // Runs `fn` in the namespace the handle was opened in: the iptables it
    // starts and the sockets it opens belong there, whichever thread asks.
    void atHome(const auto& fn) {
        if (homeFd_ < 0 || threadNamespace() == home_) {
            fn();
            return;
        }
        std::thread([&] {
            if (::setns(homeFd_, CLONE_NEWNET) == 0) fn();
        }).join();
    }

    const uint64_t captureId_;
    std::unique_ptr<CommandRunner> runnerOwned_ = makeSystemCommandRunner();
    CommandRunner& runner_ = *runnerOwned_;
    std::string iptables_;
    bool rulesInstalled_ = false;
    std::atomic<bool> closed_{false};
    int wakeFd_ = -1;
    ino_t home_ = 0;
    int homeFd_ = -1;

    // Shared by every call that uses the queue or the sockets, exclusive
    // for close(), which frees them.
    std::shared_mutex ioMu_;
    Mutex recvMu_;  // one receiver owns buffer_ and waitFirst_
    Bytes buffer_ GUARDED_BY(recvMu_);
    bool waitFirst_ GUARDED_BY(recvMu_) = false;
    // The library handle's state, pending_, decided_, ready_ and receiver_.
    Mutex mu_;
    // The task that receives in batches, whose verdicts are kept until its
    // next batch; none while recv() is used.
    std::thread::id receiver_ GUARDED_BY(mu_);
    nfq_handle* nfq_ GUARDED_BY(mu_) = nullptr;
    nfq_q_handle* qh_ GUARDED_BY(mu_) = nullptr;
    int queueFd_ = -1;
    uint16_t queue_ = 0;
    std::map<uint32_t, Clock::time_point> pending_ GUARDED_BY(mu_);
    // Verdicts of the receiving task not yet given.
    std::vector<DecidedVerdict> decided_ GUARDED_BY(mu_);
    std::vector<VerdictCall> calls_ GUARDED_BY(mu_);  // kept for its room
    std::deque<CapturedPacket> ready_ GUARDED_BY(mu_);
    Clock::time_point lastSweep_ GUARDED_BY(mu_){};

    LinkSender sender_{[this](const std::function<void()>& fn) { atHome(fn); }};
};

}  // namespace

std::pair<bool, std::string> divertAvailable() {
    if (!hasNetAdmin()) return {false, "packet capture needs root (CAP_NET_ADMIN)"};
    if (!findIptables()) return {false, "packet capture needs iptables, which was not found"};
    nfq_handle* probe = nfq_open();
    if (probe == nullptr)
        return {false,
                "the netfilter queue is not available: " + errnoError("nfq_open", errno).message()};
    nfq_close(probe);
    return {true, ""};
}

std::string_view captureName() { return "capture"; }

Result<std::unique_ptr<DivertHandle>> divertOpen(const CaptureSpec& spec) {
    auto rules = rulesFor(spec.addresses);
    if (!rules) return fail(Error::wrap("could not open the capture: ", rules.error()));
    const auto iptables = findIptables();
    if (!iptables && !rules->empty())
        return fail("could not open the capture: iptables was not found");
    auto handle = std::make_unique<LinuxDivertHandle>();
    if (auto opened = handle->open(*rules, iptables.value_or("iptables")); !opened) {
        return fail(Error::wrap("could not open the capture: ", opened.error()));
    }
    return std::unique_ptr<DivertHandle>(std::move(handle));
}

}  // namespace veltrano
