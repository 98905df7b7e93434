#include "mqtt/mqtt_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "common/error_code.h"
#include "mqtt/broker_connection.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/FreshProcess.h"

namespace zanthore::mqtt_service {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string envelope(const char* code) { return AppError(code).to_envelope(); }

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A connection on one end of a socket pair; the test holds the other end as a raw socket, and the
// wake signal and stop flag of the connection.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    Result<BrokerConnection> adopted = BrokerConnection::adopt_plain_socket(fds[0], ConnectionSignals{wake, stop});
    if (!adopted) throw std::runtime_error(adopted.error());
    connection.emplace(std::move(adopted).value());
    peer = fds[1];
  }
  ~SocketPair() {
    if (peer >= 0) close(peer);
  }
  void send_to_client(const Bytes& data) const {
    ASSERT_EQ(send(peer, data.data(), data.size(), 0), ssize_t(data.size()));
  }
  void close_peer_writes() const { shutdown(peer, SHUT_WR); }
  Bytes received_by_peer() const {
    Bytes out(4096);
    const ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
  }

  // Raises the stop flag and wakes the connection, as stopping a session does.
  void stop_connection() const {
    stop->store(true);
    wake->notify();
  }

  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<BrokerConnection> connection;
  int peer = -1;
};

// Runs `action` on a thread of its own after `delay`.
class Later {
 public:
  Later(milliseconds delay, std::function<void()> action)
      : thread_([delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          action();
        }) {}
  ~Later() { thread_.join(); }

 private:
  std::thread thread_;
};

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// ---- broker address ----

TEST(BrokerUrl, ReadsHostPortAndTls) {
  struct Case {
    std::string uri;
    BrokerEndpoint expected;
  };
  const Case cases[] = {
      {"mqtt://h", {"h", 1883, false}},
      {"tcp://h:1884", {"h", 1884, false}},
      {"mqtts://h", {"h", 8883, true}},
      {"SSL://h", {"h", 8883, true}},
      {"ssl://h:443", {"h", 443, true}},
      {"ws://h", {"h", 80, false}},
      // The secure web schemes carry TLS: the broker password never travels in clear.
      {"wss://h", {"h", 443, true}},
      {"https://h", {"h", 443, true}},
      {"wss://h:8084", {"h", 8084, true}},
      {"http://h", {"h", 80, false}},
      {"mqtt://[::1]", {"[::1]", 1883, false}},
      {"mqtts://[::1]", {"[::1]", 8883, true}},
      {"mqtt://h/x?y", {"h", 1883, false}},
      {"mqtt://user:secret@h:1999/x?y#z", {"h", 1999, false}},
      {" mqtt://Broker.Example:1884\n", {"Broker.Example", 1884, false}},
  };
  for (const auto& c : cases) {
    const Result<BrokerEndpoint> endpoint = parse_broker_url(c.uri);
    ASSERT_TRUE(endpoint.ok()) << c.uri << ": " << endpoint.error();
    EXPECT_EQ(*endpoint, c.expected) << c.uri;
  }
}

TEST(BrokerUrl, FailsWithTheParsersMessageOrWithoutAHost) {
  EXPECT_EQ(parse_broker_url("h:1883").error(), envelope("mqtt.broker_url_invalid"));
  EXPECT_EQ(parse_broker_url("mqtt:broker").error(), envelope("mqtt.broker_url_invalid"));
  EXPECT_EQ(parse_broker_url("mqtt://h:99999").error(), "invalid port number");
  EXPECT_EQ(parse_broker_url("broker.example").error(), "relative URL without a base");
  EXPECT_EQ(parse_broker_url("").error(), "relative URL without a base");
}

TEST(BrokerUrl, TrimsEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(trim_trailing_slashes("mqtt://h///"), "mqtt://h");
  EXPECT_EQ(trim_trailing_slashes(" mqtt://h/ "), " mqtt://h/ ");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes(""), "");
  EXPECT_EQ(*parse_broker_url(trim_trailing_slashes("mqtt://h///")), (BrokerEndpoint{"h", 1883, false}));
}

