// The built program, started for real: in a temporary folder of its own and,
// when it serves, inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "app/open_browser.h"
#include "common/files.h"
#include "common/json.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::NetNamespace;
using testing::TempDir;

// A copy of the program in `dir`, so that "beside the executable" is there.
std::filesystem::path installCopy(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto exe = dir / "veltrano";
    std::filesystem::copy_file(VELTRANO_BINARY, exe,
                               std::filesystem::copy_options::overwrite_existing);
    return exe;
}

class VeltranoProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok());
        exe_ = installCopy(dir_.path());
    }

    ChildOptions options(std::vector<std::string> args, std::filesystem::path cwd = {}) {
        ChildOptions o;
        o.argv = {exe_.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = cwd.empty() ? dir_.path() : cwd;
        o.netns = ns_->name();
        // No window and no browser: a desktop start tells where the UI is and
        // records the test page it would open.
        o.env = {{"TMPDIR", dir_.path().string()},
                 {"INVOCATION_ID", ""},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {kBrowserLogVariable, (dir_ / "browser-opened.txt").string()}};
        return o;
    }

    // GET inside the namespace; nullopt when nothing answers.
    std::optional<std::pair<int, std::string>> get(const std::string& path, int port = 8765) {
        std::optional<std::pair<int, std::string>> answer;
        ns_->run([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(1);
            if (auto r = c.Get(path.c_str())) answer = std::pair(r->status, r->body);
        });
        return answer;
    }

    bool waitUntilServing(Child& child) {
        for (int i = 0; i < 100; ++i) {
            if (get("/api/version")) return true;
            if (child.wait(50ms)) return false;
        }
        return false;
    }

    TempDir dir_;
    std::unique_ptr<NetNamespace> ns_;
    std::filesystem::path exe_;
};

TEST_F(VeltranoProcess, FirstStartWritesDefaultsAndServes) {
    Child app(options({}));
    ASSERT_TRUE(waitUntilServing(app)) << app.err();

    auto profiles = parseJson(*readFile(dir_ / "profiles.json"));
    ASSERT_TRUE(profiles);
    EXPECT_EQ((*profiles)["current"], "Download");
    EXPECT_TRUE((*profiles)["profiles"].contains("Roaming"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "downloads"));

    const auto version = get("/api/version");
    ASSERT_TRUE(version);
    const Json v = Json::parse(version->second);
    EXPECT_EQ(v["version"], "v39");
    EXPECT_EQ(v["exe"], exe_.string());
    EXPECT_EQ(v["admin"], true);
    EXPECT_EQ(get("/api/profiles")->first, 200);

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);
    EXPECT_NE(app.err().find("Open the UI in a browser at http://127.0.0.1:8765"),
              std::string::npos)
        << app.err();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "service.log"));  // desktop mode writes none
}

TEST_F(VeltranoProcess, SecondInstanceUsesTheFirstOnesBackEnd) {
    Child first(options({}));
    ASSERT_TRUE(waitUntilServing(first)) << first.err();

    const TempDir other;
    const auto otherExe = installCopy(other.path());
    ChildOptions o = options({});
    o.argv[0] = otherExe.string();
    o.cwd = other.path();
    Child second(o);
    EXPECT_EQ(second.wait(10s), 0) << second.err();
    EXPECT_NE(second.err().find("already runs at http://127.0.0.1:8765"), std::string::npos)
        << second.err();
    // It served nothing itself, so it loaded nothing either.
    EXPECT_FALSE(std::filesystem::exists(other / "profiles.json"));
    EXPECT_FALSE(std::filesystem::exists(other / "downloads"));
    EXPECT_TRUE(get("/api/version"));  // the first one still serves
}

TEST_F(VeltranoProcess, ProfilesFileInTheWorkingDirectoryWinsOverTheOneBesideTheProgram) {
    const std::string roaming =
        R"({"current":"Roaming","profiles":{"Roaming":{"name":"Roaming","windowFrom":"","windowTo":"","links":{}}},"hotspot":{}})";
    const std::string beside =
        R"({"current":"Beside","profiles":{"Beside":{"name":"Beside","windowFrom":"","windowTo":"","links":{}}},"hotspot":{}})";
    const auto work = dir_ / "work";
    std::filesystem::create_directories(work);
    ASSERT_TRUE(writeFileAtomic(work / "profiles.json", roaming));
    ASSERT_TRUE(writeFileAtomic(dir_ / "profiles.json", beside));

    Child app(options({}, work));
    ASSERT_TRUE(waitUntilServing(app)) << app.err();
    EXPECT_EQ(Json::parse(get("/api/profiles")->second)["current"], "Roaming");
    EXPECT_TRUE(std::filesystem::is_directory(work / "downloads"));
}

