/*
 * Catches whatever the body throws inside the new thread and keeps it as a flag that is read after
 * the join.
 */
#include "preview_stream/guarded_thread.h"

#include <system_error>

#include "common/error_code.h"

namespace zanthore::preview_stream {

Result<GuardedThread> GuardedThread::start(std::function<void()> body) {
  GuardedThread thread;
  // The thread gets its own pointer to the flag, since the handle may be moved while the body
  // runs.
  thread.failed_ = std::make_shared<std::atomic<bool>>(false);
  try {
    thread.thread_ = std::thread([body = std::move(body), failed = thread.failed_] {
      try {
        body();
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& error) {
    return fail(param_text(error.code()));
  }
  return thread;
}

GuardedThread::~GuardedThread() { join(); }

bool GuardedThread::join() {
  // Also protects a moved-from handle, whose failed_ is null.
  if (!thread_.joinable()) return false;
  thread_.join();
  return failed_->load();
}

}  // namespace zanthore::preview_stream