TEST(BrokerUrl, TlsServerNamesAreDnsNamesOrAddressLiterals) {
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"localhost", true},
      {"broker.example.com", true},
      {"broker.example.com.", true},
      {"my_host-1", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"[::1]", false},
      {"", false},
      {"-bad.example", false},
      {"a..b", false},
      {"a%20b", false},
      {"1.2.3.256", false},
      {std::string(64, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_tls_server_name(c.host), c.valid) << c.host;
}

TEST(BrokerConnect, BracketedIpv6HostResolvesAndConnects) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listener);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const auto port = ntohs(address.sin6_port);

  const Result<BrokerConnection> plain = connect_broker({"[::1]", port, false});
  EXPECT_TRUE(plain.ok()) << plain.error();
  // The bracketed text is no IP literal for TLS: refused after the TCP connect, socket closed.
  const Result<BrokerConnection> tls = connect_broker(*parse_broker_url("mqtts://[::1]:" + std::to_string(port)));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error(), envelope("mqtt.broker_host_invalid_for_tls"));
  close(listener);
}

TEST(BrokerConnect, RefusedConnectionGivesTheSocketErrorText) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);  // nothing listens there now
  const Result<BrokerConnection> connection = connect_broker({"127.0.0.1", ntohs(address.sin_port), false});
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "Connection refused (os error 111)");
}

// ---- outbound packets ----

TEST(MqttCodec, RemainingLengthUsesOneToFourBytes) {
  struct Case {
    std::uint32_t value;
    Bytes encoded;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16'383, bytes({0xFF, 0x7F})},
      {16'384, bytes({0x80, 0x80, 0x01})},
      {2'097'151, bytes({0xFF, 0xFF, 0x7F})},
      {2'097'152, bytes({0x80, 0x80, 0x80, 0x01})},
      {268'435'455, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_remaining_length(c.value), c.encoded) << c.value;
}

TEST(MqttCodec, ConnectBodies) {
  // Client id c, user u, empty password, keep-alive 20: the empty password keeps its length bytes.
  const Result<Bytes> plain = encode_connect("c", "u", "", 20, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, bytes({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x14, 0x00, 0x01, 'c', 0x00, 0x01, 'u',
                           0x00, 0x00}));
  SocketPair pair;
  ASSERT_TRUE(write_packet(*pair.connection, kConnectHeader, *plain).ok());
  EXPECT_EQ(pair.received_by_peer(), bytes({0x10, 0x12, 0x00, 0x04, 'M', 'Q',  'T',  'T', 0x04, 0xC2,
                                            0x00, 0x14, 0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x00}));

  // With a will the flags are EE and will topic and message stand between client id and user.
  const Result<Bytes> with_will = encode_connect("c", "u", "p", 20, MqttWill{"t", bytes_of("{}")});
  ASSERT_TRUE(with_will.ok());
  EXPECT_EQ(*with_will, bytes({0x00, 0x04, 'M', 'Q',  'T',  'T', 0x04, 0xEE, 0x00, 0x14, 0x00, 0x01, 'c',
                               0x00, 0x01, 't', 0x00, 0x02, '{', '}',  0x00, 0x01, 'u',  0x00, 0x01, 'p'}));
}

TEST(MqttCodec, SubscribeAndPublish) {
  EXPECT_EQ(*encode_subscribe(1, "a/b"), bytes({0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01}));
  SocketPair pair;
  ASSERT_TRUE(write_packet(*pair.connection, kSubscribeHeader, *encode_subscribe(1, "a/b")).ok());
  EXPECT_EQ(pair.received_by_peer(), bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01}));

  EXPECT_EQ(*encode_publish("t", bytes_of("{}"), true), bytes({0x31, 0x05, 0x00, 0x01, 't', '{', '}'}));
  EXPECT_EQ(*encode_publish("t", bytes_of("{}"), false), bytes({0x30, 0x05, 0x00, 0x01, 't', '{', '}'}));
  EXPECT_EQ(*encode_publish("t", {}, false), bytes({0x30, 0x03, 0x00, 0x01, 't'}));
  const Bytes big(200, 'x');
  const Result<Bytes> long_publish = encode_publish("t", big, false);
  ASSERT_TRUE(long_publish.ok());
  EXPECT_EQ(Bytes(long_publish->begin(), long_publish->begin() + 3), bytes({0x30, 0xCB, 0x01}));
  EXPECT_EQ(long_publish->size(), 3u + 3u + 200u);
}