TEST_F(VeltranoProcess, InvalidProfilesFileStopsTheStart) {
    ASSERT_TRUE(writeFileAtomic(dir_ / "profiles.json", "{\"current\": 5"));
    std::string err;
    EXPECT_EQ(testing::runToEnd(options({}), 10s, nullptr, &err), 1);
    EXPECT_TRUE(err.starts_with("profiles: ")) << err;
    EXPECT_EQ(*readFile(dir_ / "profiles.json"), "{\"current\": 5");  // left for the user to mend
}

TEST_F(VeltranoProcess, AddressHeldByAnotherProgramFailsTheDesktopStart) {
    int holder = -1;
    ns_->run([&] {
        holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8765);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
    });
    std::string err;
    EXPECT_EQ(testing::runToEnd(options({}), 20s, nullptr, &err), 1);
    ::close(holder);
    EXPECT_NE(err.find("could not start the UI on 127.0.0.1:8765: listen tcp 127.0.0.1:8765: bind: "
                       "Address already in use (is another Veltrano already running?)"),
              std::string::npos)
        << err;
}

TEST_F(VeltranoProcess, KilledDuringABurstOfChangesNeverLeavesAnUnreadableFile) {
    for (int round = 0; round < 3; ++round) {
        Child app(options({}));
        ASSERT_TRUE(waitUntilServing(app)) << app.err();
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w) {
            writers.emplace_back([&, w] {
                ns_->run([&] {
                    httplib::Client c("127.0.0.1", 8765);
                    for (int i = 0; !stop; ++i) {
                        const std::string name = "P" + std::to_string(round) + "-" +
                                                 std::to_string(w) + "-" + std::to_string(i);
                        c.Post(
                            "/api/profiles/create",
                            R"({"name":")" + name + R"(","windowFrom":"1:00","windowTo":"2:00"})",
                            "application/json");
                        c.Post("/api/mode", R"({"refreshMs":1000,"balance":false})",
                               "application/json");
                    }
                });
            });
        }
        std::this_thread::sleep_for(400ms);
        app.signal(SIGKILL);
        EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
        stop = true;
        for (auto& t : writers) t.join();

        const auto text = readFile(dir_ / "profiles.json");
        ASSERT_TRUE(text);
        auto doc = parseJson(*text);
        ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().message();
        EXPECT_TRUE((*doc)["profiles"].contains("Download"));
    }
}

TEST_F(VeltranoProcess, CarelessAndHostileRequestsGetAnswersAndTheProgramLivesOn) {
    Child app(options({}));
    ASSERT_TRUE(waitUntilServing(app)) << app.err();
    std::optional<std::pair<int, std::string>> deep;
    std::string bare;
    ns_->run([&] {
        httplib::Client c("127.0.0.1", 8765);
        if (auto r = c.Post("/api/links/save", R"({"name":)" + std::string(60000, '['),
                            "application/json")) {
            deep = std::pair(r->status, r->body);
        }
        // As `curl -X POST URL` sends it: no length, no body.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8765);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string req =
                "POST /api/download/cancel HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                "Connection: close\r\n\r\n";
            (void)::send(fd, req.data(), req.size(), 0);
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                bare.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->first, 400);
    EXPECT_EQ(deep->second, "bad request: the JSON nests deeper than 512 levels\n");
    EXPECT_TRUE(bare.starts_with("HTTP/1.1 409 ")) << bare;
    EXPECT_TRUE(bare.ends_with("\r\n\r\nno download is running, paused or failed\n")) << bare;
    EXPECT_EQ(get("/api/version")->first, 200);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);
}

