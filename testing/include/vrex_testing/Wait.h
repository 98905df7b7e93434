// A bounded wait for a condition another thread brings about: tests never spin without a limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace vrex::testing {

// True as soon as the predicate holds; false when it still does not after `timeout`.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Ends the test program with a message saying what did not happen: for a wait that cannot be
// abandoned, such as a future of std::async, whose destructor would wait on for good.
[[noreturn]] inline void abortWaiting(const std::string& what, std::chrono::milliseconds timeout) {
    std::fprintf(stderr, "FAILED: %s did not happen within %lld ms\n", what.c_str(),
                 static_cast<long long>(timeout.count()));
    std::fflush(stderr);
    std::abort();
}

// The value of `future` once it is ready; ends the program naming `what` when it is not within
// `timeout`.
template <typename T>
T getWithin(std::future<T>& future, std::chrono::milliseconds timeout, const std::string& what) {
    if (future.wait_for(timeout) != std::future_status::ready) abortWaiting(what, timeout);
    return future.get();
}

}  // namespace vrex::testing