TEST(MqttCodec, PubackAndPingreqReachTheConnectionWhole) {
  SocketPair pair;
  ASSERT_TRUE(encode_puback(*pair.connection, 7).ok());
  EXPECT_EQ(pair.received_by_peer(), bytes({0x40, 0x02, 0x00, 0x07}));
  ASSERT_TRUE(send_pingreq(*pair.connection).ok());
  EXPECT_EQ(pair.received_by_peer(), bytes({0xC0, 0x00}));
}

TEST(MqttCodec, RefusesWhatItCannotFrame) {
  const std::string long_text(65'536, 'x');
  const std::string longest(65'535, 'x');
  EXPECT_TRUE(encode_connect(longest, "u", "p", 20, std::nullopt).ok());
  for (const auto& result :
       {encode_connect(long_text, "u", "p", 20, std::nullopt), encode_connect("c", long_text, "p", 20, std::nullopt),
        encode_connect("c", "u", long_text, 20, std::nullopt),
        encode_connect("c", "u", "p", 20, MqttWill{long_text, {}}),
        encode_connect("c", "u", "p", 20, MqttWill{"t", Bytes(65'536, 'x')}), encode_subscribe(1, long_text),
        encode_publish(long_text, {}, false)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is_error_code(result.error(), "mqtt.string_too_long")) << result.error();
  }

  // A remaining length one over the four-byte limit: mapped, never touched.
  const std::size_t size = std::size_t{kMaxRemainingLength} + 1;
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(memory), size);
  const Result<Bytes> publish = encode_publish("t", huge.subspan(3), false);  // 3 bytes of topic
  ASSERT_FALSE(publish.ok());
  EXPECT_TRUE(is_error_code(publish.error(), "mqtt.packet_too_large")) << publish.error();
  SocketPair pair;
  const Result<void> written = write_packet(*pair.connection, kPublishHeader, huge);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(is_error_code(written.error(), "mqtt.packet_too_large")) << written.error();
  EXPECT_TRUE(pair.received_by_peer().empty());
  munmap(memory, size);
}

TEST(MqttCodec, WriteToAClosedPeerIsAnErrorNotASignal) {
  SocketPair pair;
  close(pair.peer);
  pair.peer = -1;
  const Result<void> written = send_pingreq(*pair.connection);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

// ---- inbound packets ----

using Expected = std::variant<MqttPacket, std::string>;  // a packet or the error text

Expected read_one(const Bytes& stream) {
  SocketPair pair;
  pair.send_to_client(stream);
  pair.close_peer_writes();
  auto read = read_packet(*pair.connection);
  if (auto* packet = std::get_if<MqttPacket>(&read)) return *packet;
  return std::get<IoError>(read).text;
}

TEST(MqttCodec, DecodesInboundPackets) {
  struct Case {
    Bytes stream;
    Expected expected;
  };
  const Case cases[] = {
      {bytes({0x20, 0x02, 0x00, 0x05}), MqttPacket{ConnAck{5}}},
      {bytes({0x20, 0x03, 0x00, 0x00, 0x00}), MqttPacket{ConnAck{0}}},
      {bytes({0x30, 0x05, 0x00, 0x01, 't', '{', '}'}), MqttPacket{Publish{"t", bytes_of("{}"), 0, std::nullopt, std::nullopt}}},
      {bytes({0x32, 0x07, 0x00, 0x01, 't', 0x12, 0x34, '{', '}'}), MqttPacket{Publish{"t", bytes_of("{}"), 1, 0x1234, std::nullopt}}},
      {bytes({0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x09}), MqttPacket{Publish{"t", {}, 3, 9, std::nullopt}}},
      {bytes({0x3B, 0x05, 0x00, 0x01, 't', 0x00, 0x02}), MqttPacket{Publish{"t", {}, 1, 2, std::nullopt}}},  // DUP and RETAIN dropped
      {bytes({0x30, 0x03, 0x00, 0x01, 't'}), MqttPacket{Publish{"t", {}, 0, std::nullopt, std::nullopt}}},
      {bytes({0x30, 0x02, 0x00, 0x00}), MqttPacket{Publish{"", {}, 0, std::nullopt, std::nullopt}}},
      {bytes({0x90, 0x03, 0x00, 0x01, 0x01}), MqttPacket{SubAck{}}},
      {bytes({0x90, 0x00}), MqttPacket{SubAck{}}},
      {bytes({0xD0, 0x00}), MqttPacket{PingResp{}}},
      {bytes({0xB0, 0x02, 0x00, 0x01}), MqttPacket{OtherPacket{11}}},
      {bytes({0x00, 0x00}), MqttPacket{OtherPacket{0}}},
      {bytes({0xF0, 0x01, 0xAA}), MqttPacket{OtherPacket{15}}},
      // the six protocol failures
      {bytes({0xD0, 0x80, 0x80, 0x80, 0x80, 0x01}), envelope("mqtt.invalid_remaining_length")},
      {bytes({0x20, 0x01, 0x00}), envelope("mqtt.invalid_connack")},
      {bytes({0x20, 0x00}), envelope("mqtt.invalid_connack")},
      {bytes({0x30, 0x01, 0x00}), envelope("mqtt.invalid_publish")},
      {bytes({0x30, 0x03, 0x00, 0x05, 't'}), envelope("mqtt.invalid_publish_topic")},
      {bytes({0x32, 0x04, 0x00, 0x01, 't', 0x00}), envelope("mqtt.invalid_publish_packet_id")},
      {bytes({0x30, 0x04, 0x00, 0x02, 0xC3, 0x28}), envelope("mqtt.invalid_publish_topic_utf8")},
      // the stream ends inside a packet
      {bytes({}), std::string("unexpected end of stream")},
      {bytes({0x20}), std::string("unexpected end of stream")},
      {bytes({0x20, 0x80}), std::string("unexpected end of stream")},
      {bytes({0x30, 0x7F, 0x00, 0x01}), std::string("unexpected end of stream")},
      // over 1 MiB announced: read past, so a stream that ends first ends inside the packet
      {bytes({0x30, 0x80, 0xC2, 0xD7, 0x2F, 0x00, 0x01, 't'}), std::string("unexpected end of stream")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(read_one(cases[i].stream), cases[i].expected) << "case " << i;
}

TEST(MqttCodec, ReadsNoFifthLengthByte) {
  SocketPair pair;
  pair.send_to_client(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xD0, 0x00}));
  auto first = read_packet(*pair.connection);
  ASSERT_TRUE(std::holds_alternative<IoError>(first));
  EXPECT_EQ(std::get<IoError>(first).kind, IoErrorKind::kInvalidData);
  // The byte after the fourth is still in the stream: the next read starts there.
  auto next = read_packet(*pair.connection);
  ASSERT_TRUE(std::holds_alternative<MqttPacket>(next));
  EXPECT_EQ(std::get<MqttPacket>(next), MqttPacket{PingResp{}});
}

TEST(MqttCodec, ReadsConsecutivePacketsAndTheLargestBody) {
  SocketPair pair;
  const std::string topic = "vrex/3dmapping/u/p/pc2app";
  Bytes payload(kMaxInboundPacketBytes - 2 - topic.size());
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes publish = *encode_publish(topic, payload, false);
  std::thread writer([&] {
    ASSERT_EQ(send(pair.peer, publish.data(), publish.size(), 0), ssize_t(publish.size()));
    pair.send_to_client(bytes({0xD0, 0x00}));
  });
  // Generous: the writer of a loaded machine may be kept off the processor.
  auto first = read_packet(*pair.connection, WaitMode::kBusy, ReadBounds{milliseconds(10000), milliseconds(10000)});
  writer.join();
  ASSERT_TRUE(std::holds_alternative<MqttPacket>(first)) << std::get<IoError>(first).text;
  const auto& received = std::get<Publish>(std::get<MqttPacket>(first));
  EXPECT_EQ(received.topic, "vrex/3dmapping/u/p/pc2app");
  EXPECT_EQ(received.payload, payload);
  auto second = read_packet(*pair.connection);
  EXPECT_EQ(std::get<MqttPacket>(second), MqttPacket{PingResp{}});
}

// The peak of the process's resident memory so far, in bytes (VmHWM).
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A packet over the memory bound is read past a chunk at a time, never held: a PUBLISH keeps its
// topic and packet identifier and comes without its payload, another type decodes as its type, and
// the packet after it is read in step. A PUBLISH of 64 MiB, sent from a buffer of 64 KiB, leaves the
// process's peak memory where it was: a reader that held it would add its size. Run in a process of
// its own, so that the peak is this test's.
TEST(MqttCodec, ReadsPastAPacketOverTheBoundKeepingOnlyItsHead) {
  if (!vrex::testing::inAFreshProcess()) return;
  constexpr std::uint32_t kPublishBody = 64u << 20;
  SocketPair pair;
  const auto header = [](std::uint8_t first_byte, std::uint32_t length) {
    Bytes out{first_byte};
    const Bytes encoded = encode_remaining_length(length);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
  };
  Bytes publish_head = header(0x32, kPublishBody);
  for (const int byte : {0x00, 0x01, int{'t'}, 0x01, 0x02}) publish_head.push_back(static_cast<std::uint8_t>(byte));
  const Bytes unsuback_head = header(0xB0, kMaxInboundPacketBytes + 1);
  const Bytes filler(64 * 1024, 0x5A);
  std::atomic<bool> sent_all{false};
  std::thread writer([&] {
    const auto put = [&](const std::uint8_t* data, std::size_t size) {
      while (size > 0) {
        const ssize_t n = send(pair.peer, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
      }
      return true;
    };
    const auto put_filler = [&](std::size_t size) {
      for (; size > 0; size -= std::min(size, filler.size())) {
        if (!put(filler.data(), std::min(size, filler.size()))) return false;
      }
      return true;
    };
    const Bytes pingresp = bytes({0xD0, 0x00});
    sent_all = put(publish_head.data(), publish_head.size()) && put_filler(kPublishBody - 5) &&
               put(unsuback_head.data(), unsuback_head.size()) && put_filler(kMaxInboundPacketBytes + 1) &&
               put(pingresp.data(), pingresp.size());
  });
  const std::size_t peak_before = peak_resident_bytes();
  // Generous: the writer of a loaded machine may be kept off the processor.
  const ReadBounds bounds{milliseconds(10000), milliseconds(10000)};
  std::vector<std::variant<MqttPacket, IoError>> read;
  for (int i = 0; i < 3; ++i) read.push_back(read_packet(*pair.connection, WaitMode::kBusy, bounds));
  const std::size_t peak_after = peak_resident_bytes();
  pair.connection.reset();  // a writer still blocked on what was left unread fails now
  writer.join();
  EXPECT_TRUE(sent_all) << "the stream was not read to its end";
  const std::vector<MqttPacket> expected = {Publish{"t", {}, 1, 0x0102, kPublishBody}, OtherPacket{11}, PingResp{}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<MqttPacket>(read[i])) << i << ": " << std::get<IoError>(read[i]).text;
    EXPECT_EQ(std::get<MqttPacket>(read[i]), expected[i]) << i;
  }
  EXPECT_LT(peak_after - peak_before, std::size_t{kPublishBody / 4})
      << "reading past the packets raised the peak memory from " << peak_before << " to " << peak_after << " bytes";
}

// ---- time-outs on a socket pair ----

TEST(MqttCodecTiming, NothingWithinTheReadTimeOutIsAnIdleTick) {
  SocketPair pair;
  const auto start = steady_clock::now();
  const Result<std::optional<MqttPacket>> tick = read_packet_or_idle(*pair.connection);
  const auto waited = steady_clock::now() - start;
  ASSERT_TRUE(tick.ok()) << tick.error();
  EXPECT_FALSE(tick->has_value());
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, vrex::testing::roomFor(milliseconds(3000)));

  pair.send_to_client(bytes({0xD0, 0x00}));
  const Result<std::optional<MqttPacket>> packet = read_packet_or_idle(*pair.connection);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(**packet, MqttPacket{PingResp{}});
}

TEST(MqttCodecTiming, EndOfStreamIsAnError) {
  SocketPair pair;
  pair.close_peer_writes();
  const Result<std::optional<MqttPacket>> read = read_packet_or_idle(*pair.connection);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "unexpected end of stream");
}

TEST(MqttCodecTiming, APacketNotWholeWithinItsBoundFailsNeverTicks) {
  const ReadBounds bounds{milliseconds(1000), milliseconds(1500)};
  const Bytes partials[] = {bytes({0x30}), bytes({0x30, 0x85}), bytes({0x30, 0x05, 0x00, 0x01})};
  for (const Bytes& partial : partials) {
    SocketPair pair;
    pair.send_to_client(partial);
    const auto start = steady_clock::now();
    const Result<std::optional<MqttPacket>> read = read_packet_or_idle(*pair.connection, bounds);
    ASSERT_FALSE(read.ok()) << "a partial packet became a tick";
    EXPECT_EQ(read.error(), envelope("mqtt.packet_read_stalled"));
    EXPECT_GE(since(start), milliseconds(1400));
    EXPECT_LT(since(start), vrex::testing::roomFor(milliseconds(4000)));
  }
}

// A packet that keeps coming is read however long it takes, within the time its length allows at
// the slowest rate read; one that trickles fails at that bound, which for a small packet is the
// silence bound itself; one that stops for longer than the silence bound fails then, however much
// of its length's time is left. The same holds while the worker writes between the reads, woken
// every 10 ms (a flood of messages queued to go out): its turns stretch no bound.
TEST(MqttCodecTiming, APacketThatKeepsComingIsReadAndATrickledOneFailsAtItsBound) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t piece;
    milliseconds gap;
    bool read;
  };
  const Case cases[] = {
      {"a small packet a byte at a time, 10 ms apart", 2, 1, milliseconds(10), true},
      {"a small packet a byte at a time, 400 ms apart", 2, 1, milliseconds(400), false},
      {"64 KiB in pieces of 4 KiB, 100 ms apart: 1.6 s in all", 64 * 1024, 4 * 1024, milliseconds(100), true},
      {"64 KiB, half of it, then a pause of 1.5 s within its 5 s", 64 * 1024, 32 * 1024, milliseconds(1500), false},
  };
  for (const bool writing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writing ? ", the worker writing between the reads" : ""));
      SocketPair pair;
      const Bytes payload(c.payload, '7');
      const Bytes packet = *encode_publish("t", payload, false);
      std::thread writer([&] {
        for (std::size_t at = 0; at < packet.size(); at += c.piece) {
          const std::size_t size = std::min(c.piece, packet.size() - at);
          if (send(pair.peer, packet.data() + at, size, MSG_NOSIGNAL) != ssize_t(size)) return;
          std::this_thread::sleep_for(c.gap);
        }
      });
      std::atomic<bool> reading{true};
      std::thread waker([&] {
        while (writing && reading) {
          pair.wake->notify();
          std::this_thread::sleep_for(milliseconds(10));
        }
      });
      int turns = 0;
      const WritesWhileReading writes{[] { return steady_clock::time_point::max(); },
                                      [&]() -> Result<void> {
                                        ++turns;
                                        return {};
                                      }};
      const auto start = steady_clock::now();
      // The first byte is waited for as inside a packet: a wake would make the idle wait a tick.
      const auto read = read_packet(*pair.connection, WaitMode::kBusy,
                                    ReadBounds{milliseconds(1000), milliseconds(1000)}, writing ? &writes : nullptr);
      const milliseconds waited = since(start);
      reading = false;
      waker.join();
      pair.close_peer_writes();
      writer.join();
      if (writing && waited > milliseconds(1000)) {
        EXPECT_GT(turns, 1) << "no wake ended a wait for the packet's bytes";
      }
      if (c.read) {
        ASSERT_TRUE(std::holds_alternative<MqttPacket>(read)) << std::get<IoError>(read).text;
        EXPECT_EQ(std::get<MqttPacket>(read), (MqttPacket{Publish{"t", payload, 0, std::nullopt, std::nullopt}}));
      } else {
        ASSERT_TRUE(std::holds_alternative<IoError>(read));
        EXPECT_EQ(std::get<IoError>(read).text, envelope("mqtt.packet_read_stalled"));
        EXPECT_LT(waited, vrex::testing::roomFor(milliseconds(2000)));
      }
    }
  }
}

