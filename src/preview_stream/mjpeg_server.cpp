#include "preview_stream/mjpeg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/text_util.h"

namespace zanthore::preview_stream {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "PreviewStream: ";
constexpr std::string_view kStreamFile = "/preview.mjpeg";
constexpr std::string_view kStreamStatus = "200 OK";
constexpr std::string_view kStreamType = "multipart/x-mixed-replace; boundary=frame";
constexpr std::string_view kNotFoundStatus = "404 Not Found";
constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "not found";
constexpr std::string_view kPartEnd = "\r\n";

// How often the thread looks at the stop flag and the requests' deadlines at the latest.
constexpr auto kTick = 50ms;
// How soon a streaming client that has everything so far gets a newer image.
constexpr auto kStreamTick = 10ms;
constexpr auto kAcceptErrorPause = 200ms;
// A whole request: a client that trickles or stays silent is answered (or closed) by then.
constexpr auto kRequestDeadline = 2s;
// Some request bytes and then nothing for this long: the request is taken as it stands.
constexpr auto kRequestQuiet = 300ms;
// A streaming client that takes nothing for this long while a part waits is dropped.
constexpr auto kClientWriteTimeout = 1s;
// While the camera has nothing newer, the last image goes out again this often.
constexpr auto kRepeatAfter = 1s;
constexpr std::size_t kReadChunkBytes = 1024;
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::size_t kMaxPendingClients = 128;
constexpr std::size_t kMaxWaitingClients = 8;
constexpr std::size_t kAcceptsPerRound = 64;
constexpr std::size_t kKeyBytes = 16;

std::string os_error(int error_number) { return param_text(std::error_code(error_number, std::system_category())); }

std::string address_text(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(address.sin_port));
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error(errno));
  return {};
}

std::string http_head(std::string_view status, std::string_view content_type) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nCache-Control: no-store, no-cache, must-revalidate, "
      "max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\n",
      status, content_type);
}

// The first line of a request: up to the first LF, without a CR right before it; none while no
// LF has arrived, unless the request is complete.
std::optional<std::string_view> first_line(std::string_view request, bool complete) {
  const std::size_t end = request.find('\n');
  if (end == std::string_view::npos) return complete ? std::optional(request) : std::nullopt;
  std::string_view line = request.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether the line's second white-space separated token is the stream's path, alone or followed
// by "?" and anything (byte for byte).
bool names_stream(std::string_view line, std::string_view path) {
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
  if (target == path) return true;
  return target.size() > path.size() && target.substr(0, path.size()) == path && target[path.size()] == '?';
}

// Whatever of the bytes the socket takes now; the count sent, or the system's text.
Result<std::size_t> send_some(int fd, const iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(os_error(errno));
  }
}

// A connection whose request is still being read.
struct Pending {
  SocketFd socket;
  std::string peer;
  std::string request;
  Clock::time_point accepted;
  Clock::time_point last_byte;
  bool peer_done = false;  // the peer ended its side
};

// A client of the stream's path waiting for the one before it to end.
struct Waiting {
  SocketFd socket;
  std::string peer;
};

// The client that streams, with the rest of what it has not taken yet: the response head or a
// part (its head, the image and the part's end).
struct Streamer {
  SocketFd socket;
  std::string peer;
  std::string head;
  PreviewFrameSlot::Jpeg image;
  std::string_view tail;
  std::size_t offset = 0;
  std::uint64_t sent_generation = 0;
  Clock::time_point last_progress;
  Clock::time_point last_sent;

  std::size_t size() const { return head.size() + image.size() + tail.size(); }
  bool idle() const { return offset >= size(); }
};

enum class RequestState { Reading, Stream, NotFound, Dropped };

class Server {
 public:
  Server(SocketFd listener, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag, std::string path)
      : listener_(std::move(listener)), slot_(std::move(slot)), stop_(std::move(stop_flag)), path_(std::move(path)) {}

