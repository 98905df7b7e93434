// A call that may wait on a FIFO, bounded: when it has not returned within its time, a writer that
// comes and goes ends the wait of a reader, and a reader that drains the FIFO lets a writer go, so
// a test that meets the fault still ends and can say so.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace vrex::testing {

template <typename T>
struct FifoBoundedResult {
    bool returned_in_time = false;
    T value{};
};

// Runs `call` on a thread of its own and returns its result; returned_in_time is false when the
// FIFO at `fifo` had to be released for it to return.
template <typename T>
FifoBoundedResult<T> callReleasingFifo(const std::filesystem::path& fifo, std::function<T()> call,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::promise<T> done;
    auto answer = done.get_future();
    std::thread caller([&] { done.set_value(call()); });
    const bool in_time = answer.wait_for(timeout) == std::future_status::ready;
    if (!in_time) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        char sink[65536];
        while (reader >= 0 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (::read(reader, sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader >= 0) ::close(reader);
    }
    caller.join();
    return {in_time, answer.get()};
}

}  // namespace vrex::testing
