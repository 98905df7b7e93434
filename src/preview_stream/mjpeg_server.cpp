#include "preview_stream/mjpeg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_log.h"
#include "common/error_code.h"
#include "common/text_util.h"

namespace zanthore::preview_stream {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "PreviewStream: ";
constexpr std::string_view kStreamPath = "/preview.mjpeg";
constexpr std::string_view kStreamStatus = "200 OK";
constexpr std::string_view kStreamType = "multipart/x-mixed-replace; boundary=frame";
constexpr std::string_view kNotFoundStatus = "404 Not Found";
constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "not found";
constexpr std::string_view kPartEnd = "\r\n";

constexpr auto kAcceptPollInterval = 50ms;
constexpr auto kAcceptErrorPause = 200ms;
constexpr auto kClientReadTimeout = 300ms;
constexpr auto kClientWriteTimeout = 1s;
using Clock = std::chrono::steady_clock;
// The stop flag is looked at between slices of the wait for a newer image.
constexpr auto kImageSlice = std::chrono::milliseconds(100);
constexpr auto kRepeatAfter = 1s;
constexpr std::size_t kReadChunkBytes = 1024;
constexpr std::size_t kMaxRequestBytes = 8192;

std::string os_error(int error_number) { return param_text(std::error_code(error_number, std::system_category())); }

std::string address_text(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(address.sin_port));
}

void log_at(std::string_view level, std::string message) { log_line(level, kBackendSource, std::move(message)); }

Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error(errno));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) < 0) return fail(os_error(errno));
  return {};
}

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(os_error(errno));
  return {};
}

// Every byte, in as many sends as the socket takes; MSG_NOSIGNAL so that a client gone away is an
// error here and not a SIGPIPE for the process. With a stop flag, a set flag ends the writing early
// (without error), so a client that takes a large image a trickle at a time cannot hold a stop.
Result<void> send_all(int fd, const void* data, std::size_t size, const std::atomic<bool>* stop_flag = nullptr) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (stop_flag != nullptr && stop_flag->load()) return {};
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return {};
}

Result<void> send_all(int fd, std::string_view text) { return send_all(fd, text.data(), text.size()); }

enum class RequestEnd { Complete, Stopped };

// Reads the request until its blank line, the peer's end, 8192 bytes, or a 300 ms pause after the
// first bytes. While nothing has arrived the read is retried, but the stop flag is looked at on
// every time-out, so a silent client cannot hold a stop.
Result<RequestEnd> read_request(int fd, std::string& request, const std::atomic<bool>& stop_flag) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return RequestEnd::Complete;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!request.empty()) return RequestEnd::Complete;
        if (stop_flag.load()) return RequestEnd::Stopped;
        continue;
      }
      return fail(os_error(errno));
    }
    request.append(chunk, static_cast<std::size_t>(got));
    if (request.size() >= 4 && request.find("\r\n\r\n") != std::string::npos) return RequestEnd::Complete;
    if (request.size() >= kMaxRequestBytes) return RequestEnd::Complete;
  }
}

// The byte offset of the first invalid UTF-8 sequence, for the error text.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto character = decode_utf8_at(text, pos);
    if (!character) return pos;
    pos += character->length;
  }
  return pos;
}

bool is_stream_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() != request.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::string_view tokens[2];
  std::size_t found = 0;
  std::size_t pos = 0;
  while (found < 2 && pos < line.size()) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    if (pos > start) tokens[found++] = line.substr(start, pos - start);
  }
  if (found < 2) return false;
  const std::string_view target = tokens[1];
  if (target == kStreamPath) return true;
  return target.size() > kStreamPath.size() && target.substr(0, kStreamPath.size()) == kStreamPath &&
         target[kStreamPath.size()] == '?';
}

