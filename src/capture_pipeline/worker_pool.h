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
  // The front id; none once the queue is closed and empty.
  std::optional<std::string> pop_blocking();
  // Discards every waiting id and wakes every worker; later pushes vanish.
  void close();

  std::vector<std::string> waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::string> waiting_;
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
                                        const WorkerJob& job, std::size_t first, std::size_t count);

// Starts a pool of `count` workers over a new open queue.
WorkerPool start_pool(const WorkerKind& kind, const WorkerJob& job, std::size_t count);

// A worker's body: takes ids until the queue is closed and runs the job for each.
void worker_loop(std::string_view name, JobQueue& queue, const WorkerJob& job);

}  // namespace zanthore
