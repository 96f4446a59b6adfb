// The capture handle's keeper: opening, swapping and closing, and what the
// packet path gets while that happens.
#include "adapter/capture_keeper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace veltrano {
namespace {

// What became of one handle, kept past the handle's end.
struct HandleRecord {
    // The value captureId returns; Opener numbers handles from 1, so the 0 that idOf gives for no
    // handle never matches a real one.
    uint64_t id = 0;
    int reinjected = 0;
    int released = 0;
    // The link names passed to sendOutbound, in call order, so a test can tell which handle a send
    // reached.
    std::vector<std::string> sentOn;
    bool closed = false;
};

// Counts every call into a shared HandleRecord under the Opener's mutex, so a test can still read
// what a handle got after the keeper has closed and dropped it; recv always fails because these
// tests never capture a packet.
class FakeHandle final : public DivertHandle {
public:
    FakeHandle(std::shared_ptr<HandleRecord> record, std::mutex& mu)
        : record_(std::move(record)), mu_(mu) {}
    Result<CapturedPacket> recv() override { return fail("not captured here"); }
    Result<void> reinject(const CapturedPacket&) override {
        std::lock_guard g(mu_);
        ++record_->reinjected;
        return {};
    }
    void release(const CapturedPacket&) override {
        std::lock_guard g(mu_);
        ++record_->released;
    }
    Result<void> sendOutbound(ConstBytes, const std::string& linkName, uint16_t) override {
        std::lock_guard g(mu_);
        record_->sentOn.push_back(linkName);
        return {};
    }
    void close() override {
        std::lock_guard g(mu_);
        record_->closed = true;
    }
    // No lock here: the id is set before the handle is built and never written after.
    uint64_t captureId() const override { return record_->id; }

private:
    std::shared_ptr<HandleRecord> record_;
    std::mutex& mu_;
};

// The captures of these tests, by name: one address each.
const std::map<std::string, IPv4> kNamed = {
    {"a", IPv4{0x0A000001}}, {"b", IPv4{0x0A000002}}, {"slow", IPv4{0x0A000003}}};

// Builds a spec holding the single address kNamed gives the name; at() throws on a name not in the
// table.
CaptureSpec named(const std::string& name) { return CaptureSpec{{kNamed.at(name)}}; }

// Maps a spec back to its name by comparing it with each one-address spec; any other spec falls
// back to its text, which then stands as its name in the failing check and the records.
std::string nameOf(const CaptureSpec& spec) {
    for (const auto& [name, ip] : kNamed) {
        if (spec == CaptureSpec{{ip}}) return name;
    }
    return spec.text();
}

// Opens a FakeHandle per capture; the filter "slow" waits in the open until
// released, the one named in `failing` fails.
class Opener {
public:
    // The keeper opens through this Opener, turning each spec into its name first; the clock is
    // the real one and no log is set.
    CaptureKeeper::Deps deps() {
        return {
            .open = [this](const CaptureSpec& spec) { return open(nameOf(spec)); },
            .clock = [] { return Clock::now(); },
            .log = {},
        };
    }
    // A copy of what became of the last handle opened for `filter`.
    HandleRecord record(const std::string& filter) {
        std::lock_guard g(mu_);
        // Copies under the lock so the counters are read whole even while another thread records a
        // call; at() throws if nothing was opened under that name.
        return *records_.at(filter);
    }
    // The id of the handle the keeper hands out; 0 for none.
    static uint64_t idOf(const std::shared_ptr<DivertHandle>& h) { return h ? h->captureId() : 0; }
    uint64_t idOf(const std::string& filter) { return record(filter).id; }
    void waitUntilSlowOpenBegins() {
        std::unique_lock g(mu_);
        // Returns once open has marked the slow open as begun, so the caller knows the keeper is
        // inside its open.
        cv_.wait(g, [this] { return slowEntered_; });
    }
    void releaseSlowOpen() {
        {
            std::lock_guard g(mu_);
            slowReleased_ = true;
        }
        // Notifies after leaving the lock scope, so the woken open can take mu_ at once.
        cv_.notify_all();
    }
    void failFor(std::string filter) {
        std::lock_guard g(mu_);
        failing_ = std::move(filter);
    }

private:
    // The failing name returns before anything is recorded, so a failed open leaves both the count
    // and the name's last record as they were.
    Result<std::unique_ptr<DivertHandle>> open(std::string_view filter) {
        std::unique_lock g(mu_);
        if (filter == failing_) return fail("no such device");
        if (filter == "slow") {
            slowEntered_ = true;
            cv_.notify_all();
            // The wait gives up mu_ while blocked, so handles already open can still record calls
            // and record() can still read during a slow open.
            cv_.wait(g, [this] { return slowReleased_; });
        }
        auto record = std::make_shared<HandleRecord>();
        // Ids run 1, 2, 3 in the order of successful opens; opening a name again replaces its
        // record, so record(name) always shows the newest handle.
        record->id = ++opened_;
        records_[std::string(filter)] = record;
        // Each handle locks the Opener's mutex, so the Opener must outlive every handle; the tests
        // declare it before the keeper, so it is destroyed after.
        return std::make_unique<FakeHandle>(std::move(record), mu_);
    }

