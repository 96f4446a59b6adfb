// The TAP-Windows device file: overlapped reads and writes of whole
// Ethernet frames, and its two control codes.
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "adapter/tap_driver.h"
#include "common/thread_annotations.h"
#include "common/wintext.h"
#include "relay/tap_device.h"

namespace veltrano {
namespace {

// Upper bound on one ReadFile request; read() asks for the smaller of this and the caller's
// buffer, so a 100000-byte buffer gets a 65536-byte request and a 1514-byte buffer gets 1514.
constexpr DWORD kReadBuffer = 65536;

// An owned handle of a kernel object.
class Owned {
public:
    Owned() = default;
    explicit Owned(HANDLE h) : h_(h) {}
    ~Owned() { reset(); }
    // The source is left null, so exactly one Owned closes the handle.
    Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    void reset() {
        // Both null and INVALID_HANDLE_VALUE count as "no handle", since CreateEventW fails with
        // the first and CreateFileW with the second; resetting to null afterwards makes a second
        // reset, or the destructor after a reset, do nothing.
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};

// A manual-reset event that starts unsignaled; it stays signaled after a completion until
// ResetEvent, which is why read() and write() reset theirs before each request.
Result<Owned> manualEvent(std::string_view what) {
    Owned ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.valid()) return fail(windowsError(what, ::GetLastError()));
    return ev;
}

// Reads and writes each hold their own mutex and event, so one read and one write can be in flight
// at once, while the single close event can interrupt either wait.
class WinTapDevice final : public TapDevice {
public:
    WinTapDevice(Owned file, Owned readEv, Owned writeEv, Owned closeEv)
        : file_(std::move(file)),
          readEv_(std::move(readEv)),
          writeEv_(std::move(writeEv)),
          closeEv_(std::move(closeEv)) {}
    ~WinTapDevice() override { close(); }

    // Called once by openTapDeviceFile before the device is handed out; it fills mac_ from the
    // driver and reports the media as connected.
    Result<void> init() {
        uint8_t mac[6] = {};
        auto got = ioctl(kTapIoctlGetMAC, {}, MutableBytes(mac, sizeof mac));
        if (!got) return fail(Error::wrap("could not read the TAP adapter MAC: ", got.error()));
        std::copy(std::begin(mac), std::end(mac), mac_.begin());
        if (auto up = setMediaStatus(true); !up)
            return fail(Error::wrap("could not bring the TAP adapter up: ", up.error()));
        return {};
    }

    Result<TapFrame> read(MutableBytes buffer) override {
        MutexLock reading(readMu_);
        if (closed_) return fail(ErrorKind::unavailable, "the TAP device is closed");
        if (!::ResetEvent(readEv_.get()))
            return fail(windowsError("could not reset the TAP read event", ::GetLastError()));
        OVERLAPPED ov{};
        ov.hEvent = readEv_.get();
        // Truncation to DWORD is safe because the request never exceeds kReadBuffer.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), kReadBuffer));
        auto done = complete(ov, ::ReadFile(file_.get(), buffer.data(), want, nullptr, &ov),
                             "TAP ReadFile failed", "TAP read wait failed", "TAP read failed");
        if (!done) return fail(done.error());
        // Each read yields one whole frame; the segment size stays 0 because this driver delivers
        // no offloaded segments.
        return TapFrame{*done, 0};
    }

    Result<void> write(ConstBytes frame) override {
        if (frame.empty()) return fail("cannot write an empty Ethernet frame to the TAP device");
        // One write record and event: one write in flight.
        MutexLock writing(writeMu_);
        if (closed_) return fail(ErrorKind::unavailable, "the TAP device is closed");
        if (!::ResetEvent(writeEv_.get()))
            return fail(windowsError("could not reset the TAP write event", ::GetLastError()));
        OVERLAPPED ov{};
        ov.hEvent = writeEv_.get();
        const auto len = static_cast<DWORD>(frame.size());
        auto done = complete(ov, ::WriteFile(file_.get(), frame.data(), len, nullptr, &ov),
                             "TAP WriteFile failed", "TAP write wait failed", "TAP write failed");
        if (!done) return fail(done.error());
        // A short write is reported rather than retried, since a partial Ethernet frame cannot be
        // completed later.
        if (*done != len) return fail(fmt::format("TAP write sent {} of {} bytes", *done, len));
        return {};
    }

    MacAddr mac() const override { return mac_; }

    Result<void> setMediaStatus(bool connected) override {
        // A four-byte status whose first byte is 1 or 0, which is a 32-bit 1 or 0 on little-endian
        // Windows.
        uint8_t status[4] = {static_cast<uint8_t>(connected ? 1 : 0), 0, 0, 0};
        auto r = ioctl(kTapIoctlSetMediaStatus, ConstBytes(status, sizeof status), {});
        if (!r) return fail(r.error());
        return {};
    }

