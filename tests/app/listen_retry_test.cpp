#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "app/app.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(ListenWithRetry, BindFailureLinesAndAddressInUse) {
    EXPECT_TRUE(isAddrInUse(Error::withErrno("x", EADDRINUSE)));
    EXPECT_TRUE(isAddrInUse(Error::wrap("outer: ", Error::withErrno("x", EADDRINUSE))));
    EXPECT_FALSE(isAddrInUse(Error::withErrno("x", EACCES)));
    EXPECT_FALSE(isAddrInUse(Error("x")));
    EXPECT_EQ(bindFailLine("127.0.0.1:8765", Error::withErrno("in use", EADDRINUSE)),
              "bind failed on 127.0.0.1:8765: in use (errno " + std::to_string(EADDRINUSE) +
                  ", addrInUse=true)");
    EXPECT_EQ(bindFailLine("127.0.0.1:8765", Error("bad port")),
              "bind failed on 127.0.0.1:8765: bad port (no errno, addrInUse=false)");
}

class ListenWithRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(holder_.bind("127.0.0.1:0"));
        bind_ = "127.0.0.1:" + std::to_string(holder_.port());
    }
    testing::TempDir dir_;
    ServiceLog log_{dir_ / "service.log"};
    HttpServer holder_{RouteTable{}};
    std::string bind_;
};

TEST_F(ListenWithRetryTest, DesktopModeGivesUpAtOnce) {
    HttpServer second{RouteTable{}};
    auto r = listenWithRetry(second, bind_, false, log_, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(isAddrInUse(r.error()));
    EXPECT_FALSE(
        std::filesystem::exists(dir_ / "service.log"));  // no service log outside service mode
}

TEST_F(ListenWithRetryTest, ServiceModeWaitsUntilThePortIsFree) {
    log_.start();
    HttpServer second{RouteTable{}};
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        (void)holder_.shutdown(1s);  // never served: closing is enough
    });
    auto r =
        listenWithRetry(second, bind_, true, log_, {.interval = 50ms, .noticeInterval = 100ms});
    release.join();
    ASSERT_TRUE(r) << r.error().message();
    const std::string text = *readFile(dir_ / "service.log");
    EXPECT_NE(text.find("bind failed on " + bind_), std::string::npos) << text;
    EXPECT_NE(text.find("port " + bind_ + " is in use (the app window is probably still running)"),
              std::string::npos);
    EXPECT_NE(text.find("still waiting for port " + bind_), std::string::npos);
    EXPECT_NE(text.find("port " + bind_ + " is free now, bound"), std::string::npos);
}

TEST_F(ListenWithRetryTest, ServiceModeWaitEndsOnStop) {
    HttpServer second{RouteTable{}};
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto r = listenWithRetry(second, bind_, true, log_, {.interval = 50ms}, stop.get_token());
    stopper.join();
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace veltrano
