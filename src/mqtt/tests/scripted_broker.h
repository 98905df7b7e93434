#pragma once
// A broker that plays a byte script: one TCP listener on 127.0.0.1 whose thread accepts one client
// and hands the socket to the test's script, which reads the client's packets as raw bytes and
// writes whatever bytes it likes. For what a real broker will not do: refusals, late or wrong
// answers, floods.
//
// The kernel stamps every segment the client sends with the time it went out (on the loopback
// device the stamp is taken within the client's send), so that a script can time what the client
// did rather than when its own thread came round to reading it, which a loaded machine may hold
// back for a good part of a second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zanthore::mqtt_testing {

using RawBytes = std::vector<std::uint8_t>;

// The accepted client as the script sees it.
class ScriptedLink {
 public:
  explicit ScriptedLink(int fd) : fd_(fd) {}

  using SentAt = std::chrono::system_clock::time_point;

  // One whole packet, fixed header included; none when nothing came within `timeout` or the
  // client closed.
  std::optional<RawBytes> read_packet(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    RawBytes packet;
    packet_sent_at_.reset();
    auto first = read_byte(deadline);
    if (!first) return std::nullopt;
    packet_sent_at_ = byte_sent_at_;
    packet.push_back(*first);
    std::uint32_t remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      auto byte = read_byte(deadline);
      if (!byte) return std::nullopt;
      packet.push_back(*byte);
      remaining |= static_cast<std::uint32_t>(*byte & 0x7F) << shift;
      if ((*byte & 0x80) == 0) break;
    }
    for (std::uint32_t i = 0; i < remaining; ++i) {
      auto byte = read_byte(deadline);
      if (!byte) return std::nullopt;
      packet.push_back(*byte);
    }
    return packet;
  }

  // The next packet whose first byte is `first_byte`, skipping others; none on time-out.
  std::optional<RawBytes> read_until(std::uint8_t first_byte, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto packet = read_packet(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!packet) return std::nullopt;
      if ((*packet)[0] == first_byte) return packet;
    }
    return std::nullopt;
  }

  // When the client sent the packet read last (the kernel's stamp of its first byte, on the
  // system clock); none when the kernel gave no stamp.
  std::optional<SentAt> sent_at() const { return packet_sent_at_; }

  bool send(const RawBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Ends the connection in both directions now; the client reads the end of the stream.
  void close() { ::shutdown(fd_, SHUT_RDWR); }

  // Keeps the kernel from holding more than about `bytes` of what the client sends and this side
  // has not read (no growth of the buffer with the traffic): a script that stops reading stalls
  // the client after fewer bytes.
  void limit_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // True when the client has closed its end within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto byte = read_byte(deadline);
      if (!byte) return !timed_out_;
    }
  }

 private:
  std::optional<std::uint8_t> read_byte(std::chrono::steady_clock::time_point deadline) {
    timed_out_ = false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      timed_out_ = true;
      return std::nullopt;
    }
    std::uint8_t byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &message, 0) != 1) return std::nullopt;
    byte_sent_at_.reset();
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
      byte_sent_at_ = SentAt(std::chrono::duration_cast<SentAt::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                          std::chrono::nanoseconds(stamp.tv_nsec)));
    }
    return byte;
  }

  int fd_;
  bool timed_out_ = false;
  std::optional<SentAt> byte_sent_at_;
  std::optional<SentAt> packet_sent_at_;
};

class ScriptedBroker {
 public:
  using Script = std::function<void(ScriptedLink&)>;

  explicit ScriptedBroker(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int stamp = 1;  // the accepted socket takes it over
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("scripted broker: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 15000) <= 0) return;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ScriptedLink link(client);
      script(link);
      ::close(client);
    });
  }
  ~ScriptedBroker() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::uint16_t port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Packets the scripts send.
inline RawBytes connack(std::uint8_t code) { return {0x20, 0x02, 0x00, code}; }
inline RawBytes suback(std::uint8_t granted) { return {0x90, 0x03, 0x00, 0x01, granted}; }
inline RawBytes pingresp() { return {0xD0, 0x00}; }
// A PUBLISH at QoS 0, or at QoS 1/2 with packet id `packet_id`.
inline RawBytes publish_packet(const std::string& topic, const std::string& payload, std::uint8_t qos = 0,
                               std::uint16_t packet_id = 7, bool retain = false) {
  RawBytes body;
  body.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(topic.size() & 0xFF));
  body.insert(body.end(), topic.begin(), topic.end());
  if (qos > 0) {
    body.push_back(static_cast<std::uint8_t>(packet_id >> 8));
    body.push_back(static_cast<std::uint8_t>(packet_id & 0xFF));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  RawBytes packet{static_cast<std::uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0))};
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  do {
    std::uint8_t byte = length & 0x7F;
    length >>= 7;
    if (length > 0) byte |= 0x80;
    packet.push_back(byte);
  } while (length > 0);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace zanthore::mqtt_testing
