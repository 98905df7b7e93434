#pragma once
// The MQTT broker's address and the one connection a session's worker thread opens to it: TCP with
// fixed time-outs, optionally inside a TLS client session that trusts only the root set compiled
// into the program. A connection is owned and used by exactly one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zanthore::mqtt_service {

inline constexpr std::chrono::seconds kBrokerConnectTimeout{10};
inline constexpr std::chrono::seconds kBrokerReadTimeout{1};
inline constexpr std::chrono::seconds kBrokerWriteTimeout{10};

inline constexpr std::uint16_t kMqttDefaultPort = 1883;
inline constexpr std::uint16_t kMqttTlsDefaultPort = 8883;

struct BrokerEndpoint {
  std::string host;  // as the URL parser serialises it; an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool tls = false;

  bool operator==(const BrokerEndpoint&) const = default;
};

enum class IoErrorKind {
  kTimedOut,       // nothing arrived within the read time-out, or a write did not finish in time
  kUnexpectedEof,  // the peer closed the stream
  kInvalidData,    // the bytes broke the protocol
  kOther,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string text;  // the display text; for protocol failures an error envelope
};

struct ReadResult {
  std::size_t bytes = 0;
  std::optional<IoError> error;
};

class BrokerConnection {
 public:
  // Takes over a connected stream socket and gives it the time-outs of every connection (tests
  // use socket pairs; no-delay is set where the socket supports it).
  static Result<BrokerConnection> adopt_plain_socket(int fd);

  BrokerConnection(BrokerConnection&&) noexcept;
  BrokerConnection& operator=(BrokerConnection&&) noexcept;
  ~BrokerConnection();  // closes the socket; sends neither a TLS close notification nor DISCONNECT

  bool is_tls() const;

  // Blocks until at least one byte arrived, at most `size`; after the read time-out without
  // data the error is kTimedOut. Under TLS the first call completes the handshake.
  ReadResult read_some(std::uint8_t* data, std::size_t size);
  // Under TLS the first write runs the handshake, retried while it waits for the broker, within
  // the write time-out; certificate and handshake failures are the error of that write.
  std::optional<IoError> write_all(std::span<const std::uint8_t> bytes);
  // Pushes buffered TLS records to the socket; nothing to do for a plain connection.
  std::optional<IoError> flush();

  struct Impl;

 private:
  explicit BrokerConnection(std::unique_ptr<Impl> impl);
  friend Result<BrokerConnection> connect_broker(const BrokerEndpoint&, const std::optional<std::string>&);

  std::unique_ptr<Impl> impl_;
};

// The text without any '/' at its end (all of them; nothing else is trimmed).
std::string trim_trailing_slashes(std::string_view text);

// Reads a broker URI: TLS for the schemes ssl and mqtts and for the URL Standard's secure schemes
// https and wss; the port as written, else the scheme's default, else 8883 with TLS and 1883
// without. User information, path, query and fragment are ignored.
Result<BrokerEndpoint> parse_broker_url(std::string_view uri);

// Opens the connection to the first address the resolver gives. `extra_trust_anchor_pem` adds one
// root certificate (PEM) to the built-in set; it exists for tests and the program passes none.
Result<BrokerConnection> connect_broker(const BrokerEndpoint& endpoint,
                                        const std::optional<std::string>& extra_trust_anchor_pem = std::nullopt);

// True when `host` may name a TLS server: an IP address literal or a DNS name.
bool is_valid_tls_server_name(std::string_view host);

}  // namespace zanthore::mqtt_service