// The worker writes between the reads of a packet that has begun: a wake (a message queued) ends
// the wait for the packet's next bytes, so the message goes out while the packet is unfinished,
// and the packet is then read whole; a failed write ends the read with its text.
TEST(MqttCodecTiming, AWakeInsideAPacketGivesTheWorkerItsTurnToWrite) {
  {
    SocketPair pair;
    pair.send_to_client(bytes({0x30, 0x05, 0x00, 0x01}));  // topic and payload yet to come
    std::atomic<bool> queued{false};
    const WritesWhileReading writes{[] { return steady_clock::time_point::max(); },
                                    [&]() -> Result<void> {
                                      if (!queued.exchange(false)) return {};
                                      return send_pingreq(*pair.connection);
                                    }};
    Bytes heard;
    milliseconds heard_after{-1};
    std::thread peer([&] {
      std::this_thread::sleep_for(milliseconds(200));
      const auto woken = steady_clock::now();
      queued = true;
      pair.wake->notify();
      pollfd readable{pair.peer, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(vrex::testing::roomFor(milliseconds(1000)).count())) == 1) {
        heard_after = since(woken);
        heard = pair.received_by_peer();
      }
      pair.send_to_client(bytes({0x74, 0x37, 0x37}));
    });
    const auto read =
        read_packet(*pair.connection, WaitMode::kBusy, ReadBounds{milliseconds(10000), milliseconds(10000)}, &writes);
    peer.join();
    ASSERT_TRUE(std::holds_alternative<MqttPacket>(read)) << std::get<IoError>(read).text;
    EXPECT_EQ(std::get<MqttPacket>(read), (MqttPacket{Publish{"t", bytes_of("77"), 0, std::nullopt, std::nullopt}}));
    EXPECT_EQ(heard, bytes({0xC0, 0x00})) << "nothing was written while the packet was unfinished";
    EXPECT_LT(heard_after, vrex::testing::roomFor(milliseconds(500)));
  }
  {
    SocketPair pair;
    pair.send_to_client(bytes({0x30, 0x05, 0x00}));
    const WritesWhileReading failing{[] { return steady_clock::time_point::max(); },
                                     [] { return Result<void>(fail("the write failed")); }};
    const auto read = read_packet(*pair.connection, WaitMode::kBusy, ReadBounds{}, &failing);
    ASSERT_TRUE(std::holds_alternative<IoError>(read));
    EXPECT_EQ(std::get<IoError>(read).text, "the write failed");
  }
}

