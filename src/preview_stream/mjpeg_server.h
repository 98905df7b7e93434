#pragma once
// The MJPEG server of one live preview stream: one thread, one client at a time, on 127.0.0.1 at a
// port the system picks. "/preview.mjpeg" (optionally followed by "?...") gets a never-ending
// multipart response of the frame slot's newest JPEG; anything else a 404. The thread owns the
// listening socket; it ends after the stream's stop flag is set, within its bounded waits (50 ms
// accept pause, 300 ms request read, 1 s image wait, 1 s blocked write).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "preview_stream/preview_frame_slot.h"

namespace zanthore::preview_stream {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// An open socket descriptor, closed by the destructor.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct PreviewListener {
  SocketFd socket;
  std::uint16_t port = 0;
};

// A listening TCP socket on 127.0.0.1, port 0, and the port it got; the failure is the system's text.
Result<PreviewListener> open_preview_listener();

// The server thread's body. Never throws for a client's doing; see the header comment for its waits.
void run_http_server(SocketFd listener, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag);

// Writes the fixed response head with the status and content type; the failure is the system's text.
Result<void> write_http_head(int socket, std::string_view status, std::string_view content_type);

// Opens a connection to the port and closes it at once, so that a server waiting for a client
// looks at its stop flag; errors are of no interest.
void wake_preview_server(std::uint16_t port);

}  // namespace zanthore::preview_stream
