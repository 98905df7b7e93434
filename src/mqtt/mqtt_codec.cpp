/*
 * Builds outgoing MQTT packets and reads incoming ones over a BrokerConnection. encode_connect and
 * encode_subscribe give only a body, which write_packet frames with a first byte and a length;
 * encode_publish gives a finished packet, and every writer ends in write_encoded_packet. Inbound,
 * read_packet takes the first byte, the length digits and then the body through read_rest, and
 * hands the body to decode_packet. No state is kept between calls except the connection's own
 * position, so each packet must be consumed to its end before the next read starts.
 */
#include "mqtt/mqtt_codec.h"

#include <algorithm>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

namespace zanthore::mqtt_service {
namespace {

constexpr std::uint8_t kPacketTypeConnack = 2;
constexpr std::uint8_t kPacketTypePublish = 3;
constexpr std::uint8_t kPacketTypeSuback = 9;
constexpr std::uint8_t kPacketTypePingresp = 13;
// User name, password, will retain, will QoS 1, will flag and clean session. These bits must match
// the fields encode_connect writes, since the broker parses the body by them.
constexpr std::uint8_t kConnectFlagsWithWill = 0xEE;
// User name, password and clean session only: 0xEE without its three will settings.
constexpr std::uint8_t kConnectFlagsWithoutWill = 0xC2;
constexpr std::uint8_t kProtocolLevel = 4;
constexpr std::uint8_t kSubscribeQos = 1;
// Of a packet over kMaxInboundPacketBytes, the bytes kept: all that a PUBLISH holds before its
// payload at most (topic length, topic, packet identifier).
constexpr std::size_t kOversizedHeadBytes = 2 + kMaxStringLength + 2;
// The rest of such a packet is read and dropped this much at a time.
constexpr std::size_t kDropChunkBytes = 64 * 1024;

std::string envelope(std::string_view code) { return AppError(std::string(code)).to_envelope(); }

IoError protocol_error(std::string_view code) { return IoError{IoErrorKind::kInvalidData, envelope(code)}; }

// High byte first, as MQTT orders its integers: 300 goes out as 0x01 0x2C.
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Appends a length-prefixed string, or fails when it does not fit the two-byte length.
std::optional<std::string> put_string(Bytes& out, std::span<const std::uint8_t> bytes) {
  // Checked before anything is appended, so a refused string leaves `out` as it was, and the cast
  // to 16 bits below cannot cut the length.
  if (bytes.size() > kMaxStringLength) {
    return AppError(codes::kMqttStringTooLong)
        .with_param("length", static_cast<std::uint64_t>(bytes.size()))
        .to_envelope();
  }
  put_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes a size_t so that callers can test a size before narrowing it to the 32 bits
// encode_remaining_length accepts.
std::optional<std::string> check_remaining_length(std::size_t length) {
  if (length <= kMaxRemainingLength) return std::nullopt;
  return AppError(codes::kMqttPacketTooLarge).with_param("length", static_cast<std::uint64_t>(length)).to_envelope();
}

// How a packet that has begun must keep coming: no read waits longer than `silence` for its bytes,
// and none goes past the packet's deadline. Meanwhile the worker, if it writes, gets its turns.
struct PacketPace {
  // Fixed for the whole packet; read_packet extends it once, when the length is known.
  Deadline deadline;
  // Starts again whenever bytes arrive, but never reaches past `deadline`.
  std::chrono::milliseconds silence;
  // Null means no turns to write: read_rest then waits in kBusy mode for the packet alone.
  const WritesWhileReading* writes = nullptr;
};

// Reads exactly `size` bytes of a packet that has begun. A packet that stops coming or misses its
// deadline fails, as a protocol failure, never as a tick.
std::optional<IoError> read_rest(BrokerConnection& connection, std::uint8_t* data, std::size_t size,
                                 const PacketPace& pace) {
  // With a size of 0 the loop is never entered, so an empty body needs no read and its data
  // pointer is not used.
  std::size_t done = 0;
  Deadline stalled = std::min(pace.deadline, std::chrono::steady_clock::now() + pace.silence);
  while (done < size) {
    Deadline deadline = stalled;
    WaitMode mode = WaitMode::kBusy;
    if (pace.writes) {
      // A turn before every read: what was queued since the last one goes now, not after the
      // packet, and an empty turn costs a look at the queue and the clock.
      if (auto written = pace.writes->write(); !written.ok()) return IoError{IoErrorKind::kOther, written.error()};
      // Waiting no longer than `due` lets a time-out mean two things: the writer's turn has come,
      // or the packet has stalled. The check against `stalled` below tells them apart.
      deadline = std::min(deadline, pace.writes->due());
      mode = WaitMode::kWritable;
    }
    ReadResult read = connection.read_some(data + done, size - done, deadline, mode);
    if (read.error) {
      // A wake only means something was queued. Going round again gives `write` its turn, and
      // `stalled` is not moved, so repeated wakes cannot prolong a silent packet.
      if (read.error->kind == IoErrorKind::kWoken) continue;
      if (read.error->kind != IoErrorKind::kTimedOut) return read.error;
      // The writer's turn came first: the packet still has its time.
      if (std::chrono::steady_clock::now() < stalled) continue;
      // Reported as kOther, not kTimedOut, because read_packet_or_idle takes kTimedOut for an idle
      // tick and would go on in the middle of a packet.
      return IoError{IoErrorKind::kOther, envelope(codes::kMqttPacketReadStalled)};
    }
    done += read.bytes;
    // Only received bytes renew the silence limit; time spent in `write` counts against it.
    stalled = std::min(pace.deadline, std::chrono::steady_clock::now() + pace.silence);
  }
  return std::nullopt;
}

Deadline after(std::chrono::milliseconds bound) { return std::chrono::steady_clock::now() + bound; }

// The time a packet of `length` bytes may take at the slowest rate read.
std::chrono::milliseconds time_at(std::uint32_t rate, std::uint32_t length) {
  // Multiplied in 64 bits, since the largest length times 1000 overflows 32. At 16,384 bytes a
  // second, 163,840 bytes get 10,000 ms. A rate of 0 counts as 1, which avoids dividing by zero.
  return std::chrono::milliseconds(std::uint64_t{length} * 1000 / std::max<std::uint32_t>(rate, 1));
}

// The caller must have checked that `body` holds at least `at` + 2 bytes.
std::uint16_t get_u16(const Bytes& body, std::size_t at) {
  return static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]);
}

std::variant<MqttPacket, IoError> decode_packet(std::uint8_t first_byte, Bytes body) {
  // The high four bits are the packet type; the low four are flags, read here only for a PUBLISH.
  switch (first_byte >> 4) {
    case kPacketTypeConnack:
      if (body.size() < 2) return protocol_error(codes::kMqttInvalidConnack);
      return MqttPacket{ConnAck{body[1]}};
    case kPacketTypePublish: {
      if (body.size() < 2) return protocol_error(codes::kMqttInvalidPublish);
      // Example: first byte 0x32 is a PUBLISH at QoS 1. With body 00 03 'a' '/' 'b' 00 07 and then
      // the payload, topic_length is 3, the packet identifier 7 is read at offset 5, and the
      // payload starts at offset 7.
      const std::size_t topic_length = get_u16(body, 0);
      if (body.size() < topic_length + 2) return protocol_error(codes::kMqttInvalidPublishTopic);
      Publish publish;
      publish.qos = static_cast<std::uint8_t>((first_byte >> 1) & 0x03);
      std::size_t payload_start = topic_length + 2;
      // The identifier is present only above QoS 0; reading it at QoS 0 would take two bytes of
      // payload.
      if (publish.qos != 0) {
        if (body.size() < topic_length + 4) return protocol_error(codes::kMqttInvalidPublishPacketId);
        publish.packet_id = get_u16(body, topic_length + 2);
        payload_start += 2;
      }
      publish.topic.assign(reinterpret_cast<const char*>(body.data()) + 2, topic_length);
      if (!is_valid_utf8(publish.topic)) return protocol_error(codes::kMqttInvalidPublishTopicUtf8);
      // A body that ends at payload_start gives an empty payload, which is valid.
      publish.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(payload_start), body.end());
      return MqttPacket{std::move(publish)};
    }
    case kPacketTypeSuback: return MqttPacket{SubAck{}};
    case kPacketTypePingresp: return MqttPacket{PingResp{}};
    default: return MqttPacket{OtherPacket{static_cast<std::uint8_t>(first_byte >> 4)}};
  }
}

