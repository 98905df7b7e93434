/*
 * These tests drive JobQueue and WorkerPool with real threads, using jobs that record their calls
 * and can be held inside by a gate. A test shuts the gate before it starts the pool, pushes ids,
 * waits on the log until the expected number of jobs is running, and then checks what still waits
 * in the queue. Opening the gate lets the held jobs end, so that shutdown can be timed with idle,
 * finished or stuck workers. Log fields are read under the log's mutex or inside a wait_for
 * predicate, because the workers write to them.
 */
#include "capture_pipeline/worker_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "capture_pipeline/tests/pipeline_test_support.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Jobs that record what they were given and, while the gate is shut, wait inside the job.
// Shared, so detached workers may outlive a test's locals.
struct JobLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::multiset<std::thread::id> threads;
  int running = 0;
  bool gate_open = true;

  // The returned job holds a plain pointer to this log, so the log has to stay alive until the
  // last call has ended.
  WorkerJob job() {
    return [this](const std::string& id) {
      std::unique_lock lock(mutex);
      started.push_back(id);
      threads.insert(std::this_thread::get_id());
      ++running;
      changed.notify_all();
      // The wait gives up the mutex, so several jobs can stand here together and `running` counts
      // them.
      changed.wait(lock, [&] { return gate_open; });
      --running;
      changed.notify_all();
      // Thrown only after `running` has gone down again, so a wait for running == 0 also covers
      // failing jobs.
      if (id == "throws") throw std::runtime_error("job failed");
      if (id == "throws-anything") throw 42;
    };
  }
  // `done` is called with the mutex held: it may read the fields directly but must not lock again.
  // The result is false if the limit passes first.
  bool wait_for(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
};

// Linux lists one directory per thread of the process here, and its comm file holds the thread's
// name. A thread that ends during the scan may add an empty name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(JobQueue, HoldsEachWaitingIdOnceAndNothingAfterClosing) {
  JobQueue queue;
  queue.push_unique("a");
  queue.push_unique("b");
  queue.push_unique("a");
  EXPECT_EQ(queue.waiting(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.pop_blocking(), "a");
  queue.push_unique("a");  // taken, so it queues again
  EXPECT_EQ(queue.waiting(), (std::vector<std::string>{"b", "a"}));
  queue.close();
  EXPECT_TRUE(queue.waiting().empty());
  queue.push_unique("c");
  EXPECT_TRUE(queue.waiting().empty());
  // The queue is closed and empty, so this returns at once instead of blocking.
  EXPECT_EQ(queue.pop_blocking(), std::nullopt);
}

