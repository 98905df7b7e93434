#pragma once
// A cloud service at its worst, on loopback: every request gets the same status and a body made
// on the fly (never held whole), so an answer can be as large as a test likes. It counts the bytes
// the client took before it hung up, which shows whether the client read on or stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vrex_testing/LoopbackListener.h"

namespace zanthore::upload {

class HostileServer {
 public:
  // The body's byte at each offset.
  using ByteAt = std::function<char(std::uint64_t offset)>;

  HostileServer(int status, std::uint64_t body_bytes, ByteAt byte_at)
      : status_(status), body_bytes_(body_bytes), byte_at_(std::move(byte_at)) {
    listener_ = vrex::testing::listenOnLoopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }

  // `bytes` of `fill`, as an error page would be.
  static HostileServer filler(int status, std::uint64_t bytes, char fill = 'x') {
    return {status, bytes, [fill](std::uint64_t) { return fill; }};
  }
  // A JSON array of zeros, "[0,0,...,0]", `bytes` long (an odd number): of the answers of its size
  // the one whose reading as JSON costs the most memory.
  static HostileServer flat_array(int status, std::uint64_t bytes) {
    return {status, bytes, [bytes](std::uint64_t at) {
              if (at == 0) return '[';
              if (at + 1 == bytes) return ']';
              return at % 2 == 1 ? '0' : ',';
            }};
  }
  // An answer `bytes` long (at least 40) whose code is 200 and whose "data" is a flat array of
  // zeros filling the rest: {"code":200,"msg":"ok","data":[0,0,...,0]}, with a leading blank
  // where the array's length needs it.
  static HostileServer code_with_data(int status, std::uint64_t bytes) {
    static constexpr std::string_view kHead = R"({"code":200,"msg":"ok","data":[)";
    const std::uint64_t pad = (bytes - kHead.size() - 2) % 2 == 0 ? 1 : 0;  // the zeros and commas: odd
    return {status, bytes, [bytes, pad](std::uint64_t at) {
              if (at < pad) return ' ';
              if (at - pad < kHead.size()) return kHead[at - pad];
              if (at + 2 == bytes) return ']';
              if (at + 1 == bytes) return '}';
              return (at - pad - kHead.size()) % 2 == 0 ? '0' : ',';
            }};
  }
  // Well-formed JSON nested `depth` arrays deep: "[[[...]]]".
  static HostileServer nested(int status, std::uint64_t depth) {
    return {status, 2 * depth, [depth](std::uint64_t at) { return at < depth ? '[' : ']'; }};
  }

  HostileServer(HostileServer&& other) = delete;
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes of the answers (head and body) that the clients took.
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval limit{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (read_request(client)) answer(client);
      ::close(client);
    }
  }

  // The head and as much body as it announces.
  static bool read_request(int client) {
    std::string head;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      head.append(chunk, static_cast<std::size_t>(got));
      end = head.find("\r\n\r\n");
    }
    std::uint64_t announced = 0;
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      announced = std::stoull(lower.substr(at + 15));
    }
    std::uint64_t have = head.size() - end - 4;
    while (have < announced) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      have += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  void answer(int client) {
    const std::string head = "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(body_bytes_) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(client, head.data(), head.size())) return;
    std::vector<char> chunk(64 * 1024);
    for (std::uint64_t offset = 0; offset < body_bytes_ && !stop_;) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), body_bytes_ - offset));
      for (std::size_t i = 0; i < length; ++i) chunk[i] = byte_at_(offset + i);
      if (!send_all(client, chunk.data(), length)) return;
      offset += length;
    }
  }

  bool send_all(int client, const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t sent = ::send(client, data, length, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      sent_ += static_cast<std::uint64_t>(sent);
      data += sent;
      length -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  int status_;
  std::uint64_t body_bytes_;
  ByteAt byte_at_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace zanthore::upload