// A packet over kMaxInboundPacketBytes, after its length: its head is kept and decoded, the rest
// read and dropped at the packet's pace; a PUBLISH comes without its payload.
std::variant<MqttPacket, IoError> read_oversized(BrokerConnection& connection, std::uint8_t first_byte,
                                                 std::uint32_t remaining, const PacketPace& pace) {
  // This covers the longest topic and an identifier, so decode_packet's length checks come out as
  // they would on the whole body.
  Bytes head(std::min<std::size_t>(remaining, kOversizedHeadBytes));
  if (auto error = read_rest(connection, head.data(), head.size(), pace)) return std::move(*error);
  Bytes chunk(kDropChunkBytes);
  // Example: of 1,048,577 bytes the head takes 65,539, and the other 983,038 go in fourteen full
  // chunks and one of 65,534.
  for (std::size_t left = remaining - head.size(); left > 0;) {
    const std::size_t size = std::min(left, chunk.size());
    if (auto error = read_rest(connection, chunk.data(), size, pace)) return std::move(*error);
    left -= size;
  }
  auto packet = decode_packet(first_byte, std::move(head));
  if (auto* decoded = std::get_if<MqttPacket>(&packet)) {
    if (auto* publish = std::get_if<Publish>(decoded)) {
      // The head may run on into the payload; that fragment is cleared so it cannot pass for a
      // whole message.
      publish->payload = Bytes();
      publish->dropped_length = remaining;
    }
  }
  return packet;
}

}  // namespace

