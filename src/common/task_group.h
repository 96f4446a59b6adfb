// Background tasks of one owner (a download, the torrent manager), each on a
// thread of its own, all joined before the owner is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace veltrano {

// Thread-safe; a task may spawn further tasks of its own group. A task's
// thread is joined, never detached, so that nothing of the owner is touched
// after the owner's destructor has returned.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Joins every task: the owner stops them first.
    ~TaskGroup() { join(); }

    // Runs `task` on a new thread. Throws std::system_error, as std::thread
    // does, when no thread can be made; nothing is left counted then.
    void spawn(std::function<void()> task);
    // True once no task is running, false when `timeout` passed first.
    [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);
    // Returns when every task has ended, those spawned meanwhile included.
    void join();

private:
    // Threads whose task has returned, taken out to be joined.
    std::vector<std::thread> takeFinishedLocked() REQUIRES(mu_);

    Mutex mu_;  // guards everything below
    std::condition_variable idle_;
    std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
    std::vector<uint64_t> finished_ GUARDED_BY(mu_);  // ids whose task has returned
    uint64_t nextID_ GUARDED_BY(mu_) = 0;
    int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace veltrano