TEST_F(VeltranoProcess, StartSweepsUnfinishedSavesAndNamesItsFilesAndProbe) {
    // What kills during saves left beside the state files, and what only
    // looks like it.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    const std::vector<std::string> unfinished = {".profiles.json.Ab3dE9", ".adapter.json.Zx9yW8"};
    const std::vector<std::string> others = {".profiles.json.bak", ".notes.json.Ab3dE9"};
    for (const auto& names : {unfinished, others}) {
        for (const auto& name : names) {
            ASSERT_TRUE(writeFileAtomic(dir_ / name, "{\"current\": \"Do"));
            std::filesystem::last_write_time(dir_ / name, old);
        }
    }
    ChildOptions o = options({});
    o.env["VELTRANO_PROBE_URL"] = "https://192.0.2.7/probe";
    Child app(o);
    ASSERT_TRUE(waitUntilServing(app)) << app.err();
    for (const auto& name : unfinished) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;

    const std::string err = app.err();
    for (const std::string& line : {"profiles file: " + (dir_ / "profiles.json").string(),
                                    "adapter state file: " + (dir_ / "adapter.json").string(),
                                    "downloads folder: " + (dir_ / "downloads").string(),
                                    std::string("link health probe: https://192.0.2.7/probe")}) {
        EXPECT_NE(err.find(" " + line), std::string::npos) << line << "\n" << err;
    }
}

TEST_F(VeltranoProcess, ServiceModeLogsEveryStepAndStopsCleanly) {
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ChildOptions o = options({"-service"}, elsewhere);
    o.env["INVOCATION_ID"] = "0123456789abcdef";
    Child service(o);
    ASSERT_TRUE(waitUntilServing(service)) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0) << service.err();

    // A service works beside its executable, whatever folder it started in.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "downloads"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "downloads"));
    EXPECT_NE(
        service.out().find("Veltrano full build — open http://127.0.0.1:8765 in your browser\n"
                           "Downloads go to: " +
                           (dir_ / "downloads").string() + "\n"),
        std::string::npos)
        << service.out();

    const std::string log = *readFile(dir_ / "service.log");
    EXPECT_TRUE(log.starts_with("=== Veltrano v39 service log — started ")) << log;
    for (const std::string& step :
         {"exe: " + exe_.string() + "; working dir: " + dir_.path().string(),
          "profiles loaded from " + (dir_ / "profiles.json").string() + " (current: Download)",
          std::string("downloads dir ready"), std::string("binding UI on 127.0.0.1:8765"),
          std::string("UI bound on 127.0.0.1:8765"), std::string("serving on 127.0.0.1:8765"),
          std::string("server stopped cleanly")}) {
        EXPECT_NE(log.find(" " + step + "\n"), std::string::npos) << step << "\n" << log;
    }
}

