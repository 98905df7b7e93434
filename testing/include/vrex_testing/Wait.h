// A bounded wait for a condition another thread brings about: tests never spin without a limit.
#pragma once

#include <chrono>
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

}  // namespace vrex::testing
