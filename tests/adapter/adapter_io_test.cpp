// The relay's way out as the adapter builds it: sends kept in a task's
// batch and handed to the capture as runs, in each link's order.
#include "adapter/adapter_io.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/capture_open.h"

namespace veltrano {
namespace {

// Records every send as "<how> <link> <first byte of each packet>".
class RecordingHandle : public DivertHandle {
public:
    // Keeps a reference to the fixture's log, so the log must outlive the handle. Every handle the
    // keeper opens writes to the same vector.
    explicit RecordingHandle(std::vector<std::string>& log) : log_(log) {}
    Result<CapturedPacket> recv() override { return fail("not captured here"); }
    Result<void> reinject(const CapturedPacket&) override { return {}; }
    void release(const CapturedPacket&) override {}
    Result<void> sendOutbound(ConstBytes packet, const std::string& linkName,
                              uint16_t segmentSize) override {
        // packet[0] is the tag that ipPacket wrote. So "one wlan0 4 cut 1448" means packet 4 went
        // alone with segment size 1448; a zero segment size adds nothing to the line.
        note("one " + linkName + " " + std::to_string(packet[0]) +
             (segmentSize ? " cut " + std::to_string(segmentSize) : ""));
        return {};
    }
    void close() override {}

protected:
    void note(std::string line) {
        // The lock is needed because the test also sends packet 9 from a second thread.
        std::lock_guard g(mu_);
        log_.push_back(std::move(line));
    }

private:
    std::mutex mu_;
    std::vector<std::string>& log_;
};

// Implementing DivertBatchIO as well is what the test switches on. With it, kept sends reach
// sendRun as one line per run; without it, the expected log shows every kept packet as its own
// "one" line.
class BatchingHandle final : public RecordingHandle, public DivertBatchIO {
public:
    using RecordingHandle::RecordingHandle;
    Result<void> recvBatch(std::vector<CapturedPacket>&, size_t) override {
        return fail("not captured here");
    }
    std::vector<Error> sendRun(std::span<const ConstBytes> packets,
                               const std::string& linkName) override {
        std::string line = "run " + linkName;
        for (ConstBytes p : packets) line += " " + std::to_string(p[0]);
        note(line);
        // An empty error list means the whole run went out.
        return {};
    }
};

struct Fixture {
    explicit Fixture(bool batching)
        : keeper({.open = [this,
                           batching](const CaptureSpec&) -> Result<std::unique_ptr<DivertHandle>> {
                      if (batching) return std::make_unique<BatchingHandle>(log);
                      return std::make_unique<RecordingHandle>(log);
                  },
                  .clock = [] { return Clock::now(); },
                  .log = {}}),
          io(nullptr, keeper) {
        // The keeper is synced to a spec with one IPv4 address before any send, so io has a handle
        // from `open` to send through.
        keeper.sync([] { return CaptureSpec{{IPv4{0x0A000001}}}; });
        // Each run the batch flushes goes through io.sendRun, the same io as the direct sends.
        // Errors are ignored.
        batch = std::make_unique<SendBatch>(
            [this](std::span<const ConstBytes> packets, const std::string& link) {
                return io.sendRun(packets, link);
            },
            [](const Error&) {});
    }
    std::vector<std::string> log;
    CaptureKeeper keeper;
    AdapterIO io;
    // Built in the constructor body, after the keeper sync, because its callback captures `this`
    // to reach io.
    std::unique_ptr<SendBatch> batch;
};

const Link kWifi{.name = "wlan0"};
const Link kEth{.name = "eth0"};

Bytes ipPacket(uint8_t tag) {
    Bytes p(60, 0);
    p[0] = tag;
    return p;
}

TEST(AdapterIO, ABatchSendsRunsPerLinkAndKeepsEachLinksOrder) {
    // The same sends run against a handle with runs and one without, so per-link order is checked
    // on both send paths.
    for (const bool batching : {true, false}) {
        Fixture f(batching);
        {
            // While this Scope lives, this thread's sends with no segment size are kept. Its end
            // flushes them, which is where the runs in `want` come from.
            SendBatch::Scope open(*f.batch);
            ASSERT_TRUE(f.io.send(ipPacket(1), kWifi, 0));
            ASSERT_TRUE(f.io.send(ipPacket(2), kEth, 0));
            ASSERT_TRUE(f.io.send(ipPacket(3), kWifi, 0));
            EXPECT_TRUE(f.log.empty());
            // Another task has no batch open: its send goes at once.
            std::thread([&] { ASSERT_TRUE(f.io.send(ipPacket(9), kEth, 0)); }).join();
            EXPECT_EQ(f.log, (std::vector<std::string>{"one eth0 9"}));
            // A segment to be cut goes at once, behind what was kept.
            ASSERT_TRUE(f.io.send(ipPacket(4), kWifi, 1448));
            // Packet 5 comes after the cut segment on the same link. It is kept again and only
            // flushed at the scope's end, after "one wlan0 4".
            ASSERT_TRUE(f.io.send(ipPacket(5), kWifi, 0));
        }
        // Trace with runs: 9 went at once. Sending 4 first flushes what was kept, grouped per link
        // in the order the links first appeared (wlan0 1 and 3, then eth0 2), then 4 goes. Packet
        // 5 is flushed at the end. Without runs, each kept packet is sent singly in that same
        // order.
        const std::vector<std::string> want =
            batching
                ? std::vector<std::string>{"one eth0 9", "run wlan0 1 3", "run eth0 2",
                                           "one wlan0 4 cut 1448", "run wlan0 5"}
                : std::vector<std::string>{"one eth0 9", "one wlan0 1",          "one wlan0 3",
                                           "one eth0 2", "one wlan0 4 cut 1448", "one wlan0 5"};
        EXPECT_EQ(f.log, want) << (batching ? "a handle with runs" : "a handle without");
        // With no batch open, every send goes at once.
        f.log.clear();
        // The scope has ended and this thread has no batch, so packet 6 is logged at once.
        ASSERT_TRUE(f.io.send(ipPacket(6), kWifi, 0));
        EXPECT_EQ(f.log, (std::vector<std::string>{"one wlan0 6"}));
    }
}

}  // namespace
}  // namespace veltrano