Bytes encode_remaining_length(std::uint32_t value) {
  Bytes out;
  // Seven bits a digit, lowest first, the top bit set while more follow: 321 is 65 + 2 * 128 and
  // becomes 0xC1 0x02. The loop runs at least once, so 0 still gives one byte.
  do {
    std::uint8_t digit = value % 128;
    value /= 128;
    if (value > 0) digit |= 0x80;
    out.push_back(digit);
  } while (value > 0);
  return out;
}

Result<Bytes> encode_connect(std::string_view client_id, std::string_view user_name, std::string_view password,
                             std::uint16_t keep_alive, const std::optional<MqttWill>& will) {
  Bytes body;
  // The first error is held and later strings are skipped; the half-built body is dropped at the
  // end. The order of fields is fixed by the protocol: client id, will topic, will message, user
  // name, password.
  std::optional<std::string> error = put_string(body, as_bytes("MQTT"));
  body.push_back(kProtocolLevel);
  body.push_back(will ? kConnectFlagsWithWill : kConnectFlagsWithoutWill);
  put_u16(body, keep_alive);
  if (!error) error = put_string(body, as_bytes(client_id));
  if (will && !error) error = put_string(body, as_bytes(will->topic));
  if (will && !error) error = put_string(body, will->message);
  if (!error) error = put_string(body, as_bytes(user_name));
  if (!error) error = put_string(body, as_bytes(password));
  if (!error) error = check_remaining_length(body.size());
  if (error) return fail(std::move(*error));
  return body;
}

Result<Bytes> encode_subscribe(std::uint16_t packet_id, std::string_view topic_filter) {
  Bytes body;
  put_u16(body, packet_id);
  if (auto error = put_string(body, as_bytes(topic_filter))) return fail(std::move(*error));
  body.push_back(kSubscribeQos);
  return body;
}