// A wake ends an idle wait at once; inside a packet only a stop ends the wait early, and a stop
// also ends a write to a peer that reads nothing.
TEST(MqttCodecTiming, WakesEndIdleWaitsAndStopsEndEveryWait) {
  {
    SocketPair pair;
    Later wake(milliseconds(100), [&] { pair.wake->notify(); });
    const auto start = steady_clock::now();
    const auto read = read_packet_or_idle(*pair.connection, ReadBounds{milliseconds(20000), milliseconds(20000)});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->has_value());
    EXPECT_LT(since(start), vrex::testing::roomFor(milliseconds(2000))) << "the wake did not end the idle wait";
  }
  {
    SocketPair pair;
    pair.send_to_client(bytes({0x30, 0x05, 0x00}));
    Later wake(milliseconds(100), [&] { pair.wake->notify(); });
    Later stop(milliseconds(600), [&] { pair.stop_connection(); });
    const auto start = steady_clock::now();
    const auto read = read_packet(*pair.connection, WaitMode::kIdle, ReadBounds{milliseconds(20000), milliseconds(20000)});
    ASSERT_TRUE(std::holds_alternative<IoError>(read));
    EXPECT_EQ(std::get<IoError>(read).kind, IoErrorKind::kStopped);
    EXPECT_GE(since(start), milliseconds(500)) << "a wake without a stop ended a read inside a packet";
    EXPECT_LT(since(start), vrex::testing::roomFor(milliseconds(3000)));
  }
  {
    SocketPair pair;
    const Bytes big(8 << 20, 0x55);
    Later stop(milliseconds(300), [&] { pair.stop_connection(); });
    const auto start = steady_clock::now();
    const Result<void> written = write_encoded_packet(*pair.connection, big, milliseconds(20000));
    ASSERT_FALSE(written.ok());
    EXPECT_LT(since(start), vrex::testing::roomFor(milliseconds(3000))) << "the stop did not end the write";
    EXPECT_TRUE(pair.connection->broken());
  }
}