// A supervisor's notification socket, as systemd gives a notify-type unit:
// an abstract datagram socket, bound inside the namespace (abstract names
// are the network namespace's own).
class NotifySocket {
public:
    NotifySocket(const NetNamespace& ns, std::string name) : name_(std::move(name)) {
        ns.run([&] {
            fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
            const auto len =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] std::string address() const { return "@" + name_; }
    // The next note, or "" after `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
};

TEST_F(VeltranoProcess, UnderSystemdItReportsReadyServesAndStopsOnSigterm) {
    NotifySocket notify(*ns_, "veltrano-test-notify-" + std::to_string(::getpid()));
    ASSERT_TRUE(notify.ok());
    ChildOptions o = options({"-service"});
    o.env["INVOCATION_ID"] = "";  // the notification socket alone marks a unit
    o.env["NOTIFY_SOCKET"] = notify.address();
    Child service(o);

    std::string ready;
    for (int i = 0; i < 50 && ready.find("READY=1") == std::string::npos; ++i) {
        ready = notify.next(200ms);
        if (service.wait(0ms)) break;
    }
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << service.err();
    EXPECT_NE(ready.find("STATUS=serving the UI on 127.0.0.1:8765"), std::string::npos) << ready;
    // Ready means serving: the UI answers without a wait.
    const auto version = get("/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->first, 200);

    service.signal(SIGTERM);
    EXPECT_EQ(notify.next(10s), "STOPPING=1");
    EXPECT_EQ(service.wait(10s), 0) << service.err();
    const std::string log = *readFile(dir_ / "service.log");
    std::vector<std::string> steps = {"flow registry ready",        "downloads dir ready",
                                      "UI bound on 127.0.0.1:8765", "serving on 127.0.0.1:8765",
                                      "Veltrano stopped — ",        "server stopped cleanly"};
    for (const auto& step : steps)
        EXPECT_NE(log.find(" " + step), std::string::npos) << step << "\n" << log;
}

// curl run inside the namespace as uid 4321, which has no passwd entry and
// no groups: "<status>" or "<status> <Set-Cookie line>" with -i.
std::string curlAsStranger(const TempDir& dir, const NetNamespace& ns,
                           std::vector<std::string> args) {
    ChildOptions o;
    o.argv = {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "curl", "-s", "-m", "5",
              "-o",      "/dev/null",    "-w",           "%{http_code}"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    o.netns = ns.name();
    o.stdoutPath = dir / "curl-out.txt";
    o.stderrPath = dir / "curl-err.txt";
    std::string out;
    (void)testing::runToEnd(o, 10s, &out);
    return out;
}

TEST_F(VeltranoProcess, AnotherUserIsRefusedUnlessItBringsTheConsolesToken) {
    if (::getpwuid(4321) != nullptr) GTEST_SKIP() << "uid 4321 has a passwd entry here";
    Child app(options({}));
    ASSERT_TRUE(waitUntilServing(app)) << app.err();

    // Root, who started it, passes without more.
    EXPECT_EQ(get("/api/version")->first, 200);

    const std::string base = "http://127.0.0.1:8765";
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {base + "/api/version"}), "403");
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {base + "/"}), "403");
    EXPECT_EQ(curlAsStranger(
                  dir_, *ns_,
                  {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                   R"({"url":"http://203.0.113.9/x","destDir":"/root"})", base + "/api/download"}),
              "403");
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {base + "/api/version?token=not-the-token"}), "403");
    // Every route that changes something, with a body it would take.
    for (const char* path : {"/api/adapter/start",
                             "/api/adapter/stop",
                             "/api/adapter/remove",
                             "/api/adapter/reinit",
                             "/api/links/save",
                             "/api/links/reset-usage",
                             "/api/links/reset-usage-one",
                             "/api/mode",
                             "/api/profiles/switch",
                             "/api/profiles/create",
                             "/api/download/pause",
                             "/api/download/resume",
                             "/api/download/cancel",
                             "/api/download/dir",
                             "/api/download/increase",
                             "/api/download/chunk/retry",
                             "/api/download/chunk/link",
                             "/api/download/queue",
                             "/api/download/queue/remove",
                             "/api/download/queue/move",
                             "/api/download/limit",
                             "/api/torrents/add",
                             "/api/torrents/remove",
                             "/api/torrents/pause",
                             "/api/torrents/resume",
                             "/api/torrents/piece/retry"}) {
        EXPECT_EQ(curlAsStranger(dir_, *ns_,
                                 {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  R"({"dir":"/root","name":"x","deleteFiles":true})", base + path}),
                  "403")
            << path;
    }
    EXPECT_EQ(get("/api/download/dir")->second.find("/root"), std::string::npos)
        << "a refused request changed nothing";

    // The token: in a file root alone may read, and in the address the
    // console tells.
    const auto tokenFile = dir_ / "api-token.txt";
    const auto token = readFile(tokenFile);
    ASSERT_TRUE(token);
    const std::string t = token->substr(0, token->find('\n'));
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(app.err().find("opens Veltrano at " + base + "/?token=" + t + "\n"),
              std::string::npos)
        << app.err();

    EXPECT_EQ(
        curlAsStranger(dir_, *ns_, {"-H", "Authorization: Bearer " + t, base + "/api/version"}),
        "200");
    // The console's address sets the cookie, which lets the browser in later.
    // In a folder the stranger may write to.
    const auto jarDir = dir_ / "stranger";
    std::filesystem::create_directories(jarDir);
    std::filesystem::permissions(jarDir, std::filesystem::perms::all);
    const auto jar = jarDir / "cookies.txt";
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {"-c", jar.string(), base + "/?token=" + t}), "200");
    const auto cookies = readFile(jar);
    ASSERT_TRUE(cookies);
    EXPECT_NE(cookies->find("#HttpOnly_127.0.0.1"), std::string::npos) << *cookies;
    EXPECT_NE(cookies->find("veltrano_key\t" + t), std::string::npos) << *cookies;
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {"-b", jar.string(), base + "/api/version"}), "200");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);

    // A new start makes a new token: the old cookie lets nobody in.
    Child again(options({}));
    ASSERT_TRUE(waitUntilServing(again)) << again.err();
    EXPECT_NE(readFile(tokenFile).value_or(""), *token);
    EXPECT_EQ(curlAsStranger(dir_, *ns_, {"-b", jar.string(), base + "/api/version"}), "403");
}

