// The sends one task makes while it handles a batch of frames, kept per
// link and handed over together when the batch ends, so that the OS side
// can send a run of packets to one link in one call instead of one call
// per packet. The packets are copied into one buffer kept from batch to
// batch: the relay may reuse its own as soon as a send returns.
//
// Thread-safety: a batch belongs to the task that made it, and is found
// only through that task's own pointer to it (current()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "traffic/packet.h"

namespace veltrano {

class SendBatch {
public:
    // Sends a run of packets to one link; one error per packet that did not go.
    using Deliver =
        std::function<std::vector<Error>(std::span<const ConstBytes>, const std::string& link)>;
    // What becomes of a kept packet that did not go: its sender had been
    // told it went, so it is only counted.
    using Failed = std::function<void(const Error&)>;

    SendBatch(Deliver deliver, Failed failed);
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Keeps a copy of `packet` for `link`; false when it is too big to be
    // kept, and the caller sends it itself (after flush(), to keep the
    // order of each link's packets).
    [[nodiscard]] bool add(ConstBytes packet, const std::string& link);
    // Hands every kept packet over, each link's in the order they came.
    void flush();
    [[nodiscard]] bool empty() const { return runsUsed_ == 0; }

    // The batch open on the calling task, or null.
    [[nodiscard]] static SendBatch* current();

    // Opens `batch` on the calling task for its scope; at the end, what it
    // kept is handed over.
    class Scope {
    public:
        explicit Scope(SendBatch& batch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SendBatch& batch_;
        SendBatch* outer_;
    };

private:
    static constexpr size_t kKept = 256 * 1024;  // bytes of packets kept at most
    static constexpr size_t kLinks = 8;          // links with a run at once

    struct Run {
        std::string link;
        std::vector<std::pair<size_t, size_t>> packets;  // offset and size in kept_
    };

    const Deliver deliver_;
    const Failed failed_;
    std::unique_ptr<uint8_t[]> kept_;
    size_t used_ = 0;
    std::vector<Run> runs_;
    size_t runsUsed_ = 0;  // runs_ beyond this are emptied and kept for their capacity
    std::vector<ConstBytes> views_;
};

}  // namespace veltrano
