// The downloads that wait for the current one, as the queue file keeps them
// across a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "download/download.h"

namespace veltrano {

// The queue as it is saved: the waiting downloads in the order they start,
// the download the queue started last while its run has not ended (so that
// a crash before its part folder holds a manifest does not lose it), and
// the id the next queued download gets.
struct SavedQueue {
    std::vector<QueuedDownload> waiting;
    std::optional<QueuedDownload> starting;
    int nextId = 1;
};

[[nodiscard]] Json queueFileJson(const SavedQueue& queue);

// The queue a file's text holds. Entries that cannot be read (no address,
// a value of the wrong type, an owner named badly: nobody else may run
// them) are left out and counted in `skipped`; a document that is not a
// queue at all is the error.
struct ReadQueue {
    SavedQueue queue;
    int skipped = 0;
};
[[nodiscard]] Result<ReadQueue> parseQueueFile(std::string_view text);

// What was found at start: the queue, and a line for the log when the file
// could not be read as a whole. A file that cannot be read, is not a queue
// or has entries left out is renamed to `aside` before the queue is saved
// again, so that what it held is never lost; a missing file is an empty
// queue.
struct LoadedQueue {
    SavedQueue queue;
    std::string warning;
    // False when a file that could not be read also could not be moved
    // aside: saving over it would lose what it holds.
    bool writable = true;
};
[[nodiscard]] LoadedQueue loadQueueFile(const std::filesystem::path& path,
                                        const std::filesystem::path& aside);

}  // namespace veltrano