TEST_F(VeltranoProcess, BeyondLoopbackOnlyWithASecretThatEveryClientThereSends) {
    std::string err;
    EXPECT_EQ(testing::runToEnd(options({"-addr", "0.0.0.0"}), 10s, nullptr, &err), 1);
    EXPECT_NE(err.find("-secret-file"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles.json"));  // nothing was started

    ASSERT_TRUE(writeFileAtomic(dir_ / "short.secret", "tiny\n"));
    EXPECT_EQ(testing::runToEnd(options({"-addr", "0.0.0.0", "-secret-file", "short.secret"}), 10s,
                                nullptr, &err),
              1);
    EXPECT_NE(err.find("too short"), std::string::npos) << err;

    // An address of the namespace that is not a loopback one: a client that
    // comes from it is a client elsewhere.
    ns_->run([] { testing::mustRun({"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}); });
    const std::string secret = "a-secret-for-the-whole-lan";
    ASSERT_TRUE(writeFileAtomic(dir_ / "lan.secret", secret + "\n"));
    Child app(options({"-addr", "0.0.0.0", "-secret-file", "lan.secret"}));
    ASSERT_TRUE(waitUntilServing(app)) << app.err();

    struct Answer {
        int status = 0;
        std::string cookie;
    };
    auto fromLan = [&](const std::string& path, httplib::Headers headers = {}) {
        Answer a;
        ns_->run([&] {
            httplib::Client c("10.77.0.1", 8765);
            c.set_connection_timeout(2);
            if (auto r = c.Get(path.c_str(), headers)) {
                a.status = r->status;
                a.cookie = r->get_header_value("Set-Cookie");
            }
        });
        return a;
    };
    EXPECT_EQ(fromLan("/api/version").status, 401);
    EXPECT_EQ(fromLan("/").status, 401);
    EXPECT_EQ(
        fromLan("/api/version", {{"Authorization", "Bearer wrong-secret-wrong-secret"}}).status,
        401);
    EXPECT_EQ(fromLan("/api/version", {{"Authorization", "Bearer " + secret}}).status, 200);
    const Answer visit = fromLan("/?token=" + secret);
    EXPECT_EQ(visit.status, 200);
    EXPECT_TRUE(visit.cookie.starts_with("veltrano_key=" + secret + ";")) << visit.cookie;
    EXPECT_EQ(fromLan("/api/version", {{"Cookie", "veltrano_key=" + secret}}).status, 200);
    // The start-up token is for users of this machine only.
    const auto token = readFile(dir_ / "api-token.txt");
    ASSERT_TRUE(token);
    EXPECT_EQ(fromLan("/api/version?token=" + token->substr(0, 64)).status, 401);

    // On loopback the PC's own users are told apart as before: root passes.
    EXPECT_EQ(get("/api/version")->first, 200);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 0);
}

TEST(VeltranoCommandLine, HelpBadOptionsAndOneShotActions) {
    TempDir dir;
    auto run = [&](std::vector<std::string> args, std::string* out, std::string* err) {
        ChildOptions o;
        o.argv = {VELTRANO_BINARY};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir.path();
        // A systemd of its own that does not run: the service actions fail
        // at once and never reach the machine's.
        o.env = {{"TMPDIR", dir.path().string()},
                 {"VELTRANO_SYSTEMD_ROOT", (dir / "root").string()}};
        return testing::runToEnd(o, 10s, out, err);
    };
    std::string out, err;
    EXPECT_EQ(run({"-h"}, &out, &err), 0);
    EXPECT_TRUE(out.starts_with("Usage of veltrano:\n")) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(run({"-bogus"}, &out, &err), 2);
    EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage of veltrano:\n"))
        << err;

    // Two actions at once: only the first in the fixed order runs, and it
    // reports through its progress and result files.
    EXPECT_EQ(run({"-uninstall-driver", "-start-service"}, &out, &err), 1);
    EXPECT_TRUE(err.starts_with("start-service: systemd does not run this machine")) << err;
    const std::string progress = *readFile(dir / "veltrano-start-service-progress.txt");
    EXPECT_NE(progress.find(" starting\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find(" failed: "), std::string::npos) << progress;
    const Json result = Json::parse(*readFile(dir / "veltrano-start-service-result.json"));
    EXPECT_EQ(result["ok"], false);
    EXPECT_FALSE(std::filesystem::exists(dir / "veltrano-uninstall-driver-progress.txt"));

    // -adapter-cleanup changes the network configuration: it is tried in a
    // namespace of its own (tests/adapter/netconfig_linux_test.cpp).
    EXPECT_FALSE(std::filesystem::exists(dir / "profiles.json"));  // nothing else started
}

}  // namespace
}  // namespace veltrano
