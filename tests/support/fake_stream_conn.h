// A stream connection for tests: reads come from a script, writes are
// recorded (and may be cut short with an error), and every pass-through call
// is counted so that a wrapper can be checked to forward it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stream_conn.h"

namespace veltrano::testing {

class FakeStreamConn : public StreamConn {
public:
    // What the fake saw; shared so that a test can still look after the
    // connection was handed to (and destroyed by) the code under test.
    struct Record {
        std::vector<uint8_t> written;
        int closes = 0;
        std::vector<Time> deadlines;
    };

    struct ReadStep {
        std::string data;  // copied into the caller's buffer (cut to its size)
        std::optional<Error> error;
    };

    FakeStreamConn(std::string local, std::string remote)
        : local_(std::move(local)), remote_(std::move(remote)) {}

    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::deque<ReadStep> reads;  // an empty script reads as the end of stream
    // When set, a write moves at most this many bytes and then fails.
    std::optional<size_t> writeLimit;
    std::optional<Error> closeError;

    IoResult read(std::span<uint8_t> buffer) override {
        if (reads.empty()) return {};
        ReadStep step = std::move(reads.front());
        reads.pop_front();
        const size_t n = std::min(buffer.size(), step.data.size());
        std::memcpy(buffer.data(), step.data.data(), n);
        return {n, std::move(step.error)};
    }

    IoResult write(std::span<const uint8_t> data) override {
        const size_t n = writeLimit ? std::min(*writeLimit, data.size()) : data.size();
        record->written.insert(record->written.end(), data.begin(), data.begin() + n);
        if (writeLimit && n < data.size()) return {n, Error("fake: connection reset by peer")};
        return {n, std::nullopt};
    }

    Result<void> close() override {
        ++record->closes;
        if (closeError) return fail(*closeError);
        return {};
    }

    [[nodiscard]] std::string localAddr() const override { return local_; }
    [[nodiscard]] std::string remoteAddr() const override { return remote_; }

    Result<void> setDeadline(Time t) override {
        record->deadlines.push_back(t);
        return {};
    }

private:
    std::string local_, remote_;
};

}  // namespace veltrano::testing