  void run() {
    while (!stop_->load()) {
      std::vector<pollfd> watched;
      watched.push_back({listener_.get(), POLLIN, 0});
      for (const Pending& client : pending_) watched.push_back({client.socket.get(), POLLIN, 0});
      if (streamer_) {
        watched.push_back({streamer_->socket.get(), static_cast<short>(streamer_->idle() ? 0 : POLLOUT), 0});
      }
      const auto wait = streamer_ && streamer_->idle() ? kStreamTick : kTick;
      const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) {
        log_line(LogLevel::Warn, fmt::format("{}accept failed. error='{}'.", kLog, os_error(errno)));
        pause(kAcceptErrorPause);
        continue;
      }
      if (stop_->load()) break;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (watched[1 + i].revents != 0) read_available(pending_[i]);
      }
      // A reset connection reports itself at once and for good: it ends here, not in a spin.
      if (streamer_ && (watched.back().revents & (POLLERR | POLLHUP)) != 0) {
        end_streamer("the connection was closed by the client");
      }
      judge_requests();
      serve_streamer();
      if (watched[0].revents != 0) accept_new();
    }
    if (streamer_) ::shutdown(streamer_->socket.get(), SHUT_RDWR);
    log_line(LogLevel::Info, fmt::format("{}http server stopped.", kLog));
  }

 private:
  void pause(std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    while (!stop_->load() && Clock::now() < until) ::poll(nullptr, 0, static_cast<int>(kTick.count()));
  }

  void accept_new() {
    for (std::size_t round = 0; round < kAcceptsPerRound; ++round) {
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      SocketFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        log_line(LogLevel::Warn, fmt::format("{}accept failed. error='{}'.", kLog, os_error(error)));
        pause(kAcceptErrorPause);
        return;
      }
      const std::string address = address_text(peer);
      // A flood of connections pushes out the one that has waited longest, never a new client.
      if (pending_.size() >= kMaxPendingClients) pending_.pop_front();
      const auto now = Clock::now();
      pending_.push_back(Pending{std::move(client), address, {}, now, now, false});
    }
  }

  void read_available(Pending& client) {
    char chunk[kReadChunkBytes];
    while (!client.peer_done && client.request.size() < kMaxRequestBytes) {
      const std::size_t room = std::min(sizeof chunk, kMaxRequestBytes - client.request.size());
      const ssize_t got = ::recv(client.socket.get(), chunk, room, 0);
      if (got == 0) {
        client.peer_done = true;
      } else if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) client.socket = SocketFd();
        return;
      } else {
        client.request.append(chunk, static_cast<std::size_t>(got));
        client.last_byte = Clock::now();
      }
    }
  }

  RequestState judge(Pending& client, Clock::time_point now) {
    if (client.socket.get() < 0) return RequestState::Dropped;
    const std::string_view request = client.request;
    const bool complete = client.peer_done || request.size() >= kMaxRequestBytes ||
                          request.find("\r\n\r\n") != std::string_view::npos ||
                          (!request.empty() && now - client.last_byte >= kRequestQuiet) ||
                          now - client.accepted >= kRequestDeadline;
    const auto line = first_line(request, complete);
    // Another path is refused as soon as the first line is in; the stream's own client is
    // served once its request is complete.
    if (!line || (!complete && names_stream(*line, path_) && is_valid_utf8(*line))) return RequestState::Reading;
    const std::string_view judged = complete ? request : *line;
    if (!is_valid_utf8(judged)) return RequestState::Dropped;
    return names_stream(*line, path_) ? RequestState::Stream : RequestState::NotFound;
  }

  void judge_requests() {
    const auto now = Clock::now();
    std::deque<Pending> still_reading;
    for (Pending& client : pending_) {
      switch (judge(client, now)) {
        case RequestState::Reading:
          still_reading.push_back(std::move(client));
          break;
        case RequestState::Stream:
          take_stream_client(std::move(client.socket), std::move(client.peer));
          break;
        case RequestState::NotFound:
          answer_not_found(client.socket.get());
          break;
        case RequestState::Dropped:
          break;
      }
    }
    pending_ = std::move(still_reading);
  }

  // A small answer in one go; a client that cannot take it at once loses it.
  static void answer_not_found(int fd) {
    const std::string head = http_head(kNotFoundStatus, kNotFoundType);
    const iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(kNotFoundBody.data()), kNotFoundBody.size()}};
    (void)send_some(fd, parts, 2);
  }

  // Only clients of the stream's own path are logged: a local process that floods the port with
  // connections must not flood the log as well.
  void take_stream_client(SocketFd socket, std::string peer) {
    log_line(LogLevel::Info, fmt::format("{}client connected. addr='{}'.", kLog, peer));
    if (!streamer_) {
      start_streaming(std::move(socket), std::move(peer));
      return;
    }
    if (waiting_.size() >= kMaxWaitingClients) waiting_.pop_front();
    waiting_.push_back(Waiting{std::move(socket), std::move(peer)});
  }

  void start_streaming(SocketFd socket, std::string peer) {
    const auto now = Clock::now();
    streamer_.emplace();
    streamer_->socket = std::move(socket);
    streamer_->peer = std::move(peer);
    streamer_->head = http_head(kStreamStatus, kStreamType);
    streamer_->last_progress = now;
    streamer_->last_sent = now;
  }

  void end_streamer(const std::string& error) {
    log_line(LogLevel::Warn, fmt::format("{}client disconnected. error='{}'.", kLog, error));
    streamer_.reset();
    if (waiting_.empty()) return;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    start_streaming(std::move(next.socket), std::move(next.peer));
  }

  // Queues the newest image when the client has taken everything before it; the last one again
  // once a second while the camera has nothing newer.
  void queue_image(Streamer& client) {
    auto numbered = wait_for_newer_frame(*slot_, client.sent_generation, 0ms);
    if (!numbered) {
      if (client.sent_generation == 0 || Clock::now() - client.last_sent < kRepeatAfter) return;
      numbered = wait_for_newer_frame(*slot_, 0, 0ms);
      if (!numbered) return;
    }
    client.sent_generation = numbered->generation;
    client.last_sent = Clock::now();
    client.last_progress = client.last_sent;
    client.image = std::move(numbered->jpeg);
    client.head = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", client.image.size());
    client.tail = kPartEnd;
    client.offset = 0;
  }

  void serve_streamer() {
    if (!streamer_) return;
    Streamer& client = *streamer_;
    if (client.idle()) queue_image(client);
    if (client.idle()) return;
    iovec parts[3];
    int count = 0;
    std::size_t skip = client.offset;
    for (const std::string_view piece :
         {std::string_view(client.head),
          std::string_view(reinterpret_cast<const char*>(client.image.data()), client.image.size()), client.tail}) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      parts[count++] = {const_cast<char*>(piece.data() + skip), piece.size() - skip};
      skip = 0;
    }
    auto sent = send_some(client.socket.get(), parts, count);
    if (!sent) return end_streamer(sent.error());
    const auto now = Clock::now();
    if (*sent > 0) {
      client.offset += *sent;
      client.last_progress = now;
    } else if (now - client.last_progress >= kClientWriteTimeout) {
      return end_streamer(fmt::format("the client took nothing for {} ms",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kClientWriteTimeout).count()));
    }
    if (client.idle()) {
      client.head.clear();
      client.image.clear();
      client.tail = {};
      client.offset = 0;
    }
  }

  SocketFd listener_;
  std::shared_ptr<PreviewFrameSlot> slot_;
  StopFlag stop_;
  std::string path_;
  std::deque<Pending> pending_;
  std::deque<Waiting> waiting_;
  std::optional<Streamer> streamer_;
};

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

Result<std::string> new_stream_key() {
  unsigned char bytes[kKeyBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    have += static_cast<std::size_t>(got);
  }
  std::string key;
  for (const unsigned char byte : bytes) key += fmt::format("{:02x}", byte);
  return key;
}

std::string stream_path(std::string_view key) { return fmt::format("/{}{}", key, kStreamFile); }

void run_http_server(SocketFd listener, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag, std::string path) {
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  const std::string local_text = ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &local_length) == 0
                                     ? address_text(local)
                                     : "unknown";
  log_line(LogLevel::Info, fmt::format("{}http server started. address='{}'.", kLog, local_text));
  if (auto nonblocking = set_nonblocking(listener.get()); !nonblocking) {
    log_line(LogLevel::Error,
             fmt::format("{}failed to set listener nonblocking. error='{}'.", kLog, nonblocking.error()));
    return;
  }
  Server(std::move(listener), std::move(slot), std::move(stop_flag), std::move(path)).run();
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