TEST(JobQueue, CloseWakesEveryBlockedTaker) {
  JobQueue queue;
  std::atomic<int> ended{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      if (!queue.pop_blocking()) ++ended;
    });
  }
  // Gives the takers time to block. One that comes later still sees the closed queue and gets
  // nullopt, so the count is 3 either way.
  std::this_thread::sleep_for(50ms);
  queue.close();
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(WorkerPool, ThreeIdleUploadWorkersStartThreeIdsAtOnceInPushOrder) {
  auto log = std::make_shared<JobLog>();
  // Shut before the pool starts, so the first three jobs stay inside and u4 finds no free worker.
  log->gate_open = false;
  WorkerPool pool = start_pool(kUploadWorkers, log->job(), 3);
  for (const char* id : {"u1", "u2", "u3", "u4"}) pool.queue().push_unique(id);
  ASSERT_TRUE(log->wait_for([&] { return log->running == 3; }));
  {
    std::lock_guard lock(log->mutex);
    // Compared as sets: the ids leave the queue in push order, but the three threads may reach the
    // log in any order.
    EXPECT_EQ(std::set<std::string>(log->started.begin(), log->started.end()),
              (std::set<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(std::set<std::thread::id>(log->threads.begin(), log->threads.end()).size(), 3u);
  }
  EXPECT_EQ(pool.queue().waiting(), std::vector<std::string>{"u4"});
  // A taken id queues again while its job still runs.
  pool.queue().push_unique("u1");
  EXPECT_EQ(pool.queue().waiting(), (std::vector<std::string>{"u4", "u1"}));
  log->open_gate();
  // Five starts are u1 to u4 plus the second u1. The size alone could be reached while the last
  // job is still inside, hence the check on `running`.
  ASSERT_TRUE(log->wait_for([&] { return log->started.size() == 5 && log->running == 0; }));
  const auto start = Clock::now();
  pool.shutdown_with_timeout(5000ms);
  EXPECT_LT(Clock::now() - start, vrex::testing::roomFor(1s)) << "the shutdown waited for its time-out";
}

TEST(WorkerPool, AnEscapingExceptionIsLoggedAndTheWorkerGoesOn) {
  testing_support::LogTail lines;
  auto log = std::make_shared<JobLog>();
  // A single worker keeps the jobs in push order. It also logs each failure before it takes the
  // next id, so both error lines are written once "after" has run.
  WorkerPool pool = start_pool(kEncodeWorkers, log->job(), 1);
  for (const char* id : {"throws", "throws-anything", "after"}) pool.queue().push_unique(id);
  ASSERT_TRUE(log->wait_for([&] { return log->started.size() == 3 && log->running == 0; }));
  EXPECT_EQ(log->started.back(), "after");
  pool.shutdown_with_timeout(5000ms);
  const std::string text = lines.text();
  EXPECT_NE(text.find("[error] [app] CapturePipeline: pipeline-encode-0 failed on unit 'throws'. error='job failed'."),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("CapturePipeline: pipeline-encode-0 failed on unit 'throws-anything'. error='unknown exception'."),
      std::string::npos);
}

TEST(WorkerPool, ThreadsCarryTheirShortSystemNames) {
  auto log = std::make_shared<JobLog>();
  WorkerPool encode = start_pool(kEncodeWorkers, log->job(), 1);
  WorkerPool upload = start_pool(kUploadWorkers, log->job(), 3);
  // A thread names itself as it starts.
  std::vector<std::string> names;
  // One encode and three upload workers make four. The last scan stays in `names` for the checks
  // below.
  EXPECT_TRUE(vrex::testing::waitUntil([&] {
    names = thread_names();
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("pipeline-"); }) ==
           4;
  })) << "the four workers did not name themselves within 10 s";
  for (const char* name : {"pipeline-enc-0", "pipeline-upl-0", "pipeline-upl-1", "pipeline-upl-2"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  // Linux allows 15 characters plus the terminator. "pipeline-upl-2" has 14, while
  // "pipeline-upload-2" would have 17 and be refused, which is why the log name and the thread
  // name use separate prefixes.
  EXPECT_LE(std::string_view("pipeline-upl-2").size(), 15u);
  EXPECT_EQ(kEncodeWorkers.name_prefix, "pipeline-encode-");
  EXPECT_EQ(kUploadWorkers.name_prefix, "pipeline-upload-");
  encode.shutdown_with_timeout(5000ms);
  upload.shutdown_with_timeout(5000ms);
}

TEST(WorkerPool, IdleShutdownReturnsAtOnceAndBusyWorkersAreLeftAfterOneDeadline) {
  auto idle_log = std::make_shared<JobLog>();
  {
    WorkerPool idle = start_pool(kUploadWorkers, idle_log->job(), 3);
    const auto start = Clock::now();
    idle.shutdown_with_timeout(5000ms);
    EXPECT_LT(Clock::now() - start, vrex::testing::roomFor(1s));
    // Destroying a pool that was shut down has nothing left to wait for.
    const auto destroyed = Clock::now();
    { WorkerPool gone = std::move(idle); }
    EXPECT_LT(Clock::now() - destroyed, vrex::testing::roomFor(100ms));
  }

  auto busy_log = std::make_shared<JobLog>();
  busy_log->gate_open = false;
  WorkerPool busy = start_pool(kUploadWorkers, busy_log->job(), 3);
  // Three workers take a, b and c and stay at the gate; d is still queued when the shutdown closes
  // the queue.
  for (const char* id : {"a", "b", "c", "d"}) busy.queue().push_unique(id);
  ASSERT_TRUE(busy_log->wait_for([&] { return busy_log->running == 3; }));
  const auto start = Clock::now();
  busy.shutdown_with_timeout(5000ms);
  const auto waited = Clock::now() - start;
  // The lower bound shows that the shutdown really waited for the stuck jobs; three waits in a row
  // would take about 15 s.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 5s + vrex::testing::roomFor(3s));  // one deadline for the pool, not one per worker
  // The detached workers finish their jobs, and the queued id was discarded.
  busy_log->open_gate();
  ASSERT_TRUE(busy_log->wait_for([&] { return busy_log->running == 0; }));
  // Leaves a worker time to start d if it had stayed in the queue; the count of 3 below shows that
  // it had not.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(busy_log->mutex);
  EXPECT_EQ(busy_log->started.size(), 3u);
}

}  // namespace
}  // namespace zanthore