    std::mutex mu_;  // guards everything here and in the records
    std::condition_variable cv_;
    bool slowEntered_ = false;
    bool slowReleased_ = false;
    std::string failing_;
    uint64_t opened_ = 0;
    std::map<std::string, std::shared_ptr<HandleRecord>> records_;
};

// Wraps an optional name as the callback the keeper asks for the spec it should capture; nullopt
// means no capture is wanted.
CaptureKeeper::Want want(std::optional<std::string> name) {
    if (!name) return [] { return std::optional<CaptureSpec>(); };
    return [spec = named(*name)] { return std::optional<CaptureSpec>(spec); };
}

TEST(CaptureKeeper, OpensSwapsAndClosesAsTheWantedFilterSays) {
    Opener opener;
    CaptureKeeper keeper(opener.deps());
    // With no handle open and none wanted, sync reports no change.
    EXPECT_FALSE(keeper.sync(want(std::nullopt))) << "nothing to close";

    EXPECT_TRUE(keeper.sync(want("a")));
    EXPECT_EQ(Opener::idOf(keeper.current()), opener.idOf("a"));
    EXPECT_FALSE(keeper.sync(want("a"))) << "the handle already captures that";
    // Only one open so far: the second sync for a found the handle already capturing it.
    EXPECT_EQ(keeper.state().divertOpens, 1u);

    opener.failFor("b");
    // sync reports a change although the open fails; the failure shows only in inboundErr while
    // capturing still names a.
    EXPECT_TRUE(keeper.sync(want("b")));
    EXPECT_EQ(Opener::idOf(keeper.current()), opener.idOf("a"))
        << "a failed open keeps the handle there was";
    EXPECT_FALSE(opener.record("a").closed);
    const std::string err = keeper.state().inboundErr;
    EXPECT_TRUE(err.ends_with(" handle: no such device")) << err;
    EXPECT_EQ(keeper.state().capturing, named("a"));

    opener.failFor("");
    EXPECT_TRUE(keeper.sync(want("b")));
    EXPECT_TRUE(opener.record("a").closed);
    EXPECT_EQ(Opener::idOf(keeper.current()), opener.idOf("b"));
    EXPECT_EQ(keeper.state().inboundErr, "");
    // Two opens, for a and b; the failed open is not counted.
    EXPECT_EQ(keeper.state().divertOpens, 2u);

    keeper.forgetFilter();
    // After forgetFilter the keeper no longer treats the same spec as already open, so the third
    // open happens.
    EXPECT_TRUE(keeper.sync(want("b"))) << "a forgotten filter opens anew";
    EXPECT_EQ(keeper.state().divertOpens, 3u);

    EXPECT_TRUE(keeper.sync(want(std::nullopt)));
    EXPECT_TRUE(opener.record("b").closed);
    EXPECT_EQ(keeper.current(), nullptr);
    EXPECT_FALSE(keeper.state().open);
    EXPECT_TRUE(keeper.state().capturing.empty());
    EXPECT_FALSE(keeper.sync(want(std::nullopt)));
}

// The packet path must not wait for an open in progress: were it to take the
// keeper's lock, this test would never release the open and hang.
TEST(CaptureKeeper, ThePacketPathKeepsTheOldHandleWhileANewOneOpens) {
    Opener opener;
    CaptureKeeper keeper(opener.deps());
    ASSERT_TRUE(keeper.sync(want("a")));

    // This sync blocks inside the slow open; meanwhile the main thread checks that current(),
    // sendOutbound and state() still answer with handle a.
    std::thread reopen([&] { (void)keeper.sync(want("slow")); });
    opener.waitUntilSlowOpenBegins();
    EXPECT_EQ(Opener::idOf(keeper.current()), opener.idOf("a"));
    EXPECT_TRUE(keeper.sendOutbound(ConstBytes(), "wlan0", 0));
    EXPECT_EQ(keeper.state().capturing, named("a"));
    opener.releaseSlowOpen();
    reopen.join();

    const HandleRecord a = opener.record("a");
    EXPECT_EQ(a.sentOn, std::vector<std::string>{"wlan0"});
    // The send went to a, and a was closed only once the slow handle took its place.
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(Opener::idOf(keeper.current()), opener.idOf("slow"));
}

TEST(CaptureKeeper, APacketOfAReplacedHandleGetsNoVerdictFromTheNewOne) {
    Opener opener;
    CaptureKeeper keeper(opener.deps());
    CapturedPacket packet;
    EXPECT_FALSE(keeper.reinjectInbound(packet)) << "no handle open";

    ASSERT_TRUE(keeper.sync(want("a")));
    // The packet carries a's id; once b replaces a, neither reinject nor release may reach b,
    // which the zero counters below show.
    packet.addr.captureId = opener.idOf("a");
    ASSERT_TRUE(keeper.sync(want("b")));
    EXPECT_FALSE(keeper.reinjectInbound(packet));
    keeper.releaseInbound(packet);
    EXPECT_EQ(opener.record("b").reinjected, 0);
    EXPECT_EQ(opener.record("b").released, 0);

    packet.addr.captureId = opener.idOf("b");
    // A packet stamped with the current handle's id gets its verdict from it.
    EXPECT_TRUE(keeper.reinjectInbound(packet));
    keeper.releaseInbound(packet);
    EXPECT_EQ(opener.record("b").reinjected, 1);
    EXPECT_EQ(opener.record("b").released, 1);
}

}  // namespace
}  // namespace veltrano