Result<void> serve_stream(int fd, PreviewFrameSlot& slot, const std::atomic<bool>& stop_flag) {
  if (auto head = write_http_head(fd, kStreamStatus, kStreamType); !head) return head;
  std::uint64_t sent_generation = 0;
  auto last_sent = Clock::now();
  for (;;) {
    if (stop_flag.load()) {
      ::shutdown(fd, SHUT_RDWR);
      return {};
    }
    // Each image goes out once; while the camera has nothing newer the last one is repeated once
    // a second. Sending the same image again as fast as the socket takes it flooded the client
    // (a browser spent its time decoding copies and stopped drawing the page) and burnt a core.
    auto numbered = wait_for_newer_frame(slot, sent_generation, kImageSlice);
    if (!numbered) {
      if (sent_generation == 0 || Clock::now() - last_sent < kRepeatAfter) continue;
      numbered = wait_for_newer_frame(slot, 0, std::chrono::milliseconds(0));
      if (!numbered) continue;
    }
    sent_generation = numbered->generation;
    last_sent = Clock::now();
    const PreviewFrameSlot::Jpeg* image = &numbered->jpeg;
    fmt::basic_memory_buffer<char, 96> part_head;
    fmt::format_to(std::back_inserter(part_head), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n",
                   image->size());
    if (auto sent = send_all(fd, part_head.data(), part_head.size(), &stop_flag); !sent) return sent;
    if (auto sent = send_all(fd, image->data(), image->size(), &stop_flag); !sent) return sent;
    if (auto sent = send_all(fd, kPartEnd.data(), kPartEnd.size(), &stop_flag); !sent) return sent;
  }
}

Result<void> serve_client(int fd, PreviewFrameSlot& slot, const std::atomic<bool>& stop_flag) {
  if (auto blocking = set_blocking(fd, true); !blocking) return blocking;
  if (auto timeout = set_timeout(fd, SO_RCVTIMEO, kClientReadTimeout); !timeout) return timeout;
  if (auto timeout = set_timeout(fd, SO_SNDTIMEO, kClientWriteTimeout); !timeout) return timeout;

  std::string request;
  auto read = read_request(fd, request, stop_flag);
  if (!read) return fail(std::move(read).error());
  if (*read == RequestEnd::Stopped) return {};
  if (!is_valid_utf8(request)) {
    return fail(fmt::format("invalid utf-8 sequence in the request at byte {}", first_invalid_utf8(request)));
  }
  if (is_stream_target(request)) return serve_stream(fd, slot, stop_flag);
  if (auto head = write_http_head(fd, kNotFoundStatus, kNotFoundType); !head) return head;
  return send_all(fd, kNotFoundBody);
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

int SocketFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<PreviewListener> open_preview_listener() {
  SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(os_error(errno));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return fail(os_error(errno));
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(os_error(errno));
  return PreviewListener{std::move(socket), ntohs(address.sin_port)};
}

Result<void> write_http_head(int socket, std::string_view status, std::string_view content_type) {
  fmt::basic_memory_buffer<char, 256> head;
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {}\r\nContent-Type: {}\r\nCache-Control: no-store, no-cache, must-revalidate, "
                 "max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\n",
                 status, content_type);
  return send_all(socket, head.data(), head.size());
}

void run_http_server(SocketFd listener, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag) {
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  const std::string local_text = ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &local_length) == 0
                                     ? address_text(local)
                                     : "unknown";
  log_at("info", fmt::format("{}http server started. address='{}'.", kLog, local_text));
  if (auto nonblocking = set_blocking(listener.get(), false); !nonblocking) {
    log_at("error", fmt::format("{}failed to set listener nonblocking. error='{}'.", kLog, nonblocking.error()));
    return;
  }
  while (!stop_flag->load()) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    SocketFd client(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (client.get() < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(kAcceptPollInterval);
      } else {
        log_at("warn", fmt::format("{}accept failed. error='{}'.", kLog, os_error(error)));
        std::this_thread::sleep_for(kAcceptErrorPause);
      }
      continue;
    }
    log_at("info", fmt::format("{}client connected. addr='{}'.", kLog, address_text(peer)));
    if (auto served = serve_client(client.get(), *slot, *stop_flag); !served) {
      log_at("warn", fmt::format("{}client disconnected. error='{}'.", kLog, served.error()));
    }
  }
  log_at("info", fmt::format("{}http server stopped.", kLog));
}

void wake_preview_server(std::uint16_t port) {
  SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  (void)::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace zanthore::preview_stream
