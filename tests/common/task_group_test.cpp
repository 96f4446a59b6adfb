// The task group: every task, and every task a task starts, has ended (its
// thread joined) when the group's wait or destructor returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/task_group.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, EndsOnlyAfterEveryTaskAndTheTasksTheyStarted) {
    std::atomic<int> ended{0};
    std::function<void(int)> fan;
    {
        TaskGroup group;
        // Each task starts two more, down three levels: 1 + 2 + 4 tasks.
        fan = [&](int depth) {
            std::this_thread::sleep_for(10ms);
            if (depth > 0)
                for (int i = 0; i < 2; ++i) group.spawn([&, depth] { fan(depth - 1); });
            ended.fetch_add(1);
        };
        group.spawn([&] { fan(2); });
    }
    EXPECT_EQ(ended.load(), 7);
}

TEST(TaskGroup, WaitIdleSaysWhetherTasksStillRun) {
    TaskGroup group;
    EXPECT_TRUE(group.waitIdle(0ms));
    std::atomic<bool> release{false};
    for (int i = 0; i < 200; ++i) group.spawn([] {});
    group.spawn([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(group.waitIdle(20ms));
    release = true;
    EXPECT_TRUE(group.waitIdle(5s));
    group.join();
    EXPECT_TRUE(group.waitIdle(0ms));
}

}  // namespace
}  // namespace veltrano