    void close() override {
        // Only the first call proceeds, whether it comes from the user or the destructor.
        if (closing_.exchange(true)) return;
        (void)setMediaStatus(false);
        // Ends a wait in progress; the read or write then cancels its own
        // request and has finished with the events once it lets go of its lock.
        ::SetEvent(closeEv_.get());
        // Taking both locks waits until any read or write has returned from complete(), so the
        // handles are not closed under a pending request; scoped_lock acquires them without a
        // deadlock against either single-lock holder.
        std::scoped_lock both(readMu_, writeMu_);
        closed_ = true;
        file_.reset();
        readEv_.reset();
        writeEv_.reset();
    }

private:
    // Waits for an overlapped request to finish, or for the close.
    Result<DWORD> complete(OVERLAPPED& ov, BOOL started, std::string_view startFailed,
                           std::string_view waitFailed, std::string_view failed) {
        // A TRUE `started` means the request finished at once and the event need not be waited on.
        if (!started) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return fail(windowsError(startFailed, e));
            const HANDLE waits[2] = {ov.hEvent, closeEv_.get()};
            const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            // Index 1 is closeEv_: the request is cancelled and then waited out with TRUE, so the
            // kernel is done with the stack OVERLAPPED and the caller's buffer before returning.
            if (w == WAIT_OBJECT_0 + 1) {
                ::CancelIoEx(file_.get(), &ov);
                DWORD ignored = 0;
                (void)::GetOverlappedResult(file_.get(), &ov, &ignored, TRUE);
                return fail(ErrorKind::unavailable, "the TAP device is closed");
            }
            // Any other result, such as WAIT_FAILED, is an error of the wait itself.
            if (w != WAIT_OBJECT_0) return fail(windowsError(waitFailed, ::GetLastError()));
        }
        DWORD n = 0;
        if (!::GetOverlappedResult(file_.get(), &ov, &n, FALSE))
            return fail(windowsError(failed, ::GetLastError()));
        return n;
    }

    // Each call makes its own event and takes no lock, and its wait is not tied to closeEv_;
    // close() therefore issues its final setMediaStatus before it signals the close event.
    Result<DWORD> ioctl(uint32_t code, ConstBytes in, MutableBytes out) {
        auto ev = manualEvent("could not create the TAP IOCTL event");
        if (!ev) return fail(ev.error());
        OVERLAPPED ov{};
        ov.hEvent = ev->get();
        const auto codeText = fmt::format("TAP IOCTL 0x{:x}", code);
        const BOOL ok = ::DeviceIoControl(
            file_.get(), code, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
            static_cast<DWORD>(in.size()), out.empty() ? nullptr : out.data(),
            static_cast<DWORD>(out.size()), nullptr, &ov);
        if (!ok) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return fail(windowsError(codeText + " failed", e));
            if (::WaitForSingleObject(ev->get(), INFINITE) != WAIT_OBJECT_0)
                return fail(windowsError(codeText + " wait failed", ::GetLastError()));
        }
        DWORD n = 0;
        if (!::GetOverlappedResult(file_.get(), &ov, &n, FALSE))
            return fail(windowsError(codeText + " failed", ::GetLastError()));
        return n;
    }

    Owned file_;
    Owned readEv_ GUARDED_BY(readMu_);
    Owned writeEv_ GUARDED_BY(writeMu_);
    // Never reset in close(), so SetEvent there and waits in complete() always see a live handle
    // until destruction.
    const Owned closeEv_;
    MacAddr mac_{};
    // closing_ makes close() run once; closed_ is written only under both mutexes, so holding
    // either one is enough to read it.
    std::atomic<bool> closing_{false};
    Mutex readMu_;   // the one reader; guards readEv_ and, with writeMu_, closed_
    Mutex writeMu_;  // serialises writes; guards writeEv_
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<TapDevice>> openTapDeviceFile(std::string_view guid) {
    const std::string path = tapDevicePath(guid);
    // Share mode 0 opens the device exclusively, and FILE_FLAG_OVERLAPPED is required for the
    // OVERLAPPED requests issued later.
    Owned file(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr));
    if (!file.valid())
        return fail(windowsError("could not open the TAP device " + path, ::GetLastError()));
    auto readEv = manualEvent("could not create the TAP read event");
    if (!readEv) return fail(readEv.error());
    auto writeEv = manualEvent("could not create the TAP write event");
    if (!writeEv) return fail(writeEv.error());
    auto closeEv = manualEvent("could not create the TAP close event");
    if (!closeEv) return fail(closeEv.error());
    auto dev = std::make_unique<WinTapDevice>(std::move(file), std::move(*readEv),
                                              std::move(*writeEv), std::move(*closeEv));
    // On failure, dev is destroyed here and its destructor's close() releases the file and events.
    if (auto r = dev->init(); !r) return fail(r.error());
    return std::unique_ptr<TapDevice>(std::move(dev));
}

}  // namespace veltrano
