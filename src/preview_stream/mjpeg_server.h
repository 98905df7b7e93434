#pragma once
// The MJPEG server of one live preview stream, on 127.0.0.1 at a port the system picks. The
// stream is served under a path that holds a random key made for each start
// ("/{key}/preview.mjpeg", optionally followed by "?..."); only the page learns it, from the start
// command's answer. Every other request gets a 404 as soon as its first line is in, and is not
// logged (a process that floods the port must not flood the log).
//
// Any local process can connect, so no client may hold the server: one thread serves every
// connection without blocking. A request must be complete within 2 s of the connection (300 ms of
// quiet after some bytes also ends it); the client that streams is written without blocking and
// dropped once it takes nothing for 1 s; at most 128 connections wait for their request (the
// oldest goes first when more come). Clients of the stream's own path are served one at a time,
// a later one waiting for the earlier to end. The stop flag is looked at at least every 50 ms.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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

// A fresh key for a stream's path: 32 hex digits from the system's random source.
Result<std::string> new_stream_key();
// "/{key}/preview.mjpeg".
std::string stream_path(std::string_view key);

// The server thread's body; `path` is the stream's own path (stream_path). Never throws for a
// client's doing; ends once the stop flag is set.
void run_http_server(SocketFd listener, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag, std::string path);

// Opens a connection to the port and closes it at once; errors are of no interest. The server
// looks at its stop flag on its own; this only shortens its wait.
void wake_preview_server(std::uint16_t port);

}  // namespace zanthore::preview_stream
