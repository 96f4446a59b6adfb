// The owner of a real loopback connection's client socket, as the kernel
// tells it: for a client thread of this test, and for a client process of
// another user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/files.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "system/peer_user.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a free port; accept() gives both ends of the next
// connection.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A client that never comes fails the test instead of hanging it.
        timeval tv{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int port() const { return port_; }

    // Waits for a connection; returns its ends and keeps it open until the
    // listener goes.
    std::optional<ConnectionEnds> accept() {
        sockaddr_in peer{}, self{};
        socklen_t len = sizeof peer;
        const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        accepted_.push_back(c);
        len = sizeof self;
        ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &len);
        char l[INET_ADDRSTRLEN], r[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &self.sin_addr, l, sizeof l);
        ::inet_ntop(AF_INET, &peer.sin_addr, r, sizeof r);
        return ConnectionEnds{.localAddr = l,
                              .localPort = ntohs(self.sin_port),
                              .remoteAddr = r,
                              .remotePort = ntohs(peer.sin_port)};
    }
    void closeAccepted() {
        for (int c : accepted_) ::close(c);
        accepted_.clear();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PeerUserLinux, AClientThreadOfThisProcessIsThisProcesssUser) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    int client = -1;
    std::thread connecting([&] { client = connectTo(listener.port()); });
    const auto ends = listener.accept();
    connecting.join();
    ASSERT_TRUE(ends);
    ASSERT_GE(client, 0);

    auto users = makeSystemPeerUsers();
    auto who = users->whoIs(*ends);
    ASSERT_TRUE(who) << who.error().message();
    ASSERT_TRUE(who->account);
    EXPECT_EQ(who->account->uid, ::geteuid());
    EXPECT_EQ(who->admin, ::geteuid() == 0);
    EXPECT_EQ(who->account->gid, ::getegid());

    // The proc file tells the same owner.
    auto text = readFile("/proc/net/tcp");
    ASSERT_TRUE(text);
    EXPECT_EQ(findOwnerInProcNet(*text, *ends, false), ::geteuid());

    // A client port that no socket has is nobody's.
    const ConnectionEnds gone{.localAddr = ends->localAddr,
                              .localPort = ends->localPort,
                              .remoteAddr = ends->remoteAddr,
                              .remotePort = ends->localPort == 1 ? 2 : 1};
    const auto none = users->whoIs(gone);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::notFound);
    ::close(client);
}

TEST(PeerUserLinux, AClientProcessOfAUserWithoutPasswdEntryIsThatUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv and curl";
    }
    constexpr std::uint32_t kUid = 4321;
    if (::getpwuid(kUid) != nullptr) GTEST_SKIP() << "uid 4321 has a passwd entry here";
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    const testing::TempDir dir;
    testing::ChildOptions o;
    o.argv = {"/usr/bin/setpriv",
              "--reuid=4321",
              "--regid=4321",
              "--clear-groups",
              "/usr/bin/curl",
              "-s",
              "-m",
              "10",
              "http://127.0.0.1:" + std::to_string(listener.port()) + "/"};
    o.cwd = dir.path();
    testing::Child client(o);
    const auto ends = listener.accept();
    ASSERT_TRUE(ends);
    auto who = makeSystemPeerUsers()->whoIs(*ends);
    listener.closeAccepted();
    (void)client.wait(10s);
    ASSERT_TRUE(who) << who.error().message();
    ASSERT_TRUE(who->account);
    EXPECT_EQ(who->account->uid, kUid);
    EXPECT_EQ(who->account->gid, kNoGroup);  // no passwd entry: the group that grants nothing
    EXPECT_TRUE(who->account->groups.empty());
    EXPECT_FALSE(who->admin);
    EXPECT_EQ(who->name, "uid 4321");
}

}  // namespace
}  // namespace veltrano
