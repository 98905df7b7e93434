#include "vrex_framework/ShutdownSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace vrex::framework {

namespace {

// Leaked on purpose: threads left running at exit may still ask for it.
std::mutex& g_current_mutex = *new std::mutex;
std::shared_ptr<const ShutdownSignal>& g_current = *new std::shared_ptr<const ShutdownSignal>(std::make_shared<ShutdownSignal>());

}  // namespace

ShutdownSignal::ShutdownSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ShutdownSignal::~ShutdownSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void ShutdownSignal::raise() {
    if (raised_.exchange(true)) return;
    // Never read back, so the descriptor stays readable.
    const std::uint64_t one = 1;
    if (fd_ >= 0) {
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
}

std::shared_ptr<const ShutdownSignal> currentShutdownSignal() {
    std::lock_guard lock(g_current_mutex);
    return g_current;
}

void makeCurrentShutdownSignal(std::shared_ptr<const ShutdownSignal> signal) {
    std::lock_guard lock(g_current_mutex);
    g_current = std::move(signal);
}

}  // namespace vrex::framework
