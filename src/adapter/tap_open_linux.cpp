// The adapter on Linux: a TAP device of /dev/net/tun in plain Ethernet mode.
// It is not persistent, so it vanishes with the process and a crash leaves
// no half-configured adapter behind. It offers TCP segmentation and checksum
// offload, so the OS hands over 64 KiB TCP segments in one read; those go to
// the relay whole with their segment size, any other offloaded frame is
// completed (or cut) here.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "adapter/tap_open.h"
#include "common/format.h"
#include "common/thread_annotations.h"
#include "relay/tap_offload.h"

namespace veltrano {
namespace {

// Device flags and the MAC are asked of a socket, which must live in the
// device's namespace: it is opened with the device and kept.
Result<void> withIfreq(int sock, const std::string& name, const auto& fn) {
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
    return fn(sock, req);
}

Result<void> setLinkUp(int sock, const std::string& name, bool up) {
    return withIfreq(sock, name, [&](int s, ifreq& req) -> Result<void> {
        if (::ioctl(s, SIOCGIFFLAGS, &req) != 0) {
            return fail(errnoError("could not read the flags of " + name, errno));
        }
        if (up) {
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        } else {
            req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        }
        if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) {
            return fail(errnoError("could not set " + name + (up ? " up" : " down"), errno));
        }
        return {};
    });
}

class LinuxTapDevice final : public TapDevice, public TapBatchReader {
public:
    LinuxTapDevice(int fd, int wakeFd, int controlFd, std::string name, MacAddr mac)
        : fd_(fd), wakeFd_(wakeFd), controlFd_(controlFd), name_(std::move(name)), mac_(mac) {}
    ~LinuxTapDevice() override {
        close();
        ::close(wakeFd_);
        ::close(controlFd_);
    }

    Result<TapFrame> read(MutableBytes buffer) override {
        TapFrame frame;
        auto got = readBatch(std::span(&buffer, 1), std::span(&frame, 1));
        if (!got) return fail(got.error());
        return frame;
    }

    Result<size_t> readBatch(std::span<const MutableBytes> buffers,
                             std::span<TapFrame> frames) override {
        const size_t most = std::min(buffers.size(), frames.size());
        if (most == 0) return size_t{0};
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        MutexLock reading(readMu_);
        size_t taken = 0;
        while (taken < most) {
            // Only the first frame is waited for: the rest are those already
            // there when it came.
            auto next = readLocked(buffers[taken], taken == 0);
            if (!next) {
                if (taken > 0) break;  // what was read is handed over; the failure comes again
                return fail(next.error());
            }
            if (!*next) break;
            frames[taken++] = **next;
        }
        return taken;
    }

    Result<void> write(ConstBytes frame) override { return writeParts(frame, {}, false); }

    Result<void> writePacket(ConstBytes ethHeader, ConstBytes packet,
                             bool checksumsComputed) override {
        return writeParts(ethHeader, packet, checksumsComputed);
    }

    MacAddr mac() const override { return mac_; }

    Result<void> setMediaStatus(bool connected) override {
        if (closed_) return closedError();
        return setLinkUp(controlFd_, name_, connected);
    }

    void close() override {
        if (closed_.exchange(true)) return;
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        (void)setLinkUp(controlFd_, name_, false);
        std::unique_lock io(ioMu_);  // a blocked read has left by now
        ::close(fd_);
        fd_ = -1;
    }

private:
    static constexpr size_t kLargestFrame = 14 + 65535;

    static std::unexpected<Error> closedError() { return fail("the TAP device is closed"); }

    // One frame into `buffer`; nullopt when none is waiting and `mayWait`
    // is false. With readMu_ and ioMu_ (shared) held.
    Result<std::optional<TapFrame>> readLocked(MutableBytes buffer, bool mayWait)
        REQUIRES(readMu_) {
        while (true) {
            if (closed_) return closedError();
            if (!pieces_.empty()) {
                Bytes piece = std::move(pieces_.front());
                pieces_.pop_front();
                if (piece.size() > buffer.size()) continue;  // cannot be handed over whole
                std::copy(piece.begin(), piece.end(), buffer.begin());
                return TapFrame{piece.size()};
            }
            // Under load a frame is usually waiting, so read first; but when
            // the last read found none, the next most likely finds none too:
            // wait first then, two system calls per frame instead of three.
            if (waitFirst_) {
                if (!mayWait) return std::nullopt;
                waitFirst_ = false;
                if (auto woke = wait(); !woke) return fail(woke.error());
            }
            // Straight into the caller's buffer when the biggest frame fits.
            const MutableBytes into = buffer.size() >= kLargestFrame ? buffer : MutableBytes(raw_);
            iovec parts[2] = {{header_.data(), header_.size()}, {into.data(), into.size()}};
            const ssize_t n = ::readv(fd_, parts, 2);
            if (n >= static_cast<ssize_t>(VnetHeader::kSize)) {
                const ConstBytes frame = into.first(static_cast<size_t>(n) - VnetHeader::kSize);
                const VnetHeader header = VnetHeader::read(header_);
                const bool plain = header.flags == 0 && header.gsoType == VnetHeader::kGsoNone;
                // A big TCP segment goes on whole: the sender can have the
                // kernel cut it, one send for up to 64 KiB.
                const bool whole = header.gsoType == VnetHeader::kGsoTCPv4 && header.gsoSize > 0;
                if ((plain || whole) && frame.size() <= buffer.size()) {
                    if (into.data() != buffer.data())
                        std::copy(frame.begin(), frame.end(), buffer.begin());
                    return TapFrame{frame.size(), whole ? header.gsoSize : uint16_t{0}};
                }
                auto pieces = expandOffloadedFrame(frame, header);
                if (!pieces) continue;  // nothing the relay could send
                for (Bytes& p : *pieces) pieces_.push_back(std::move(p));
                continue;
            }
            if (n >= 0) continue;  // shorter than its header: nothing to hand over
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return fail(errnoError("TAP read failed", errno));
            waitFirst_ = true;
        }
    }

