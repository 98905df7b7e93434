#include "vrex_framework/TaskQueue.h"

namespace vrex::framework {

void TaskQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
}

void TaskQueue::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
}

int TaskQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
        if (exit_code_ && (at_exit_ == AtExit::Drop || tasks_.empty())) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures are released outside the lock too
        lock.lock();
    }
    // Dropped tasks release their captures outside the lock as well.
    std::deque<std::function<void()>> dropped;
    dropped.swap(tasks_);
    const int code = *exit_code_;
    lock.unlock();
    return code;
}

}  // namespace vrex::framework
