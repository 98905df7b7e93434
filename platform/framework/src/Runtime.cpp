#include "vrex_framework/Runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

namespace vrex::framework {

std::string quotedForMessage(const std::string& message) {
    std::string out = "\"";
    for (const char c : message) {
        // Where char is signed, bytes from 0x80 up are negative; unsigned, they pass the
        // control-character test below and UTF-8 text stays intact.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string taskPanickedText(TaskId id, const std::string& message) {
    return "task " + std::to_string(id) + " panicked with message " + quotedForMessage(message);
}

std::string taskPanickedText(TaskId id) { return "task " + std::to_string(id) + " panicked"; }

std::string taskCancelledText(TaskId id) { return "task " + std::to_string(id) + " was cancelled"; }

namespace detail {

// Rethrowing is how the stored exception's type is recovered, so error must not be null.
std::string describeException(TaskId id, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return taskPanickedText(id, e.what());
    } catch (const std::string& text) {
        return taskPanickedText(id, text);
    } catch (const char* text) {
        // A std::string cannot be built from a null pointer, so a thrown null reads as an empty
        // message.
        return taskPanickedText(id, text != nullptr ? text : "");
    } catch (...) {
        return taskPanickedText(id);
    }
}

namespace {
// 0 means no task is running on this thread; nextId starts at 1.
thread_local TaskId t_current_task = 0;
}

// Scopes nest: if task 7 runs inside task 5 on one thread, leaving the inner scope makes 5 current
// again.
CurrentTaskScope::CurrentTaskScope(TaskId id) : previous_(t_current_task) { t_current_task = id; }
CurrentTaskScope::~CurrentTaskScope() { t_current_task = previous_; }

// The shared inside of a pool. Lock: mutex guards every member below it.
class PoolCore : public std::enable_shared_from_this<PoolCore> {
public:
    explicit PoolCore(Pool::Limits limits) : limits_(limits) {}

    // After close the job is cancelled on the caller's thread, with the mutex released first so
    // that cancel may call back into this pool.
    void submit(PoolJob job) {
        std::unique_lock lock(mutex);
        if (closed_) {
            lock.unlock();
            if (job.cancel) job.cancel();
            return;
        }
        queue_.push_back(std::move(job));
        wakeOrGrowLocked();
    }

    void startCoreThreads() {
        std::lock_guard lock(mutex);
        while (live_ < limits_.core_threads) spawnLocked();
    }

    // With max_active 4 and four live threads, one blocking leaves three active, so a queued job
    // may get a fifth thread if max_threads allows. Unblocking stops nobody; workerLoop retires
    // the surplus.
    void markBlocked(bool blocked) {
        std::lock_guard lock(mutex);
        if (blocked) {
            ++blocked_;
            if (!queue_.empty()) wakeOrGrowLocked();
        } else {
            --blocked_;
        }
    }

    // Jobs already running are left to finish. Queued ones are swapped out under the lock and
    // cancelled outside it; a repeated call finds the queue empty.
    void close() {
        std::deque<PoolJob> cancelled;
        {
            std::lock_guard lock(mutex);
            closed_ = true;
            cancelled.swap(queue_);
            work_changed_.notify_all();
        }
        for (auto& job : cancelled) {
            if (job.cancel) job.cancel();
        }
    }

    // Returns without telling whether the threads ended or the deadline passed.
    void waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        threads_changed_.wait_until(lock, deadline, [&] { return live_ == 0; });
    }

    unsigned live() const {
        std::lock_guard lock(mutex);
        return live_;
    }

    static thread_local PoolCore* current;
    mutable std::mutex mutex;

private:
    // A woken idle thread counts as idle until it takes its job, so a burst of jobs may find fewer
    // idle threads than it needs: grow for the rest rather than leave a job waiting behind
    // long-running ones.
    void wakeOrGrowLocked() {
        // The caller holds mutex. With one idle thread and two queued jobs, one is woken and, as 2
        // > 1, another is started if the limits allow.
        if (idle_ > 0) work_changed_.notify_one();
        if (queue_.size() <= idle_) return;
        const unsigned active = live_ - blocked_;
        if (active < limits_.max_active && live_ < limits_.max_threads) spawnLocked();
    }

    void spawnLocked() {
        // Counted before the thread runs, so that the limit checks and waitUntil already see it.
        ++live_;
        std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
    }

    void workerLoop() {
        current = this;
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue_.empty()) {
                if (closed_) break;
                ++idle_;
                const bool woke = work_changed_.wait_for(lock, limits_.keep_alive, [&] { return closed_ || !queue_.empty(); });
                --idle_;
                // Only a timeout with the queue still empty gets here as not woken; threads up to
                // core_threads go back to waiting.
                if (!woke && live_ > limits_.core_threads) break;
                continue;
            }
            // With both limits at 4 and five unblocked threads, 5 > 4 lets this one leave, its job
            // still queued for the others.
            if (live_ - blocked_ > limits_.max_active && live_ > limits_.core_threads) break;  // a stand-in no longer needed
            PoolJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job.run();
            // Drops what the job captured while the mutex is free; at the end of the loop body its
            // destructors would run under the lock.
            job = PoolJob{};
            lock.lock();
        }
        --live_;
        threads_changed_.notify_all();
        current = nullptr;
    }

    Pool::Limits limits_;
    std::deque<PoolJob> queue_;
    std::condition_variable work_changed_;
    std::condition_variable threads_changed_;
    // Includes idle and blocked threads.
    unsigned live_ = 0;
    unsigned idle_ = 0;
    unsigned blocked_ = 0;
    bool closed_ = false;
};