TEST(MqttCodecTiming, AWriteToAPeerThatReadsNothingFailsAtItsBound) {
  SocketPair pair;
  const Bytes big(8 << 20, 0x55);
  const auto start = steady_clock::now();
  const Result<void> written = write_encoded_packet(*pair.connection, big, milliseconds(500));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), envelope("mqtt.packet_write_stalled"));
  EXPECT_GE(since(start), milliseconds(450));
  EXPECT_LT(since(start), vrex::testing::roomFor(milliseconds(3000)));
  // Part of the packet may be on the wire: nothing more goes after it.
  EXPECT_TRUE(pair.connection->broken());
  EXPECT_FALSE(send_pingreq(*pair.connection).ok());
}

// ---- malformed and random streams ----

// Reads packets until the stream gives an error; the stream is closed at its end, so a sound
// reader must stop with an error other than a time-out, after at most one packet per byte pair.
void expect_ends_cleanly(const Bytes& stream, const std::string& label) {
  SocketPair pair;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < stream.size()) {
      const ssize_t n = send(pair.peer, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    pair.close_peer_writes();
  });
  std::size_t packets = 0;
  for (;;) {
    // Generous: a loaded machine can stall the writer.
    auto read = read_packet(*pair.connection, WaitMode::kBusy, ReadBounds{milliseconds(10000), milliseconds(10000)});
    if (auto* error = std::get_if<IoError>(&read)) {
      EXPECT_NE(error->kind, IoErrorKind::kTimedOut) << label;
      EXPECT_FALSE(error->text.empty()) << label;
      break;
    }
    ++packets;
    ASSERT_LE(packets, stream.size() / 2) << label;
  }
  writer.join();
}

