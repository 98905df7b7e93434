#include "vrex_framework/TaskQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using vrex::framework::TaskQueue;

namespace {

// Tasks run in the order posted; at the exit the queued work is finished or dropped as asked, and
// the first exit code is the one returned.
TEST(TaskQueue, ExitFinishesOrDropsQueuedWork) {
    struct Case {
        TaskQueue::AtExit at_exit;
        std::string expected;
    };
    for (const Case& c : {Case{TaskQueue::AtExit::Finish, "abc"}, Case{TaskQueue::AtExit::Drop, "a"}}) {
        TaskQueue queue(c.at_exit);
        std::string ran;
        queue.post([&] {
            ran += 'a';
            queue.exit(3);
            queue.exit(4);
            queue.post([&] { ran += 'c'; });
        });
        queue.post([&] { ran += 'b'; });
        EXPECT_EQ(queue.run(), 3);
        EXPECT_EQ(ran, c.expected);
    }
}

// Work posted from other threads while the loop waits is run there, and an exit from another
// thread ends the wait.
TEST(TaskQueue, OtherThreadsPostAndEnd) {
    TaskQueue queue(TaskQueue::AtExit::Drop);
    int ran = 0;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) queue.post([&] { ++ran; });
        queue.post([&] { queue.exit(7); });
    });
    EXPECT_EQ(queue.run(), 7);
    poster.join();
    EXPECT_EQ(ran, 100);
}

}  // namespace
