#include "adapter/send_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano {
namespace {

struct Delivered {
    std::string link;
    std::vector<Bytes> packets;
};

struct Recorder {
    std::vector<Delivered> runs;
    std::vector<std::string> failed;
    size_t failNext = 0;  // how many of the next run's packets fail

    SendBatch batch() {
        return SendBatch(
            [this](std::span<const ConstBytes> packets, const std::string& link) {
                Delivered d{link, {}};
                for (ConstBytes p : packets) d.packets.emplace_back(p.begin(), p.end());
                runs.push_back(std::move(d));
                std::vector<Error> errors(std::exchange(failNext, 0), Error("refused"));
                return errors;
            },
            [this](const Error& e) { failed.push_back(e.message()); });
    }
};

Bytes packet(uint8_t tag, size_t size = 100) { return Bytes(size, tag); }

// What a task sends in one batch leaves as one run per link, each link's
// packets in the order they came, copied (the sender's buffer is reused),
// and only when the batch ends.
TEST(SendBatch, KeepsCopiesPerLinkInOrderUntilTheBatchEnds) {
    Recorder r;
    SendBatch batch = r.batch();
    EXPECT_EQ(SendBatch::current(), nullptr);
    {
        SendBatch::Scope open(batch);
        ASSERT_EQ(SendBatch::current(), &batch);
        Bytes reused = packet(1);
        ASSERT_TRUE(batch.add(reused, "wlan0"));
        reused.assign(100, 9);  // the relay's buffer, written again
        ASSERT_TRUE(batch.add(packet(2), "eth0"));
        ASSERT_TRUE(batch.add(packet(3), "wlan0"));
        EXPECT_TRUE(r.runs.empty()) << "sent before the batch ended";
    }
    EXPECT_EQ(SendBatch::current(), nullptr);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].link, "wlan0");
    EXPECT_EQ(r.runs[0].packets, (std::vector<Bytes>{packet(1), packet(3)}));
    EXPECT_EQ(r.runs[1].link, "eth0");
    EXPECT_EQ(r.runs[1].packets, (std::vector<Bytes>{packet(2)}));

    // The next batch starts empty.
    {
        SendBatch::Scope open(batch);
        ASSERT_TRUE(batch.add(packet(4), "eth0"));
    }
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.runs[2].packets, (std::vector<Bytes>{packet(4)}));
}

// A full batch hands over what it kept before it keeps more, so nothing is
// lost or reordered; a packet bigger than all it can keep is the caller's.
TEST(SendBatch, AFullBatchGoesOutFirstAndATooBigPacketIsRefused) {
    Recorder r;
    SendBatch batch = r.batch();
    SendBatch::Scope open(batch);
    size_t sent = 0;
    for (uint8_t i = 0; i < 200; ++i, ++sent) ASSERT_TRUE(batch.add(packet(i, 1500), "wlan0"));
    batch.flush();
    std::vector<Bytes> all;
    for (const Delivered& d : r.runs) {
        EXPECT_EQ(d.link, "wlan0");
        all.insert(all.end(), d.packets.begin(), d.packets.end());
    }
    ASSERT_EQ(all.size(), sent);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], packet(uint8_t(i), 1500)) << i;
    EXPECT_GT(r.runs.size(), 1u) << "200 full-size packets fit one batch's room";

    EXPECT_FALSE(batch.add(Bytes(1 << 20, 0), "wlan0"));
    EXPECT_TRUE(batch.empty());
}

TEST(SendBatch, PacketsThatDidNotGoAreCounted) {
    Recorder r;
    SendBatch batch = r.batch();
    {
        SendBatch::Scope open(batch);
        ASSERT_TRUE(batch.add(packet(1), "wlan0"));
        ASSERT_TRUE(batch.add(packet(2), "wlan0"));
        r.failNext = 2;
    }
    EXPECT_EQ(r.failed, (std::vector<std::string>{"refused", "refused"}));
}

}  // namespace
}  // namespace veltrano
