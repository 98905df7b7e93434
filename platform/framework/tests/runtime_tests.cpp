#include "vrex_framework/Runtime.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vrex_testing/Allowance.h"
#include "vrex_testing/Wait.h"

using namespace vrex::framework;
using namespace std::chrono_literals;

TEST(Runtime, TaskValueReachesTheJoiningThread) {
    Runtime runtime(Runtime::Options{2});
    auto handle = runtime.spawn([] { return 41 + 1; });
    const auto result = handle.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), 42);
    EXPECT_TRUE(runtime.blockOn([] {}).ok());
}

// What a task's closure holds (a camera's lease, say) is let go before the joiner hears the task
// ended, however slowly it goes: a holder that takes 200 ms to let go is gone once join returns.
TEST(Runtime, ATasksCapturesAreGoneWhenItsJoinReturns) {
    struct SlowRelease {
        explicit SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : gone(std::move(flag)) {}
        SlowRelease(const SlowRelease&) = delete;
        std::shared_ptr<std::atomic<bool>> gone;
        ~SlowRelease() {
            std::this_thread::sleep_for(200ms);
            gone->store(true);
        }
    };
    Runtime runtime(Runtime::Options{2});
    for (const bool blocking : {false, true}) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto task = [holder = std::make_shared<SlowRelease>(gone)] { return 7; };
        const auto result = blocking ? runtime.spawnBlocking(std::move(task)).join() : runtime.spawn(std::move(task)).join();
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(gone->load()) << (blocking ? "blocking" : "worker") << ": the closure was still held after the join";
    }
}

TEST(Runtime, FailedTaskGivesTheFixedTexts) {
    Runtime runtime(Runtime::Options{2});
    struct Case {
        std::function<void()> body;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, " panicked with message \"boom\""},
        {[] { throw std::runtime_error("say \"hi\"\\\n\t\x01"); }, " panicked with message \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\""},
        {[] { throw 7; }, " panicked"},
    };
    for (const auto& c : cases) {
        auto handle = runtime.spawnBlocking(c.body);
        const auto result = handle.join();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure(), "task " + std::to_string(handle.id()) + c.suffix);
    }
}

TEST(Runtime, TaskQueuedWhenTheRunTimeShutsDownIsCancelled) {
    Runtime runtime(Runtime::Options{1, 512, 10000ms, 200ms});
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> started;
    auto busy = runtime.spawn([gate, &started] {
        started.set_value();
        gate.wait();
    });
    started.get_future().wait();
    auto queued = runtime.spawn([] { return 1; });
    // The busy task outlasts the shutdown's deadline, then ends.
    runtime.shutdown();
    release.set_value();
    const auto result = queued.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), taskCancelledText(queued.id()));
    EXPECT_EQ(result.failure(), "task " + std::to_string(queued.id()) + " was cancelled");
    EXPECT_TRUE(busy.join().ok());
}

// A task stuck in a wait of its own holds the shutdown for one deadline, not for one per pool,
// though it spans both (a worker task joining a blocking one), and the destructor's shutdown does
// not wait again.
TEST(Runtime, ShutdownGivesBothPoolsOneDeadline) {
    constexpr auto kDeadline = 2500ms;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> started;
    auto began = started.get_future();
    std::optional<JoinHandle<std::monostate>> stuck;
    auto runtime = std::make_unique<Runtime>(Runtime::Options{2, 512, 10000ms, kDeadline});
    stuck = runtime->spawn([&runtime, gate, &started] {
        runtime->spawnBlocking([gate, &started] {
                   started.set_value();
                   gate.wait_for(30s);
               })
            .join();
    });
    ASSERT_EQ(began.wait_for(10s), std::future_status::ready) << "the blocking task did not start within 10 s";
    auto start = std::chrono::steady_clock::now();
    runtime->shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kDeadline - 100ms);
    EXPECT_LT(took, kDeadline + vrex::testing::roomFor(500ms)) << "each pool waited a deadline of its own";
    start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(500ms))
        << "the destructor waited for the tasks again";
    release.set_value();
    EXPECT_TRUE(stuck->join().ok());
}

// The run time's shutdown signal is the current one while it lives; shutting down raises it, so a
// task waiting on it ends at once, and the next run time brings a fresh one.
TEST(Runtime, ShutdownRaisesTheSignalThatWaitsWatch) {
    std::shared_ptr<const ShutdownSignal> signal;
    {
        Runtime runtime(Runtime::Options{2, 512, 10000ms, 10000ms});
        signal = currentShutdownSignal();
        ASSERT_FALSE(signal->raised());
        std::promise<void> started;
        auto waiting = runtime.spawnBlocking([signal, &started] {
            started.set_value();
            pollfd ready{signal->fd(), POLLIN, 0};
            return ::poll(&ready, 1, 30000);
        });
        ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
        const auto start = std::chrono::steady_clock::now();
        runtime.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(2000ms))
            << "the wait on the signal did not end";
        EXPECT_TRUE(signal->raised());
        const auto polled = waiting.join();
        ASSERT_TRUE(polled.ok()) << polled.failure();
        EXPECT_EQ(polled.value(), 1);
    }
    Runtime next;
    EXPECT_NE(currentShutdownSignal(), signal);
    EXPECT_FALSE(currentShutdownSignal()->raised());
}

TEST(Runtime, BlockingPoolGrowsPastTheWorkerCount) {
    Runtime runtime(Runtime::Options{2});
    constexpr int kJobs = 12;
    std::atomic<int> running{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<JoinHandle<std::monostate>> handles;
    for (int i = 0; i < kJobs; ++i) {
        handles.push_back(runtime.spawnBlocking([&running, gate] {
            ++running;
            gate.wait();
        }));
    }
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return running.load() == kJobs; }))
        << running.load() << " of " << kJobs << " blocking tasks ran at once within 10 s";
    release.set_value();
    for (auto& h : handles) EXPECT_TRUE(h.join().ok());
}

TEST(Runtime, TaskWaitingOnAnotherTaskLeavesRoomForIt) {
    // One worker: the outer task joins an inner task that needs a worker too.
    Runtime runtime(Runtime::Options{1});
    auto outer = runtime.spawn([&runtime] {
        auto inner = runtime.spawn([] { return std::string("inner"); });
        auto blocking = runtime.spawnBlocking([] { return 5; });
        return inner.join().value() + std::to_string(blocking.join().value());
    });
    const auto result = outer.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "inner5");
}
