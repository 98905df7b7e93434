#pragma once
// A thread whose body may throw: the exception is caught at the top of the thread, so it cannot end
// the process, and join() reports that the body did not finish normally. The preview stream's
// capture worker and MJPEG server run on these; the stopper joins them and logs a failed body.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/result.h"

namespace zanthore::preview_stream {

class GuardedThread {
 public:
  // Starts the body on a new thread; a thread that cannot be created fails with the system's text.
  static Result<GuardedThread> start(std::function<void()> body);

  GuardedThread(GuardedThread&&) noexcept = default;
  GuardedThread& operator=(GuardedThread&&) = delete;
  // A thread never joined is joined here, so it never outlives its handle.
  ~GuardedThread();

  // Waits for the body to end; true when it ended by an exception. Later calls return false.
  bool join();

 private:
  GuardedThread() = default;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

}  // namespace zanthore::preview_stream
