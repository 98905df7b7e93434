#pragma once
// The MQTT 3.1.1 packets the client speaks: writers of CONNECT, SUBSCRIBE, PUBLISH (QoS 0),
// PUBACK and PINGREQ, and one blocking reader of the next inbound control packet. The byte layout
// lives here and nowhere else. Called only on the worker thread that owns the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "mqtt/broker_connection.h"

namespace zanthore::mqtt_service {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kConnectHeader = 0x10;
inline constexpr std::uint8_t kSubscribeHeader = 0x82;
inline constexpr std::uint8_t kPublishHeader = 0x30;
inline constexpr std::uint8_t kPublishRetainedHeader = 0x31;
inline constexpr std::uint8_t kPubackHeader = 0x40;
inline constexpr std::uint8_t kPingreqHeader = 0xC0;

inline constexpr std::uint8_t kDisconnectHeader = 0xE0;

inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;  // four length bytes
inline constexpr std::size_t kMaxStringLength = 65'535;
// The largest inbound packet read whole: far above anything of this protocol. Of a longer one only
// the head is kept (a PUBLISH's topic and packet identifier) and the rest is read and dropped, so
// the stream stays in step and the memory bound holds for any announced length.
inline constexpr std::uint32_t kMaxInboundPacketBytes = 1024 * 1024;

// The slowest a packet that has begun may arrive on average: a large message on a slow line (a
// remote broker over TLS, a line that loses segments) is read whole, while a peer that trickles a
// packet still fails within a time its length sets.
inline constexpr std::uint32_t kSlowestInboundBytesPerSecond = 16 * 1024;

// How long a read waits: for the first byte of a packet; then, once that byte is in, for each
// further byte (`silence`: a packet that stops coming fails), and for the whole packet, which must
// be in by `silence` plus its length at `slowest_rate`. A packet that misses either fails; it never
// becomes an idle tick, which would lose the framing.
struct ReadBounds {
  std::chrono::milliseconds first_byte = kBrokerReadTimeout;
  std::chrono::milliseconds silence = kBrokerReadTimeout;
  std::uint32_t slowest_rate = kSlowestInboundBytesPerSecond;
};

// The worker's turns to write while a packet arrives, however long it takes: between two reads of
// a packet that has begun the reader hands the connection to `write`, which sends what waits (the
// messages queued meanwhile, a PINGREQ once due). A wake (a message queued) ends the reader's wait
// for the next bytes at once, and so does `due` (when the next PINGREQ falls due): messages out go
// while a long message comes in, and the broker hears from us within its keep-alive. A write does
// not disturb the inbound framing, and the packet's own bounds run on meanwhile.
struct WritesWhileReading {
  std::function<Deadline()> due;
  std::function<Result<void>()> write;
};

struct MqttWill {
  std::string topic;
  Bytes message;
};

struct ConnAck {
  std::uint8_t return_code = 0;
  bool operator==(const ConnAck&) const = default;
};
struct SubAck {
  bool operator==(const SubAck&) const = default;
};
struct Publish {
  std::string topic;
  Bytes payload;
  std::uint8_t qos = 0;  // bits 2-1 of the first byte as they stand, 0 to 3
  std::optional<std::uint16_t> packet_id;
  // Of a packet over kMaxInboundPacketBytes, its remaining length: its payload was read and
  // dropped, and `payload` is empty.
  std::optional<std::uint32_t> dropped_length;
  bool operator==(const Publish&) const = default;
};
struct PingResp {
  bool operator==(const PingResp&) const = default;
};
struct OtherPacket {
  std::uint8_t packet_type = 0;
  bool operator==(const OtherPacket&) const = default;
};

using MqttPacket = std::variant<ConnAck, SubAck, Publish, PingResp, OtherPacket>;

// The remaining-length field of a value up to kMaxRemainingLength.
Bytes encode_remaining_length(std::uint32_t value);

// The CONNECT body; the will, when given, is retained at QoS 1. User name and password are always
// written, empty or not. Strings over 65,535 bytes are refused.
Result<Bytes> encode_connect(std::string_view client_id, std::string_view user_name, std::string_view password,
                             std::uint16_t keep_alive, const std::optional<MqttWill>& will);
// The SUBSCRIBE body: one topic filter at QoS 1.
Result<Bytes> encode_subscribe(std::uint16_t packet_id, std::string_view topic_filter);
// The whole PUBLISH packet at QoS 0, fixed header included; write it with write_encoded_packet.
Result<Bytes> encode_publish(std::string_view topic, std::span<const std::uint8_t> payload, bool retain);

// Each writer puts its packet on the connection in one piece within `bound` (the write time-out
// unless said otherwise), then flushes a TLS connection.
// Frames `body` behind `first_byte`; refuses a body over the limit.
Result<void> write_packet(BrokerConnection& connection, std::uint8_t first_byte, std::span<const std::uint8_t> body,
                          std::chrono::milliseconds bound = kBrokerWriteTimeout);
// A packet that is already framed.
Result<void> write_encoded_packet(BrokerConnection& connection, std::span<const std::uint8_t> packet,
                                  std::chrono::milliseconds bound = kBrokerWriteTimeout);
Result<void> encode_puback(BrokerConnection& connection, std::uint16_t packet_id);
Result<void> send_pingreq(BrokerConnection& connection);
// DISCONNECT: the broker then drops the will instead of publishing it.
Result<void> send_disconnect(BrokerConnection& connection, std::chrono::milliseconds bound = kBrokerWriteTimeout);

// The next inbound packet. Transport errors come back unchanged (no first byte within its bound
// as kTimedOut, a wake of an idle wait as kWoken); a packet that stops coming or does not arrive
// whole within its bounds fails with mqtt.packet_read_stalled; protocol failures as kInvalidData
// whose text is an error envelope. A packet over kMaxInboundPacketBytes is read past within the same bounds: a
// PUBLISH comes without its payload (Publish::dropped_length), any other as its type decodes from
// its first bytes. `first_byte_mode` says whether a wake ends the wait for the first byte. With
// `writes`, a packet that has begun is read between the worker's writes, whose failure ends the
// read with its text.
std::variant<MqttPacket, IoError> read_packet(BrokerConnection& connection, WaitMode first_byte_mode = WaitMode::kBusy,
                                              ReadBounds bounds = {}, const WritesWhileReading* writes = nullptr);

// As read_packet with an idle first-byte wait: no packet (an idle tick) when nothing arrived
// within the bound or the worker was woken; any other failure is its text.
Result<std::optional<MqttPacket>> read_packet_or_idle(BrokerConnection& connection, ReadBounds bounds = {},
                                                      const WritesWhileReading* writes = nullptr);

}  // namespace zanthore::mqtt_service
