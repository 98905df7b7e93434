// The async run time of the application: task workers for the asynchronous commands, an elastic
// blocking pool for the camera and file work they hand off, and a way for plain threads to wait
// for a task. A task that ends by an exception, or that never ran because the run time shut down,
// yields the run time's fixed texts ("task {id} panicked with message {quoted}", "task {id}
// panicked", "task {id} was cancelled").
//
// Threads: any thread may spawn or join. Joining from a task worker marks that worker blocked,
// so the pool starts a stand-in worker and other tasks keep running while it waits.
#pragma once

#include "vrex_framework/ShutdownSignal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vrex::framework {

using TaskId = std::uint64_t;

// A text in double quotes with quotes, backslashes and control characters escaped, the way the
// run time and the argument decoder show texts inside their messages.
std::string quotedForMessage(const std::string& text);

std::string taskPanickedText(TaskId id, const std::string& message);
std::string taskPanickedText(TaskId id);
std::string taskCancelledText(TaskId id);

// The outcome of a task: its value, or the run time's failure text.
template <typename T>
class TaskResult {
public:
    static TaskResult success(T value) {
        TaskResult result;
        result.value_.emplace(std::move(value));
        return result;
    }
    static TaskResult failure(std::string text) {
        TaskResult result;
        result.failure_ = std::move(text);
        return result;
    }

    bool ok() const { return value_.has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    const std::string& failure() const { return failure_; }

private:
    std::optional<T> value_;
    std::string failure_;
};

namespace detail {

class PoolCore;

struct PoolJob {
    TaskId id = 0;
    std::function<void()> run;
    std::function<void()> cancel;
};

// A pool of threads that grows up to its limits as jobs arrive and shrinks back to its core size
// when threads stay idle. Shared with its threads, so threads left running after a timed-out
// shutdown never outlive it.
class Pool {
public:
    struct Limits {
        unsigned core_threads = 0;
        unsigned max_active = 1;  // threads running jobs and not blocked in a join
        unsigned max_threads = 1;
        std::chrono::milliseconds keep_alive{10000};
    };

    explicit Pool(Limits limits);
    ~Pool();

    void submit(PoolJob job);
    // Closes the queue, cancels jobs not yet started and waits up to the timeout for the threads.
    void shutdown(std::chrono::milliseconds timeout);
    // The two halves of shutdown: close the queue and cancel what has not started; wait for the
    // threads until the deadline.
    void close();
    void waitUntil(std::chrono::steady_clock::time_point deadline);
    unsigned liveThreads() const;

private:
    std::shared_ptr<PoolCore> core_;
};

// Brackets a wait on the calling thread: a pool worker counts as blocked for its duration.
class BlockedScope {
public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    std::shared_ptr<PoolCore> core_;
};

std::string describeException(TaskId id, std::exception_ptr error);

// Marks the calling thread as running the task id for the scope's duration.
class CurrentTaskScope {
public:
    explicit CurrentTaskScope(TaskId id);
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    TaskId previous_;
};

template <typename T>
struct JoinState {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<TaskResult<T>> result;

    void finish(TaskResult<T> outcome) {
        std::lock_guard lock(mutex);
        if (!result) result.emplace(std::move(outcome));
        done_changed.notify_all();
    }
};

template <typename F>
using TaskValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

}  // namespace detail

// Waits for one task. Copies share the task; any of them may join, from any thread.
template <typename T>
class JoinHandle {
public:
    JoinHandle(TaskId id, std::shared_ptr<detail::JoinState<T>> state) : id_(id), state_(std::move(state)) {}

    TaskId id() const { return id_; }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    TaskResult<T> join() const {
        detail::BlockedScope blocked;
        std::unique_lock lock(state_->mutex);
        state_->done_changed.wait(lock, [&] { return state_->result.has_value(); });
        return *state_->result;
    }

private:
    TaskId id_;
    std::shared_ptr<detail::JoinState<T>> state_;
};

class Runtime {
public:
    struct Options {
        unsigned worker_threads = 0;  // 0: one per processor, at least 2
        unsigned max_blocking_threads = 512;
        std::chrono::milliseconds keep_alive{10000};
        std::chrono::milliseconds shutdown_timeout{5000};
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs f as a task on the worker threads.
    template <typename F>
    JoinHandle<detail::TaskValue<F>> spawn(F&& f) {
        return start(*workers_, std::forward<F>(f));
    }

    // Runs f on the blocking pool, which starts a thread when none is idle.
    template <typename F>
    JoinHandle<detail::TaskValue<F>> spawnBlocking(F&& f) {
        return start(*blocking_, std::forward<F>(f));
    }

    // For plain threads: runs f as a task and waits for its outcome.
    template <typename F>
    TaskResult<detail::TaskValue<F>> blockOn(F&& f) {
        return spawn(std::forward<F>(f)).join();
    }

    // Raises the run time's shutdown signal (ShutdownSignal.h), so that the HTTP and TLS waits of
    // the tasks still running end, and closes both pools: tasks not started yet are cancelled,
    // running ones get one shared deadline, the shutdown timeout from the first call, to end and
    // are left running after it. Called by the destructor.
    void shutdown();

    unsigned workerThreads() const { return worker_count_; }
    // The task the calling thread runs; 0 outside tasks.
    static TaskId currentTaskId();
    // The run time's text for an exception that ended the task id.
    static std::string failureText(TaskId id, std::exception_ptr error) { return detail::describeException(id, error); }
    unsigned blockingThreads() const { return blocking_->liveThreads(); }

private:
    template <typename F>
    JoinHandle<detail::TaskValue<F>> start(detail::Pool& pool, F&& f) {
        using T = detail::TaskValue<F>;
        const TaskId id = nextId();
        auto state = std::make_shared<detail::JoinState<T>>();
        detail::PoolJob job;
        job.id = id;
        // The task's captures go on the pool's thread before the task is told ended, so that what
        // they hold (a camera's lease, say) is given back by the time the joiner hears of the end,
        // not whenever the pool's thread gets round to dropping the job. (The result stays in the
        // shared state, which the pool's thread may hold a moment longer than the joiner.)
        job.run = [id, state, fn = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
            detail::CurrentTaskScope current(id);
            std::optional<TaskResult<T>> result;
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                    (*fn)();
                    result.emplace(TaskResult<T>::success(std::monostate{}));
                } else {
                    result.emplace(TaskResult<T>::success((*fn)()));
                }
            } catch (...) {
                result.emplace(TaskResult<T>::failure(detail::describeException(id, std::current_exception())));
            }
            fn.reset();
            state->finish(std::move(*result));
        };
        job.cancel = [id, state] { state->finish(TaskResult<T>::failure(taskCancelledText(id))); };
        pool.submit(std::move(job));
        return JoinHandle<T>(id, std::move(state));
    }

    static TaskId nextId();

    Options options_;
    unsigned worker_count_;
    std::unique_ptr<detail::Pool> workers_;
    std::unique_ptr<detail::Pool> blocking_;
    std::shared_ptr<ShutdownSignal> shutdown_signal_;
    std::once_flag shutdown_started_;
    std::chrono::steady_clock::time_point shutdown_deadline_;
};

}  // namespace vrex::framework
