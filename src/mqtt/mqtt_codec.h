#pragma once
// The MQTT 3.1.1 packets the client speaks: writers of CONNECT, SUBSCRIBE, PUBLISH (QoS 0),
// PUBACK and PINGREQ, and one blocking reader of the next inbound control packet. The byte layout
// lives here and nowhere else. Called only on the worker thread that owns the connection.

#include <chrono>
#include <cstdint>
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

inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;  // four length bytes
inline constexpr std::size_t kMaxStringLength = 65'535;
// How long a packet whose first byte has arrived may wait for its next byte before the read fails;
// it never becomes an idle tick, which would lose the stream's framing.
inline constexpr std::chrono::milliseconds kPacketStallBound{10'000};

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

// Frames `body` behind `first_byte` and writes it in one piece; refuses a body over the limit.
Result<void> write_packet(BrokerConnection& connection, std::uint8_t first_byte, std::span<const std::uint8_t> body);
// Writes a packet that is already framed, in one piece, then flushes a TLS connection.
Result<void> write_encoded_packet(BrokerConnection& connection, std::span<const std::uint8_t> packet);
Result<void> encode_puback(BrokerConnection& connection, std::uint16_t packet_id);
Result<void> send_pingreq(BrokerConnection& connection);

// The next inbound packet. Transport errors come back unchanged (a read time-out before the
// first byte as kTimedOut); protocol failures as kInvalidData whose text is an error envelope.
std::variant<MqttPacket, IoError> read_packet(BrokerConnection& connection,
                                              std::chrono::milliseconds stall_bound = kPacketStallBound);

// As read_packet, with no packet (an idle tick) when nothing arrived within the read time-out;
// any other failure is its text.
Result<std::optional<MqttPacket>> read_packet_or_idle(BrokerConnection& connection,
                                                      std::chrono::milliseconds stall_bound = kPacketStallBound);

}  // namespace zanthore::mqtt_service