    // Until a frame can be read or the device closes (then it fails).
    Result<void> wait() {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return fail(errnoError("TAP read wait failed", errno));
        }
        if (closed_ || (fds[0].revents & POLLIN)) return closedError();
        return {};
    }

    Result<void> writeParts(ConstBytes head, ConstBytes rest, bool checksumsComputed) {
        const size_t size = head.size() + rest.size();
        if (size == 0) return fail("cannot write an empty Ethernet frame to the TAP device");
        if (closed_) return closedError();
        std::shared_lock io(ioMu_);
        if (closed_) return closedError();
        std::lock_guard lock(writeMu_);
        // A frame of ours needs nothing cut or finished; checksums computed
        // a moment ago need no second look by the OS.
        static const uint8_t kPlain[VnetHeader::kSize] = {};
        static const uint8_t kValid[VnetHeader::kSize] = {VnetHeader::kDataValid};
        const uint8_t* offload = checksumsComputed ? kValid : kPlain;
        iovec parts[3] = {{const_cast<uint8_t*>(offload), VnetHeader::kSize},
                          {const_cast<uint8_t*>(head.data()), head.size()},
                          {const_cast<uint8_t*>(rest.data()), rest.size()}};
        const ssize_t n = ::writev(fd_, parts, rest.empty() ? 2 : 3);
        if (n < 0) return fail(errnoError("TAP write failed", errno));
        if (static_cast<size_t>(n) != size + VnetHeader::kSize) {
            return fail("TAP write sent " +
                        std::to_string(n - static_cast<ssize_t>(VnetHeader::kSize)) + " of " +
                        std::to_string(size) + " bytes");
        }
        return {};
    }

    int fd_;
    const int wakeFd_;
    const int controlFd_;
    const std::string name_;
    const MacAddr mac_;
    std::atomic<bool> closed_{false};
    // Shared by reads and writes, exclusive for close(), which frees fd_.
    std::shared_mutex ioMu_;
    std::mutex writeMu_;
    // The read side: the offload header, a frame buffer for callers whose
    // own is too small, and the pieces of a cut-up frame still to hand over.
    Mutex readMu_;
    std::array<uint8_t, VnetHeader::kSize> header_ GUARDED_BY(readMu_){};
    std::vector<uint8_t> raw_ GUARDED_BY(readMu_) = std::vector<uint8_t>(kLargestFrame);
    bool waitFirst_ GUARDED_BY(readMu_) = false;
    std::deque<Bytes> pieces_ GUARDED_BY(readMu_);
};

}  // namespace

Result<std::unique_ptr<TapDevice>> openTap(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return fail("no TAP adapter to open: the name " + quote(name) + " is not a device name");
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errnoError("could not open the TAP device /dev/net/tun", errno));
    ifreq req{};
    req.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::wrap("could not create the TAP adapter " + quote(name) + ": ",
                                errnoError("TUNSETIFF", err)));
    }
    // Big TCP segments with their checksums left open; should the kernel
    // refuse, frames simply come at wire size, still behind the header.
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
    // The kernel may have been handed a pattern; keep the name it chose.
    const std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));

    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        const int err = errno;
        ::close(fd);
        return fail(errnoError("could not open a control socket for the TAP adapter", err));
    }
    MacAddr mac{};
    auto gotMac = withIfreq(control, actual, [&](int sock, ifreq& r) -> Result<void> {
        if (::ioctl(sock, SIOCGIFHWADDR, &r) != 0) return fail(errnoError("SIOCGIFHWADDR", errno));
        std::memcpy(mac.data(), r.ifr_hwaddr.sa_data, mac.size());
        return {};
    });
    if (!gotMac) {
        ::close(fd);
        ::close(control);
        return fail(Error::wrap("could not read the TAP adapter MAC: ", gotMac.error()));
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int err = errno;
        ::close(fd);
        ::close(control);
        return fail(errnoError("could not create the TAP wake-up event", err));
    }
    auto device = std::make_unique<LinuxTapDevice>(fd, wakeFd, control, actual, mac);
    if (auto up = device->setMediaStatus(true); !up) {
        return fail(Error::wrap("could not bring the TAP adapter up: ", up.error()));
    }
    return std::unique_ptr<TapDevice>(std::move(device));
}

}  // namespace veltrano