thread_local PoolCore* PoolCore::current = nullptr;

// Threads start only once make_shared has returned, since shared_from_this does not work inside
// PoolCore's constructor.
Pool::Pool(Limits limits) : core_(std::make_shared<PoolCore>(limits)) { core_->startCoreThreads(); }

// A zero timeout does not wait for running jobs.
Pool::~Pool() { shutdown(std::chrono::milliseconds(0)); }

void Pool::submit(PoolJob job) { core_->submit(std::move(job)); }

void Pool::shutdown(std::chrono::milliseconds timeout) {
    close();
    waitUntil(std::chrono::steady_clock::now() + timeout);
}

void Pool::close() { core_->close(); }

void Pool::waitUntil(std::chrono::steady_clock::time_point deadline) { core_->waitUntil(deadline); }

unsigned Pool::liveThreads() const { return core_->live(); }

BlockedScope::BlockedScope() {
    // Off a pool thread core_ stays empty and the scope does nothing.
    if (PoolCore::current != nullptr) {
        core_ = PoolCore::current->shared_from_this();
        core_->markBlocked(true);
    }
}

BlockedScope::~BlockedScope() {
    if (core_) core_->markBlocked(false);
}

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options), shutdown_signal_(std::make_shared<ShutdownSignal>()) {
    makeCurrentShutdownSignal(shutdown_signal_);
    // hardware_concurrency may return 0 when unknown, so the default is at least two workers.
    worker_count_ = options_.worker_threads != 0 ? options_.worker_threads
                                                 : std::max(2u, std::thread::hardware_concurrency());
    detail::Pool::Limits worker_limits;
    worker_limits.core_threads = worker_count_;
    worker_limits.max_active = worker_count_;
    worker_limits.max_threads = worker_count_ + options_.max_blocking_threads;
    worker_limits.keep_alive = options_.keep_alive;
    workers_ = std::make_unique<detail::Pool>(worker_limits);

    detail::Pool::Limits blocking_limits;
    // Threads start on demand and leave after keep_alive without work.
    blocking_limits.core_threads = 0;
    blocking_limits.max_active = options_.max_blocking_threads;
    blocking_limits.max_threads = options_.max_blocking_threads;
    blocking_limits.keep_alive = options_.keep_alive;
    blocking_ = std::make_unique<detail::Pool>(blocking_limits);
}

Runtime::~Runtime() { shutdown(); }

// Both queues close before either pool is waited for, so that a task cannot hand the blocking
// pool new work while its own pool winds down, and one deadline, set by the first call, bounds
// the whole shutdown: a later call (the destructor's) waits no longer.
void Runtime::shutdown() {
    // Concurrent callers wait here until the deadline is written, so the reads below see it.
    std::call_once(shutdown_started_, [this] {
        shutdown_signal_->raise();
        workers_->close();
        blocking_->close();
        shutdown_deadline_ = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    });
    workers_->waitUntil(shutdown_deadline_);
    blocking_->waitUntil(shutdown_deadline_);
}

TaskId Runtime::currentTaskId() { return detail::t_current_task; }

TaskId Runtime::nextId() {
    // Static, so ids are unique across runtimes in the process.
    static std::atomic<TaskId> next{1};
    return next.fetch_add(1);
}

}  // namespace vrex::framework
