// The end of the application as the blocking calls of the framework and the program see it. The
// run time raises its signal when it shuts down: the HTTP requests and TLS waits still
// outstanding then end at once, beside their own deadlines, so that a stalled peer cannot hold a
// closing program. The signal of the run time built last in the process is the current one;
// before any run time exists, the current signal is one that is never raised.
//
// Threads: any thread may raise a signal, read it or wait on its descriptor.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vrex::framework {

class ShutdownSignal {
public:
    ShutdownSignal();
    ~ShutdownSignal();
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(); }
    // Readable from the moment the signal is raised, for good: a wait polls it beside its socket.
    // -1 when the system gave no descriptor; raised() still tells.
    int fd() const { return fd_; }

private:
    std::atomic<bool> raised_{false};
    int fd_ = -1;
};

// What a wait that the signal ended reports.
inline constexpr std::string_view kShutdownText = "the program is shutting down";

// The signal that waits starting now watch.
std::shared_ptr<const ShutdownSignal> currentShutdownSignal();
// Makes signal the current one (the run time does, when it is built).
void makeCurrentShutdownSignal(std::shared_ptr<const ShutdownSignal> signal);

}  // namespace vrex::framework
