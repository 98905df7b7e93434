/*
 * Runs jobs on named threads that take unit ids from one shared queue. Each worker blocks in
 * pop_blocking, runs the job on the id, reports it done and comes back, until the queue is closed.
 * Queue and finished flags are shared between pool and threads, so a detached worker can still use
 * them after the pool is gone. A pool ends either in its destructor, which waits for running jobs
 * without limit, or through shutdown_with_timeout, which leaves late workers behind.
 */
#include "capture_pipeline/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/app_log.h"

namespace zanthore {

namespace {

constexpr std::chrono::milliseconds kShutdownPoll(10);

}  // namespace

// Only waiting ids count as duplicates: one already taken by a worker is queued again. After close
// the id is dropped silently.
void JobQueue::push_unique(std::string unit_id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || std::find(waiting_.begin(), waiting_.end(), unit_id) != waiting_.end()) return;
    waiting_.push_back(std::move(unit_id));
  }
  available_.notify_one();
}

std::optional<std::string> JobQueue::pop_blocking() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !waiting_.empty() || closed_; });
  // close() empties the queue, so waking with nothing to take means closed.
  if (waiting_.empty()) return std::nullopt;
  std::string front = std::move(waiting_.front());
  waiting_.pop_front();
  // Counted under the same lock as the removal, so idle() cannot see the id as neither waiting nor
  // running.
  ++running_;
  return front;
}

void JobQueue::job_done() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
  }
  available_.notify_all();
}

std::vector<std::string> JobQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return {waiting_.begin(), waiting_.end()};
}

bool JobQueue::idle() const {
  std::lock_guard lock(mutex_);
  return waiting_.empty() && running_ == 0;
}

void worker_loop(std::string_view name, JobQueue& queue, const WorkerJob& job, const AfterJob& after_job) {
  while (auto unit_id = queue.pop_blocking()) {
    try {
      job(*unit_id);
    } catch (const std::exception& error) {
      log_line(LogLevel::Error,
               fmt::format("CapturePipeline: {} failed on unit '{}'. error='{}'.", name, *unit_id, error.what()));
    } catch (...) {
      log_line(LogLevel::Error,
               fmt::format("CapturePipeline: {} failed on unit '{}'. error='unknown exception'.", name, *unit_id));
    }
    // Done before after_job, and after a failed job too, so the callback no longer finds this job
    // counted as running. The callback stands outside the try block and must not throw: an
    // escaping exception would end the process.
    queue.job_done();
    if (after_job) after_job();
  }
}

std::vector<WorkerThread> spawn_workers(const WorkerKind& kind, const std::shared_ptr<JobQueue>& queue,
                                        const WorkerJob& job, std::size_t first, std::size_t count,
                                        const AfterJob& after_job) {
  std::vector<WorkerThread> workers;
  for (std::size_t index = first; index < first + count; ++index) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::string name = fmt::format("{}{}", kind.name_prefix, index);
    std::string thread_name = fmt::format("{}{}", kind.thread_name_prefix, index);
    try {
      // Everything is captured by value, since the thread may outlive both this call and the pool.
      std::thread thread([queue, job, after_job, finished, name = std::move(name),
                          thread_name = std::move(thread_name)] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        worker_loop(name, *queue, job, after_job);
        finished->store(true);
      });
      workers.push_back(WorkerThread{std::move(thread), std::move(finished)});
    } catch (const std::system_error& error) {
      log_line(LogLevel::Error, fmt::format("CapturePipeline: {}: {}", kind.spawn_failure, error.what()));
      // The text is a string_view and need not end in a null, so its length is passed along.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kind.spawn_failure.size()), kind.spawn_failure.data());
      std::abort();
    }
  }
  return workers;
}

WorkerPool start_pool(const WorkerKind& kind, const WorkerJob& job, std::size_t count, const AfterJob& after_job) {
  auto queue = std::make_shared<JobQueue>();
  auto workers = spawn_workers(kind, queue, job, 0, count, after_job);
  return WorkerPool(std::move(queue), std::move(workers));
}

WorkerPool::WorkerPool(std::shared_ptr<JobQueue> queue, std::vector<WorkerThread> workers)
    : queue_(std::move(queue)), workers_(std::move(workers)) {}

WorkerPool::~WorkerPool() {
  // A moved-from pool has no queue left.
  if (queue_) queue_->close();
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void WorkerPool::shutdown_with_timeout(std::chrono::milliseconds timeout) {
  queue_->close();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Taken out of the pool, so the destructor finds no thread to join again.
  std::vector<WorkerThread> workers = std::move(workers_);
  workers_.clear();
  for (auto& worker : workers) {
    // The deadline is common to all workers: with 5000 ms and three stuck jobs, the first uses up
    // the time and the other two are detached without further waiting.
    while (!worker.finished->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kShutdownPoll);
    }
    // Read again, so a worker that ended during the last sleep is still joined.
    if (worker.finished->load()) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
}

}  // namespace zanthore