Result<Bytes> encode_publish(std::string_view topic, std::span<const std::uint8_t> payload, bool retain) {
  Bytes variable;
  if (auto error = put_string(variable, as_bytes(topic))) return fail(std::move(*error));
  const std::size_t remaining = variable.size() + payload.size();
  if (auto error = check_remaining_length(remaining)) return fail(std::move(*error));
  // A three-byte topic and two-byte payload give a remaining length of 7 and a packet of 9 bytes.
  // QoS 0 carries no packet identifier.
  Bytes packet{retain ? kPublishRetainedHeader : kPublishHeader};
  const Bytes length = encode_remaining_length(static_cast<std::uint32_t>(remaining));
  packet.reserve(1 + length.size() + remaining);
  packet.insert(packet.end(), length.begin(), length.end());
  packet.insert(packet.end(), variable.begin(), variable.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Result<void> write_encoded_packet(BrokerConnection& connection, std::span<const std::uint8_t> packet,
                                  std::chrono::milliseconds bound) {
  if (auto error = connection.write_all(packet, after(bound))) return fail(std::move(error->text));
  if (connection.is_tls()) {
    if (auto error = connection.flush()) return fail(std::move(error->text));
  }
  return {};
}

Result<void> write_packet(BrokerConnection& connection, std::uint8_t first_byte, std::span<const std::uint8_t> body,
                          std::chrono::milliseconds bound) {
  if (auto error = check_remaining_length(body.size())) return fail(std::move(*error));
  Bytes packet{first_byte};
  const Bytes length = encode_remaining_length(static_cast<std::uint32_t>(body.size()));
  packet.reserve(1 + length.size() + body.size());
  packet.insert(packet.end(), length.begin(), length.end());
  packet.insert(packet.end(), body.begin(), body.end());
  return write_encoded_packet(connection, packet, bound);
}

// Writes the acknowledgement to the connection, not just its bytes: 0x40 0x02 and the identifier.
Result<void> encode_puback(BrokerConnection& connection, std::uint16_t packet_id) {
  Bytes body;
  put_u16(body, packet_id);
  return write_packet(connection, kPubackHeader, body);
}

Result<void> send_pingreq(BrokerConnection& connection) {
  static constexpr std::uint8_t kPingreq[] = {kPingreqHeader, 0x00};
  return write_encoded_packet(connection, kPingreq);
}

Result<void> send_disconnect(BrokerConnection& connection, std::chrono::milliseconds bound) {
  static constexpr std::uint8_t kDisconnect[] = {kDisconnectHeader, 0x00};
  return write_encoded_packet(connection, kDisconnect, bound);
}

std::variant<MqttPacket, IoError> read_packet(BrokerConnection& connection, WaitMode first_byte_mode, ReadBounds bounds,
                                              const WritesWhileReading* writes) {
  std::uint8_t first_byte = 0;
  // Until this byte arrives no packet has begun, so a time-out or wake here loses nothing and is
  // returned as it is.
  ReadResult first = connection.read_some(&first_byte, 1, after(bounds.first_byte), first_byte_mode);
  if (first.error) return std::move(*first.error);
  const auto began = std::chrono::steady_clock::now();
  PacketPace pace{began + bounds.silence, bounds.silence, writes};

  std::uint32_t remaining = 0;
  for (int index = 0;; ++index) {
    std::uint8_t digit = 0;
    if (auto error = read_rest(connection, &digit, 1, pace)) return std::move(*error);
    remaining |= static_cast<std::uint32_t>(digit & 0x7F) << (7 * index);
    if ((digit & 0x80) == 0) break;
    // A fourth digit that still announces another is refused, which also keeps the shift at 21
    // bits or less.
    if (index == 3) return protocol_error(codes::kMqttInvalidRemainingLength);
  }
  // Once its length is known, the packet has the time that length takes at the slowest rate read.
  pace.deadline += time_at(bounds.slowest_rate, remaining);
  if (remaining > kMaxInboundPacketBytes) return read_oversized(connection, first_byte, remaining, pace);

  Bytes body(remaining);
  if (auto error = read_rest(connection, body.data(), body.size(), pace)) return std::move(*error);
  return decode_packet(first_byte, std::move(body));
}

Result<std::optional<MqttPacket>> read_packet_or_idle(BrokerConnection& connection, ReadBounds bounds,
                                                      const WritesWhileReading* writes) {
  auto read = read_packet(connection, WaitMode::kIdle, bounds, writes);
  if (auto* packet = std::get_if<MqttPacket>(&read)) return std::optional<MqttPacket>(std::move(*packet));
  IoError& error = std::get<IoError>(read);
  // These kinds can only stem from the first-byte wait, as read_rest turns neither into a result;
  // an idle tick therefore always falls between packets.
  if (error.kind == IoErrorKind::kTimedOut || error.kind == IoErrorKind::kWoken) return std::optional<MqttPacket>();
  return fail(std::move(error.text));
}

}  // namespace zanthore::mqtt_service
