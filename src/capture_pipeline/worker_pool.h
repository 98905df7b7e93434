#pragma once
// The pipeline's slow work runs on dedicated threads: one encode worker and three upload workers,
// each pool taking unit ids from one shared JobQueue. A queue holds an id at most once and, once
// closed, takes nothing more; a pool's shutdown closes it and waits for its workers up to one
// deadline, leaving any worker still inside a job to finish it detached.
//
// Any thread may push; workers pop. Lock order: the pipeline's pool lock, then the queue's lock,
// which is held only for the queue operation itself (the whole order: the lock table in app/app_state.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zanthore {

class JobQueue {
 public:
  // Appends the id unless it is already waiting or the queue is closed; wakes one worker.
  void push_unique(std::string unit_id);
  // The front id, counted as running until job_done(); none once the queue is closed and empty.
  std::optional<std::string> pop_blocking();
  // The job of one id taken ends.
  void job_done();
  // Discards every waiting id and wakes every worker; later pushes vanish.
  void close();

  std::vector<std::string> waiting() const;
  // No id waits and no job of a taken one runs.
  bool idle() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::string> waiting_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

// One kind of worker: its name in log lines ("pipeline-encode-" and index), the shorter name the
// system keeps for the thread (Linux keeps 15 characters), and the words of its start failure.
struct WorkerKind {
  std::string_view name_prefix;
  std::string_view thread_name_prefix;
  std::string_view spawn_failure;
};

inline constexpr WorkerKind kEncodeWorkers{"pipeline-encode-", "pipeline-enc-", "failed to spawn encode worker"};
inline constexpr WorkerKind kUploadWorkers{"pipeline-upload-", "pipeline-upl-", "failed to spawn upload worker"};

// The work done for one unit id. Its outcome is the job's own to record; an exception that
// escapes it is logged with the unit id and the worker goes on.
using WorkerJob = std::function<void(const std::string& unit_id)>;
// Run by a worker after each job, once the queue no longer counts it as running.
using AfterJob = std::function<void()>;

// A started worker thread and whether its body has returned.
struct WorkerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

class WorkerPool {
 public:
  WorkerPool(std::shared_ptr<JobQueue> queue, std::vector<WorkerThread> workers);
  WorkerPool(WorkerPool&&) noexcept = default;
  WorkerPool& operator=(WorkerPool&&) = delete;
  // Closes the queue and joins every worker still held, without a deadline.
  ~WorkerPool();

  JobQueue& queue() { return *queue_; }

  // Closes the queue and waits for the workers until one deadline `timeout` ahead, looking every
  // 10 ms: finished workers are joined, the others detached. The pool holds no thread afterwards.
  void shutdown_with_timeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<JobQueue> queue_;
  std::vector<WorkerThread> workers_;
};

// Starts one thread per index of [first, first + count), in increasing order, each running
// worker_loop. A thread the system refuses to start ends the program with the kind's failure.
std::vector<WorkerThread> spawn_workers(const WorkerKind& kind, const std::shared_ptr<JobQueue>& queue,
                                        const WorkerJob& job, std::size_t first, std::size_t count,
                                        const AfterJob& after_job = {});

// Starts a pool of `count` workers over a new open queue.
WorkerPool start_pool(const WorkerKind& kind, const WorkerJob& job, std::size_t count, const AfterJob& after_job = {});

// A worker's body: takes ids until the queue is closed and runs the job for each, then `after_job`.
void worker_loop(std::string_view name, JobQueue& queue, const WorkerJob& job, const AfterJob& after_job = {});

}  // namespace zanthore
