#pragma once
// The MQTT broker's address and the one connection a session's worker thread opens to it: TCP with
// fixed time-outs, optionally inside a TLS client session that trusts only the root set compiled
// into the program. A connection is owned and used by exactly one thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vrex_framework/ShutdownSignal.h"

namespace zanthore::mqtt_service {

inline constexpr std::chrono::seconds kBrokerConnectTimeout{10};
// The longest wait for the first byte of a packet, and the longest a packet that has begun may go
// without a byte.
inline constexpr std::chrono::seconds kBrokerReadTimeout{1};
// The longest one outbound packet may take to be written in all.
inline constexpr std::chrono::seconds kBrokerWriteTimeout{10};

inline constexpr std::uint16_t kMqttDefaultPort = 1883;
inline constexpr std::uint16_t kMqttTlsDefaultPort = 8883;

using Deadline = std::chrono::steady_clock::time_point;

struct BrokerEndpoint {
  std::string host;  // as the URL parser serialises it; an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool tls = false;

  bool operator==(const BrokerEndpoint&) const = default;
};

enum class IoErrorKind {
  kTimedOut,       // nothing arrived within the wait, or a write did not finish in time
  kWoken,          // an idle wait ended early because the worker was woken
  kStopped,        // the session's stop flag or the program's shutdown ended the wait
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

// Lets other threads end the worker's waits on its connection: a readable descriptor that the
// connection polls beside its socket. notify() may be called from any thread; consume() belongs
// to the worker.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() const;
  // Clears the signal; true when it had been given since the last call.
  bool consume() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What may end a connection's wait before its deadline. Without a wake signal, a stop flag and a
// shutdown signal only the deadline does. The shutdown signal is the program's current one unless
// given: a closing program ends the waits of every connection, in any mode, as a stop does.
struct ConnectionSignals {
  std::shared_ptr<const WakeSignal> wake;
  std::shared_ptr<const std::atomic<bool>> stop;
  std::shared_ptr<const vrex::framework::ShutdownSignal> shutdown = vrex::framework::currentShutdownSignal();
};

enum class WaitMode {
  kIdle,  // waiting for the next packet: a wake ends the wait (kWoken)
  kBusy,  // inside a packet or a write: a wake counts only when the stop flag is raised (kStopped)
  // inside a packet whose reader lets the worker write between its reads: a wake ends the wait
  // (kWoken) so that what was queued goes out; a raised stop flag ends it as kStopped
  kWritable,
};

class BrokerConnection {
 public:
  // Takes over a connected stream socket and gives it the settings of every connection (tests
  // use socket pairs; no-delay is set where the socket supports it).
  static Result<BrokerConnection> adopt_plain_socket(int fd, ConnectionSignals signals = {});

  BrokerConnection(BrokerConnection&&) noexcept;
  BrokerConnection& operator=(BrokerConnection&&) noexcept;
  ~BrokerConnection();  // closes the socket; sends no TLS close notification

  bool is_tls() const;

  // Blocks until at least one byte arrived, at most `size`. At the deadline the error is
  // kTimedOut; a wake or a stop ends the wait as `mode` says. Under TLS the first call completes
  // the handshake.
  ReadResult read_some(std::uint8_t* data, std::size_t size, Deadline deadline, WaitMode mode);
  // Writes every byte by the deadline; a stop ends the write (kStopped). Under TLS the first
  // write runs the handshake; certificate and handshake failures are the error of that write. A
  // write that fails leaves the stream unusable for writing (broken()).
  std::optional<IoError> write_all(std::span<const std::uint8_t> bytes, Deadline deadline);
  // Pushes buffered TLS records to the socket; nothing to do for a plain connection.
  std::optional<IoError> flush();
  // True once a write has failed: part of a packet may be on the wire, so nothing more may follow.
  bool broken() const;
  // From now on only deadlines end the waits (the stop sequence's own writes), the program's
  // shutdown included.
  void clear_signals();

  struct Impl;

 private:
  explicit BrokerConnection(std::unique_ptr<Impl> impl);
  friend Result<BrokerConnection> connect_broker(const BrokerEndpoint&, const std::optional<std::string>&,
                                                 const ConnectionSignals&);

  std::unique_ptr<Impl> impl_;
};

// The text without any '/' at its end (all of them; nothing else is trimmed).
std::string trim_trailing_slashes(std::string_view text);

// Reads a broker URI: TLS for the schemes ssl and mqtts and for the URL Standard's secure schemes
// https and wss; the port as written, else the scheme's default, else 8883 with TLS and 1883
// without. User information, path, query and fragment are ignored.
Result<BrokerEndpoint> parse_broker_url(std::string_view uri);

// Opens the connection to the first address the resolver gives, within the connect time-out;
// a raised stop flag or shutdown signal ends the resolution or the connect at once. `extra_trust_anchor_pem` adds one
// root certificate (PEM) to the built-in set; it exists for tests and the program passes none.
Result<BrokerConnection> connect_broker(const BrokerEndpoint& endpoint,
                                        const std::optional<std::string>& extra_trust_anchor_pem = std::nullopt,
                                        const ConnectionSignals& signals = {});

// True when `host` may name a TLS server: an IP address literal or a DNS name.
bool is_valid_tls_server_name(std::string_view host);

}  // namespace zanthore::mqtt_service