TEST(MqttCodecRobustness, MalformedStreamsEndInAPacketOrAnError) {
  const Bytes cases[] = {
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      bytes({0x30, 0xFF, 0xFF, 0xFF}),
      bytes({0x32, 0x02, 0xFF, 0xFF}),
      bytes({0x32, 0x04, 0x00, 0x00, 0x00}),
      bytes({0x30, 0x02, 0xFF, 0xFF, 0xD0, 0x00}),
      bytes({0x20, 0x02, 0x00, 0x00, 0x90, 0x7F}),
      bytes({0x30, 0x06, 0x00, 0x04, 0xED, 0xA0, 0x80, 0x41}),  // encoded surrogate in a topic
      bytes({0x30, 0x03, 0x00, 0x01, 0x00}),
      Bytes(10'000, 0xD0),
      Bytes(10'000, 0x00),
      Bytes(10'000, 0x80),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) expect_ends_cleanly(cases[i], "case " + std::to_string(i));
}

TEST(MqttCodecRobustness, SeededRandomStreamsEndInPacketsAndAnError) {
  std::mt19937 random(20240517);
  const std::uint8_t known_headers[] = {0x20, 0x30, 0x32, 0x34, 0x36, 0x3B, 0x90, 0xB0, 0xD0};
  for (int seed = 0; seed < 3000; ++seed) {
    std::uniform_int_distribution<int> length(0, 96);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes stream(static_cast<std::size_t>(length(random)));
    for (auto& b : stream) b = static_cast<std::uint8_t>(byte(random));
    // Most streams start like a real packet with a small length, so the decoder is reached.
    if (!stream.empty() && seed % 4 != 0) stream[0] = known_headers[byte(random) % std::size(known_headers)];
    if (stream.size() > 1 && seed % 4 != 0) stream[1] = static_cast<std::uint8_t>(byte(random) % 40);
    expect_ends_cleanly(stream, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zanthore::mqtt_service
