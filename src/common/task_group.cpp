/*
 * Runs each task on a thread of its own, kept in threads_ under a rising id until it is joined. A
 * task's last step, under mu_, adds its id to finished_ and lowers running_, waking waitIdle when
 * it reaches zero. spawn and join collect and join those threads.
 */
#include "common/task_group.h"

namespace veltrano {

std::vector<std::thread> TaskGroup::takeFinishedLocked() {
    std::vector<std::thread> done;
    for (uint64_t id : finished_) {
        // A join() may have taken it already.
        if (auto it = threads_.find(id); it != threads_.end()) {
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    finished_.clear();
    return done;
}

void TaskGroup::spawn(std::function<void()> task) {
    std::vector<std::thread> done;
    {
        MutexLock lock(mu_);
        done = takeFinishedLocked();
        const uint64_t id = nextID_++;
        ++running_;
        try {
            // The thread's last step waits for mu_, so it is in threads_ by then.
            threads_.emplace(id, std::thread([this, id, task = std::move(task)] {
                                 task();
                                 MutexLock l(mu_);
                                 finished_.push_back(id);
                                 if (--running_ == 0) idle_.notify_all();
                             }));
        } catch (...) {
            if (--running_ == 0) idle_.notify_all();
            throw;
        }
    }
    // Joined after mu_ is released, so ending tasks and other callers are not held up while a
    // thread winds down.
    for (std::thread& t : done) t.join();
}

bool TaskGroup::waitIdle(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return lock.waitFor(idle_, timeout, [this]() REQUIRES(mu_) { return running_ == 0; });
}

void TaskGroup::join() {
    while (true) {
        std::map<uint64_t, std::thread> all;
        {
            MutexLock lock(mu_);
            if (threads_.empty()) return;
            // The map is swapped out so the joins run without mu_. Tasks spawned meanwhile land in
            // the fresh map, and the loop comes back for them.
            all.swap(threads_);
            finished_.clear();
        }
        for (auto& [id, t] : all) t.join();
    }
}

}  // namespace veltrano
