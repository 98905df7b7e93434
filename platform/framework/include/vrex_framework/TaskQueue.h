// The UI thread's work list of a host: any thread posts tasks or asks the loop to end; run()
// executes the tasks in the order posted, one at a time and outside the lock, on the thread that
// calls it, until the end is asked for.
//
// Threads: post and exit from any thread; run on the UI thread alone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vrex::framework {

class TaskQueue {
public:
    // What the loop does with the tasks still queued when the end is asked for.
    enum class AtExit {
        Drop,    // leave at once, as a closed window does
        Finish,  // run them first, tasks they post included
    };

    explicit TaskQueue(AtExit at_exit) : at_exit_(at_exit) {}

    void post(std::function<void()> task);
    // The first code asked for is the one run() returns.
    void exit(int code);
    // Returns the exit code. What is left queued when it returns, or posted later, is dropped.
    int run();

private:
    const AtExit at_exit_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
};

}  // namespace vrex::framework
