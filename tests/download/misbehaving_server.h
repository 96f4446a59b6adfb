// A loopback HTTP/1.1 server for the downloader's tests whose answers to
// range requests can be made to misbehave, per client address. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::testing {

enum class Misbehave {
    None,
    DropMidBody,   // 206 with the full length announced, half sent, closed
    IgnoreRange,   // 200 with the whole file
    TooMuch,       // 206 with 100 bytes more than asked for
    TooLittle,     // 206 announcing and sending 100 bytes less
    Forbidden,     // 403
    ChangedETag,   // 206 with another ETag than HEAD gave
    StallMidBody,  // 206, half sent, then silence until the client leaves
};

class MisbehavingServer {
public:
    explicit MisbehavingServer(std::string content)
        : content_(std::make_shared<const std::string>(std::move(content))) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~MisbehavingServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }

    [[nodiscard]] std::string url(const std::string& path = "/file.bin") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The behaviour for GETs from one client address ("" = every address).
    void set(Misbehave m, const std::string& from = "") {
        std::lock_guard g(mu_);
        modes_[from] = m;
    }
    void setRanges(bool on) { ranges_ = on; }
    void setETag(std::string etag) {
        std::lock_guard g(mu_);
        etag_ = std::move(etag);
    }
    // The validators of the file ("" leaves the header out).
    void setValidators(std::string etag, std::string lastModified) {
        std::lock_guard g(mu_);
        etag_ = std::move(etag);
        lastModified_ = std::move(lastModified);
    }
    // Another file under the same name, for the requests that come next.
    void setContent(std::string content) {
        std::lock_guard g(mu_);
        content_ = std::make_shared<const std::string>(std::move(content));
    }
    // Pause between 16 KiB pieces of a body, so that tests can act mid-way.
    void setPace(std::chrono::microseconds d) { paceUs_ = d.count(); }
    // HEAD announces this many bytes more (or fewer) than the file has.
    void setHeadSizeDelta(int64_t delta) { headDelta_ = delta; }
    // More GETs at once from one client address than this are answered
    // 503 (0: no limit), as a per-client connection limit does.
    void setConnectionLimit(int perClient) { connLimit_ = perClient; }
    // The next `times` GETs are answered 503 with this Retry-After ("": none).
    void setBusy(int times, std::string retryAfter) {
        std::lock_guard g(mu_);
        busyLeft_ = times;
        retryAfter_ = std::move(retryAfter);
    }
    // Every `n`th GET (0: none) ignores its range and sends the whole file.
    void setIgnoreEvery(int n) { ignoreEvery_ = n; }
    // Every request, HEAD included, is answered 404 with a small page.
    void setMissing(bool on) { missing_ = on; }
    // The most GETs one client address had open at once.
    [[nodiscard]] int peakPerClient() const {
        std::lock_guard g(mu_);
        int peak = 0;
        for (const auto& [from, n] : peak_) peak = std::max(peak, n);
        return peak;
    }
    // GETs answered 503.
    [[nodiscard]] int busyAnswers() const { return busyAnswers_; }
    // Body bytes handed to the sockets of one client address.
    [[nodiscard]] int64_t sentTo(const std::string& from) const {
        std::lock_guard g(mu_);
        auto it = sent_.find(from);
        return it == sent_.end() ? 0 : it->second;
    }

    struct Seen {
        std::string method, range, from;
    };
    [[nodiscard]] std::vector<Seen> seen() const {
        std::lock_guard g(mu_);
        return seen_;
    }
    [[nodiscard]] size_t gets() const {
        std::lock_guard g(mu_);
        size_t n = 0;
        for (const auto& s : seen_) n += s.method == "GET";
        return n;
    }
    void clearSeen() {
        std::lock_guard g(mu_);
        seen_.clear();
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (c < 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            conns_.emplace_back([this, c, from = std::string(ip)] {
                serve(c, from);
                ::close(c);
            });
        }
    }

    bool sendAll(int c, std::string_view data, const std::string& countFor = "") {
        while (!data.empty()) {
            if (stop_) return false;
            const size_t piece = std::min<size_t>(data.size(), 16384);
            const ssize_t n = ::send(c, data.data(), piece, MSG_NOSIGNAL);
            if (n <= 0) return false;
            if (!countFor.empty()) {
                std::lock_guard g(mu_);
                sent_[countFor] += n;
            }
            data.remove_prefix(static_cast<size_t>(n));
            if (paceUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(paceUs_.load()));
        }
        return true;
    }

    void serve(int c, const std::string& from) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        const std::string method = req.substr(0, req.find(' '));
        std::string range;
        if (auto at = req.find("Range: bytes="); at != std::string::npos) {
            range = req.substr(at + 13, req.find("\r\n", at) - at - 13);
        }
        std::string ifRange;
        if (auto at = req.find("If-Range: "); at != std::string::npos) {
            ifRange = req.substr(at + 10, req.find("\r\n", at) - at - 10);
        }
        Misbehave m = Misbehave::None;
        std::string etag, lastModified;
        std::shared_ptr<const std::string> file;
        {
            std::lock_guard g(mu_);
            seen_.push_back({method, range, from});
            etag = etag_;
            lastModified = lastModified_;
            file = content_;
            if (auto it = modes_.find(from); it != modes_.end())
                m = it->second;
            else if (auto all = modes_.find(""); all != modes_.end())
                m = all->second;
        }
        const std::string& all = *file;
        auto validators = [&] {
            std::string h;
            if (!etag.empty()) h += "ETag: " + etag + "\r\n";
            if (!lastModified.empty()) h += "Last-Modified: " + lastModified + "\r\n";
            return h;
        };
        const int64_t size = static_cast<int64_t>(all.size());
        if (missing_) {
            const std::string page = "<html>not here</html>\n";
            std::string h =
                "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
            sendAll(c, method == "HEAD" ? h : h + page);
            return;
        }
        if (method == "HEAD") {
            std::string h =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size + headDelta_) + "\r\n" +
                validators();
            if (ranges_) h += "Accept-Ranges: bytes\r\n";
            sendAll(c, h + "Connection: close\r\n\r\n");
            return;
        }
        // Counted while the answer is sent and the client holds the
        // connection; a busy answer for one too many.
        struct Open {
            MisbehavingServer& s;
            std::string from;
            int fd;
            ~Open() {
                std::lock_guard g(s.mu_);
                s.live_[from].erase(fd);
            }
        } open{*this, from, c};
        bool busy = false;
        std::string retryAfter;
        int nth = 0;
        {
            std::lock_guard g(mu_);
            const int now = heldLocked(from) + 1;
            live_[from].insert(c);
            peak_[from] = std::max(peak_[from], now);
            if (connLimit_ > 0 && now > connLimit_) busy = true;
            if (busyLeft_ > 0) {
                --busyLeft_;
                busy = true;
                retryAfter = retryAfter_;
            }
            nth = ++getCount_;
        }
        if (busy) {
            ++busyAnswers_;
            std::string h = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n";
            if (!retryAfter.empty()) h += "Retry-After: " + retryAfter + "\r\n";
            sendAll(c, h + "Connection: close\r\n\r\nbusy");
            return;
        }
        if (ignoreEvery_ > 0 && nth % ignoreEvery_ == 0) m = Misbehave::IgnoreRange;
        int64_t a = 0, b = size - 1;
        // A range only of the file the validator names, else the whole file.
        const bool current = ifRange.empty() || ifRange == etag || ifRange == lastModified;
        const bool ranged = !range.empty() && ranges_ && current;
        if (ranged) {
            a = std::stoll(range.substr(0, range.find('-')));
            const std::string tail = range.substr(range.find('-') + 1);
            if (!tail.empty()) b = std::min<int64_t>(std::stoll(tail), size - 1);
        }
        std::string body = all.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        long status = ranged ? 206 : 200;
        std::string reason = ranged ? "Partial Content" : "OK";
        int64_t announced = static_cast<int64_t>(body.size());
        size_t send = body.size();
        switch (m) {
            case Misbehave::None:
                break;
            case Misbehave::DropMidBody:
            case Misbehave::StallMidBody:
                send = body.size() / 2;
                break;
            case Misbehave::IgnoreRange:
                status = 200, reason = "OK", body = all, announced = size, send = body.size();
                break;
            case Misbehave::TooMuch:
                body += std::string(100, 'Z'), announced += 100, send = body.size();
                break;
            case Misbehave::TooLittle:
                announced -= 100, send = static_cast<size_t>(announced);
                break;
            case Misbehave::Forbidden:
                status = 403, reason = "Forbidden", body = "no\n", announced = 3, send = 3;
                break;
            case Misbehave::ChangedETag:
                break;
        }
        if (m == Misbehave::ChangedETag) etag = "\"changed\"";
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Length: " + std::to_string(announced) + "\r\n" + validators();
        if (status == 206) {
            h += "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                 std::to_string(size) + "\r\n";
        }
        h += "Connection: close\r\n\r\n";
        if (!sendAll(c, h)) return;
        if (!sendAll(c, std::string_view(body).substr(0, send), from)) return;
        if (m == Misbehave::StallMidBody) waitForClientToLeave(c);
    }

    // The connections of `from` whose answer is still being sent, less
    // those the client has closed already: a thread that has not yet seen
    // its client go (it sleeps between pieces, or was not scheduled since
    // its last send) does not count a connection the client has given up,
    // as the kernel, and a server that watches its sockets, would not.
    // Caller holds mu_; the sockets stay open until their thread has taken
    // them out.
    int heldLocked(const std::string& from) {
        std::set<int>& fds = live_[from];
        for (auto it = fds.begin(); it != fds.end();) {
            pollfd p{*it, POLLRDHUP, 0};
            const bool gone =
                ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            it = gone ? fds.erase(it) : std::next(it);
        }
        return static_cast<int>(fds.size());
    }

    void waitForClientToLeave(int c) {
        char buf[512];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
        }
    }

    std::shared_ptr<const std::string> content_;  // guarded by mu_
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ranges_{true};
    std::atomic<int64_t> paceUs_{0};
    std::atomic<int64_t> headDelta_{0};
    std::atomic<int> connLimit_{0};
    std::atomic<int> ignoreEvery_{0};
    std::atomic<bool> missing_{false};
    std::atomic<int> busyAnswers_{0};
    std::map<std::string, std::set<int>> live_;  // guarded by mu_
    std::map<std::string, int> peak_;            // guarded by mu_
    std::map<std::string, int64_t> sent_;        // guarded by mu_
    int busyLeft_ = 0;                           // guarded by mu_
    std::string retryAfter_;                     // guarded by mu_
    int getCount_ = 0;                           // guarded by mu_
    mutable std::mutex mu_;
    std::map<std::string, Misbehave> modes_;
    std::string etag_ = "\"v1\"";
    std::string lastModified_;
    std::vector<Seen> seen_;
    std::thread thread_;
    std::vector<std::thread> conns_;  // only the accept thread adds, joined after it
};

}  // namespace veltrano::testing
