/*
 * Opens a TCP connection to an MQTT broker, plain or under TLS, and moves bytes over it so that
 * each wait has a deadline. parse_broker_url makes an endpoint, connect_broker resolves it,
 * connects and prepares TLS, and the handshake itself runs inside the first read or write. The
 * socket is non-blocking: reads and writes try it first and, when it is not ready, go to
 * Impl::wait, which polls it together with the wake and shutdown signals. A failed write marks the
 * connection broken, and later writes are refused.
 */
#include "mqtt/broker_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/whatwg_url.h"
#include "mqtt/broker_root_certificates.h"

namespace zanthore::mqtt_service {
namespace {

std::string os_error_text(int error_number) {
  return param_text(std::error_code(error_number, std::system_category()));
}

bool is_would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

// ETIMEDOUT from the network gets the same kind as a passed deadline, so the kind alone does not
// say which of the two it was; the text can.
IoError os_io_error(int error_number) {
  return IoError{
      is_would_block(error_number) || error_number == ETIMEDOUT ? IoErrorKind::kTimedOut : IoErrorKind::kOther,
      os_error_text(error_number)};
}

IoError eof_error() { return IoError{IoErrorKind::kUnexpectedEof, "unexpected end of stream"}; }

constexpr std::string_view kStoppedText = "the session is stopping";
// How often a resolution that runs on its own thread is looked in on for a stop.
constexpr std::chrono::milliseconds kResolveStopCheck{50};

IoError stopped_error() { return IoError{IoErrorKind::kStopped, std::string(kStoppedText)}; }

bool shutdown_raised(const ConnectionSignals& signals) { return signals.shutdown && signals.shutdown->raised(); }

// Every connection's socket: non-blocking (each wait is a poll with its own deadline) and
// without Nagle's algorithm.
std::optional<std::string> apply_socket_options(int fd) {
  // The present flags are read first and kept, since F_SETFL replaces the whole set.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_error_text(errno);
  const int on = 1;
  // A socket that is not TCP, such as one of a Unix socket pair handed to adopt_plain_socket, has
  // no such option; those two errors are accepted, others fail the connection.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 && errno != EOPNOTSUPP && errno != ENOPROTOOPT) {
    return os_error_text(errno);
  }
  return std::nullopt;
}

// ---- the built-in roots ----

std::vector<X509*> parse_pem_certificates(std::string_view pem) {
  // The caller owns the certificates, one reference each. Reading stops at the first block that
  // does not parse: the ones before it are returned, the ones after it are not, and text without a
  // certificate gives an empty list.
  std::vector<X509*> certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
  BIO_free(bio);
  ERR_clear_error();  // the end of the input reads as an error
  return certificates;
}

const std::vector<X509*>& builtin_roots() {
  // Parsed once and never destroyed: connections on other threads may still use them at exit.
  static const auto* const roots = new std::vector<X509*>(parse_pem_certificates(builtin_root_certificates_pem()));
  return *roots;
}

// ---- a BIO over our socket ----
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a closed connection; ours
// sends with MSG_NOSIGNAL and remembers the last socket error for the error texts.

struct SocketBioState {
  int fd = -1;
  // The errno of the last failed call, or 0 after the end of the stream. OpenSSL passes no errno
  // on, so tls_failure takes the reason from here.
  int last_errno = 0;
};

int socket_bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it the same -1 means
    // that the connection failed.
    if (is_would_block(errno)) BIO_set_retry_write(bio);
    return -1;
  }
}

int socket_bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t received = recv(state->fd, data, static_cast<std::size_t>(length), 0);
    if (received >= 0) {
      // Clears an EAGAIN left by an earlier call, which tls_failure would otherwise report in
      // place of the end of the stream.
      if (received == 0) state->last_errno = 0;
      return static_cast<int>(received);
    }
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (is_would_block(errno)) BIO_set_retry_read(bio);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure, so
// flush answers 1 though there is nothing to do. Other commands answer 0, which means not
// supported.
long socket_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_bio_create(BIO* bio) {
  // A BIO that is not marked initialised is refused by BIO_read and BIO_write. No destroy callback
  // exists, so freeing the BIO leaves the socket open for Impl to close.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once, on first use, and shared by all TLS connections; the initialisation of a local
  // static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mqtt broker socket");
    BIO_meth_set_write(m, socket_bio_write);
    BIO_meth_set_read(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, socket_bio_create);
    return m;
  }();
  return method;
}

std::string openssl_error_text() {
  // Takes the oldest entry of this thread's error queue, which is the first cause, and drops the
  // rest so that it cannot colour the next call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS error " + std::to_string(code);
}

// Underscores are accepted beside letters, digits and hyphens. Plain ranges instead of isalnum
// keep the answer independent of the locale.
bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  // Large enough for either family, so one buffer serves both attempts; the address itself is not
  // used.
  in6_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

// Non-blocking, so that consume() returns at once when nothing was signalled. If eventfd fails,
// fd_ is -1, which poll skips: waits then go on without being woken.
WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) close(fd_);
}

void WakeSignal::notify() const {
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a wake needs.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

// Reading an eventfd returns its count and sets it to 0, so three notifies before one consume make
// one wake, and the next consume gives false.
bool WakeSignal::consume() const {
  std::uint64_t count = 0;
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

struct BrokerConnection::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  // The TLS BIO keeps a pointer to this member, so an Impl must stay where it is. Moving a
  // BrokerConnection moves just the unique_ptr, which leaves the address unchanged.
  SocketBioState bio_state;
  // Also tells tls_failure whether the certificate's verdict can be the reason of an error.
  bool handshake_done = false;
  // Set by write_all on any write error, a timeout or a stop included; a failed read does not set
  // it.
  bool broken = false;
  // A wake seen during a busy wait, handed to the next wait that a wake ends.
  bool wake_pending = false;
  ConnectionSignals signals;

  enum class Wait { kReady, kTimedOut, kWoken, kStopped, kShutDown, kFailed };
  struct WaitOutcome {
    Wait wait = Wait::kReady;
    int error_number = 0;
  };

  ~Impl() {
    // SSL_free frees the BIO with it, which uses the descriptor without owning it, so the socket
    // is closed here afterwards, exactly once.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  bool stop_raised() const { return signals.stop && signals.stop->load(); }

  // Polls the socket for `events` beside the wake and shutdown signals until it is ready, the
  // deadline passes, the program shuts down, or a wake or a stop ends the wait as `mode` says.
  WaitOutcome wait(short events, Deadline deadline, WaitMode mode) {
    // Each turn looks at the signals first, then at the deadline, then at the socket. A passed
    // deadline therefore ends the wait even if the socket has become ready, which is why callers
    // try the socket before they wait.
    for (;;) {
      if (shutdown_raised(signals)) return {Wait::kShutDown};
      // An idle wait reports a stop as kWoken too, so its caller has to look at the stop flag to
      // tell the two apart. In the other modes a stop is an error of its own.
      if (mode == WaitMode::kIdle && (wake_pending || stop_raised())) {
        wake_pending = false;
        return {Wait::kWoken};
      }
      if (mode != WaitMode::kIdle && stop_raised()) return {Wait::kStopped};
      // In kBusy mode neither branch takes the wake: it stays in wake_pending until an idle or
      // writable wait reports it, so a packet under way is not cut and the wake is not lost.
      if (mode == WaitMode::kWritable && wake_pending) {
        wake_pending = false;
        return {Wait::kWoken};
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return {Wait::kTimedOut};
      // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // poll skips negative descriptors, so an absent signal takes its slot as -1. The stop flag
      // has no descriptor: raised alone it is seen on the next turn, so whoever raises it needs a
      // notify of the wake to end a poll already running.
      pollfd fds[3] = {{fd, events, 0},
                       {signals.wake ? signals.wake->fd() : -1, POLLIN, 0},
                       {signals.shutdown ? signals.shutdown->fd() : -1, POLLIN, 0}};
      const int ready = poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (ready < 0) {
        // The next turn works out the time left again, so interruptions do not extend the
        // deadline.
        if (errno == EINTR) continue;
        return {Wait::kFailed, errno};
      }
      // Emptied at once, or the descriptor would stay readable and a busy wait would spin. If the
      // socket is ready in the same poll, that is returned and the wake stays pending.
      if ((fds[1].revents & POLLIN) != 0 && signals.wake->consume()) wake_pending = true;
      // An error or a hang-up counts as ready: the next call on the socket reports it.
      if (fds[0].revents != 0) return {Wait::kReady};
    }
  }

  // The error of a wait that did not end ready; `timed_out` is the text of a passed deadline.
  static IoError wait_error(WaitOutcome outcome, std::string timed_out) {
    switch (outcome.wait) {
      case Wait::kWoken: return IoError{IoErrorKind::kWoken, "woken"};
      case Wait::kStopped: return stopped_error();
      // Shutdown and stop share the kind kStopped; the text alone differs.
      case Wait::kShutDown: return IoError{IoErrorKind::kStopped, std::string(vrex::framework::kShutdownText)};
      case Wait::kFailed: return os_io_error(outcome.error_number);
      case Wait::kTimedOut:
      case Wait::kReady: break;
    }
    return IoError{IoErrorKind::kTimedOut, std::move(timed_out)};
  }

  IoError tls_failure(int result, std::string_view during) {
    // Asked before anything clears the error queue, since SSL_get_error judges by the queue as
    // well as by the result.
    const int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return eof_error();
    }
    // The BIO failed and OpenSSL recorded nothing, so the errno kept by the BIO is the cause, and
    // 0 there means that the peer closed.
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return bio_state.last_errno != 0 ? os_io_error(bio_state.last_errno) : eof_error();
    }
    // During the handshake a rejected certificate otherwise shows as a general verification
    // failure; this names the reason. Afterwards the verdict is settled and has nothing to do with
    // the error.
    const long verify = SSL_get_verify_result(ssl);
    if (!handshake_done && verify != X509_V_OK) {
      ERR_clear_error();
      return IoError{IoErrorKind::kOther,
                     std::string(during) + ": invalid peer certificate: " + X509_verify_cert_error_string(verify)};
    }
    return IoError{IoErrorKind::kOther, std::string(during) + ": " + openssl_error_text()};
  }

  // What a TLS call that wants the socket waits for; none when it failed for good.
  static std::optional<short> tls_wants(int kind) {
    // The direction comes from OpenSSL and not from the call: a read may have to send first, and a
    // write may have to receive.
    if (kind == SSL_ERROR_WANT_READ) return static_cast<short>(POLLIN);
    if (kind == SSL_ERROR_WANT_WRITE) return static_cast<short>(POLLOUT);
    return std::nullopt;
  }

  std::optional<IoError> handshake(Deadline deadline) {
    for (;;) {
      // Old entries in this thread's queue would make SSL_get_error report a failure where the
      // call just wants the socket. Each TLS call in this class is preceded by such a clearing.
      ERR_clear_error();
      const int result = SSL_connect(ssl);
      if (result == 1) {
        handshake_done = true;
        return std::nullopt;
      }
      const auto wants = tls_wants(SSL_get_error(ssl, result));
      if (!wants) return tls_failure(result, "TLS handshake failed");
      ERR_clear_error();
      // SSL_connect is called again after this wait and goes on where it was. Busy mode keeps a
      // wake from ending the handshake halfway.
      const WaitOutcome waited = wait(*wants, deadline, WaitMode::kBusy);
      if (waited.wait != Wait::kReady) {
        return wait_error(waited, "TLS handshake failed: " + os_error_text(ETIMEDOUT));
      }
    }
  }

  ReadResult read_plain(std::uint8_t* data, std::size_t size, Deadline deadline, WaitMode mode) {
    for (;;) {
      // Tried before the wait, so bytes that have already arrived are returned even when the
      // deadline has passed or a stop is raised.
      const ssize_t received = recv(fd, data, size, 0);
      if (received > 0) return ReadResult{static_cast<std::size_t>(received), std::nullopt};
      // Means the end of the stream, because read_some has already turned away a size of 0, for
      // which recv may also return 0.
      if (received == 0) return ReadResult{0, eof_error()};
      if (errno == EINTR) continue;
      if (!is_would_block(errno)) return ReadResult{0, os_io_error(errno)};
      const WaitOutcome waited = wait(POLLIN, deadline, mode);
      if (waited.wait != Wait::kReady) return ReadResult{0, wait_error(waited, os_error_text(EAGAIN))};
    }
  }

  ReadResult read_tls(std::uint8_t* data, std::size_t size, Deadline deadline, WaitMode mode) {
    if (!handshake_done) {
      // Uses up part of the read's own deadline, and runs in busy mode even for an idle read.
      if (auto error = handshake(deadline)) return ReadResult{0, std::move(error)};
    }
    for (;;) {
      ERR_clear_error();
      // Asked before polling, since OpenSSL may hold decrypted bytes from an earlier record while
      // the socket itself is empty; a poll would then wait for data that is already here.
      const int received = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (received > 0) return ReadResult{static_cast<std::size_t>(received), std::nullopt};
      const auto wants = tls_wants(SSL_get_error(ssl, received));
      if (!wants) return ReadResult{0, tls_failure(received, "TLS read failed")};
      ERR_clear_error();
      const WaitOutcome waited = wait(*wants, deadline, mode);
      if (waited.wait != Wait::kReady) return ReadResult{0, wait_error(waited, os_error_text(EAGAIN))};
    }
  }

  std::optional<IoError> write_plain(std::span<const std::uint8_t> bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        // Of 1000 bytes the kernel may take 600; the next turn offers the remaining 400 from
        // offset 600. After an error the caller is not told how much went out.
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && !is_would_block(errno)) return os_io_error(errno);
      const WaitOutcome waited = wait(POLLOUT, deadline, WaitMode::kBusy);
      if (waited.wait != Wait::kReady)
        return wait_error(waited, AppError(codes::kMqttPacketWriteStalled).to_envelope());
    }
    return std::nullopt;
  }

  std::optional<IoError> write_tls(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (!handshake_done) {
      if (auto error = handshake(deadline)) return error;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
      // A retried write passes the same bytes again, as OpenSSL requires.
      const int sent = SSL_write(ssl, bytes.data() + done, chunk);
      // Partial writes are not enabled, so a positive result covers the whole chunk, and `done`
      // stays put until then. More than one chunk is needed just above INT_MAX bytes.
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      const auto wants = tls_wants(SSL_get_error(ssl, sent));
      if (!wants) return tls_failure(sent, "TLS write failed");
      ERR_clear_error();
      const WaitOutcome waited = wait(*wants, deadline, WaitMode::kBusy);
      if (waited.wait != Wait::kReady)
        return wait_error(waited, AppError(codes::kMqttPacketWriteStalled).to_envelope());
    }
    return std::nullopt;
  }
};

BrokerConnection::BrokerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrokerConnection::BrokerConnection(BrokerConnection&&) noexcept = default;
BrokerConnection& BrokerConnection::operator=(BrokerConnection&&) noexcept = default;
// Defaulted down here, where Impl is complete, because unique_ptr needs the full type to destroy
// it.
BrokerConnection::~BrokerConnection() = default;

// Takes ownership of `fd` at once: when the options cannot be set, the Impl closes it on the way
// out, so the caller must not close it after an error.
Result<BrokerConnection> BrokerConnection::adopt_plain_socket(int fd, ConnectionSignals signals) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->signals = std::move(signals);
  if (auto error = apply_socket_options(fd)) return fail(std::move(*error));
  return BrokerConnection(std::move(impl));
}

// True as soon as TLS is set up, which is before the handshake and so before the peer's
// certificate was checked.
bool BrokerConnection::is_tls() const { return impl_->ssl != nullptr; }

bool BrokerConnection::broken() const { return impl_->broken; }

// Afterwards a raised stop or shutdown no longer refuses a wait, so a caller can still exchange
// bytes while its session ends. A wake that is already pending stays pending.
void BrokerConnection::clear_signals() { impl_->signals = ConnectionSignals{nullptr, nullptr, nullptr}; }

ReadResult BrokerConnection::read_some(std::uint8_t* data, std::size_t size, Deadline deadline, WaitMode mode) {
  // Answered here as an empty success, as a read of 0 bytes further down could be taken for the
  // end of the stream.
  if (size == 0) return {};
  return impl_->ssl == nullptr ? impl_->read_plain(data, size, deadline, mode)
                               : impl_->read_tls(data, size, deadline, mode);
}

std::optional<IoError> BrokerConnection::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  // The failed write may have left half a packet with the broker, which would read the next bytes
  // as the rest of it.
  if (impl_->broken) return IoError{IoErrorKind::kOther, "the connection failed in an earlier write"};
  auto error = impl_->ssl == nullptr ? impl_->write_plain(bytes, deadline) : impl_->write_tls(bytes, deadline);
  if (error) impl_->broken = true;
  return error;
}

std::optional<IoError> BrokerConnection::flush() {
  if (impl_->ssl == nullptr) return std::nullopt;
  // Our BIO hands every record to the socket as it is written, so there is nothing left over.
  BIO_flush(SSL_get_wbio(impl_->ssl));
  return std::nullopt;
}

std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

Result<BrokerEndpoint> parse_broker_url(std::string_view uri) {
  Result<WhatwgUrl> url = parse_whatwg_url(uri);
  if (!url) return fail(std::move(url).error());
  if (!url->host) return fail(AppError(codes::kMqttBrokerUrlInvalid).to_envelope());
  const std::string& scheme = url->scheme;  // already lower case
  // The secure schemes of the URL Standard carry TLS too: their default port is the TLS port,
  // and the connection carries the broker password.
  const bool tls = scheme == "ssl" || scheme == "mqtts" || scheme == "https" || scheme == "wss";
  BrokerEndpoint endpoint;
  endpoint.host = *url->host;
  endpoint.tls = tls;
  if (url->port) {
    endpoint.port = *url->port;
  } else if (const auto default_port = default_port_of_scheme(scheme)) {
    endpoint.port = *default_port;
  } else {
    endpoint.port = tls ? kMqttTlsDefaultPort : kMqttDefaultPort;
  }
  return endpoint;
}

bool is_valid_tls_server_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  std::string_view name = host;
  // One final dot marks a fully qualified name and is allowed; it does not count towards the 253
  // characters. connect_broker removes it as well before it hands the name to OpenSSL.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  std::size_t start = 0;
  // `<=` gives the empty label after a trailing dot a turn of its own: `a..` is `a.` by now, and
  // its second label, starting at 2 with size 2, is refused. With `<` it would pass.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_dns_label_char)) return false;
    last_label = label;
    start = dot + 1;
  }
  // An all-numeric last label would read as an address, and is none.
  return !std::all_of(last_label.begin(), last_label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The first address of one resolution, copied out of the resolver's list.
struct FirstAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  int protocol = 0;
};

// One resolution on a thread of its own, so that waiting for it can end at a deadline or a stop;
// a resolver that answers later finds nobody waiting and frees its answer itself.
struct PendingResolution {
  // Guards the fields below while the resolver thread and the waiting caller share them. Both hold
  // the object through a shared_ptr, so the one that leaves last frees the address list.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int code = 0;
  // Carried over by hand, because errno belongs to the thread that made the call.
  int error_number = 0;
  addrinfo* list = nullptr;

  ~PendingResolution() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// Copies what a connection needs, so the list may be freed afterwards. `error_number` counts only
// for EAI_SYSTEM; the other codes have their own text.
Result<FirstAddress> first_address_of(int code, int error_number, const addrinfo* list) {
  if (code != 0) return fail(code == EAI_SYSTEM ? os_error_text(error_number) : gai_strerror(code));
  if (list == nullptr) return fail(AppError(codes::kMqttBrokerHostUnresolved).to_envelope());
  FirstAddress first;
  std::memcpy(&first.address, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof first.address));
  first.length = list->ai_addrlen;
  first.family = list->ai_family;
  first.protocol = list->ai_protocol;
  return first;
}

// Yields the resolver's first address and no other, so a connection that fails is not tried again
// with the next one. The result is an address, or the text of a failure, a timeout or a stop.
Result<FirstAddress> resolve_first_address(const std::string& host, const std::string& service, addrinfo hints,
                                           const ConnectionSignals& signals, Deadline deadline) {
  // An address literal needs no resolver and is answered at once.
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  const int numeric_code = getaddrinfo(host.c_str(), service.c_str(), &numeric_hints, &numeric);
  // A caller that asked for a numeric host gets the failure as the final answer, so a malformed
  // bracketed address is not looked up as a name.
  if (numeric_code == 0 || (hints.ai_flags & AI_NUMERICHOST) != 0) {
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(numeric, &freeaddrinfo);
    return first_address_of(numeric_code, errno, numeric);
  }

  auto pending = std::make_shared<PendingResolution>();
  // Everything is captured by copy, since the thread may outlive this call. It is detached because
  // getaddrinfo cannot be cancelled, and joining it would wait past the deadline.
  std::thread([pending, host, service, hints] {
    addrinfo* list = nullptr;
    const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    const int error_number = errno;
    {
      std::lock_guard lock(pending->mutex);
      pending->code = code;
      pending->error_number = error_number;
      pending->list = list;
      pending->done = true;
    }
    pending->finished.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (signals.stop && signals.stop->load()) return fail(std::string(kStoppedText));
    if (shutdown_raised(signals)) return fail(std::string(vrex::framework::kShutdownText));
    if (std::chrono::steady_clock::now() >= deadline) return fail("resolving '" + host + "' timed out");
    // Nobody notifies `finished` for a stop or a shutdown, so the 50 ms bound is what gets them
    // seen; the deadline may be overrun by about as much.
    pending->finished.wait_for(lock, kResolveStopCheck);
  }
  return first_address_of(pending->code, pending->error_number, pending->list);
}

}  // namespace

// Returns a connected socket; for TLS the session is merely prepared. A certificate that is not
// accepted therefore shows as an error of the first read or write, and not here.
Result<BrokerConnection> connect_broker(const BrokerEndpoint& endpoint,
                                        const std::optional<std::string>& extra_trust_anchor_pem,
                                        const ConnectionSignals& signals) {
  // One deadline for resolving and connecting together: time spent on the name is missing from the
  // connect. The handshake runs under the deadline of the read or write that starts it.
  const Deadline deadline = std::chrono::steady_clock::now() + kBrokerConnectTimeout;
  // An IPv6 host keeps its brackets in the endpoint; the resolver takes the bare address.
  std::string resolve_host = endpoint.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']') {
    resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
    // `[::1]` is passed on as `::1` and marked numeric, so brackets never lead to a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
  }
  auto first = resolve_first_address(resolve_host, std::to_string(endpoint.port), hints, signals, deadline);
  if (!first) return fail(std::move(first).error());

  // From here on the Impl owns the socket and the TLS session, so each early return below releases
  // them.
  auto impl = std::make_unique<BrokerConnection::Impl>();
  impl->signals = signals;
  impl->fd = socket(first->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, first->protocol);
  if (impl->fd < 0) return fail(os_error_text(errno));
  if (connect(impl->fd, reinterpret_cast<const sockaddr*>(&first->address), first->length) != 0) {
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    const auto waited = impl->wait(POLLOUT, deadline, WaitMode::kBusy);
    if (waited.wait != BrokerConnection::Impl::Wait::kReady) {
      return fail(BrokerConnection::Impl::wait_error(waited, os_error_text(ETIMEDOUT)).text);
    }
    // A socket turns writable after a failed connect too; SO_ERROR tells which it was, with 0 for
    // connected.
    int connect_error = 0;
    socklen_t length = sizeof connect_error;
    if (getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &connect_error, &length) != 0) return fail(os_error_text(errno));
    if (connect_error != 0) return fail(os_error_text(connect_error));
  }
  if (auto error = apply_socket_options(impl->fd)) return fail(std::move(*error));
  if (!endpoint.tls) return BrokerConnection(std::move(impl));

  if (!is_valid_tls_server_name(endpoint.host)) {
    return fail(AppError(codes::kMqttBrokerHostInvalidForTls).to_envelope());
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) return fail(openssl_error_text());
  // Only our own roots: the system store and the variables that point OpenSSL at it are never read.
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  for (X509* root : builtin_roots()) X509_STORE_add_cert(store, root);
  // Added to the built-in roots, not put in their place. The store takes its own reference, so
  // ours is dropped right after; the shared built-in ones are kept.
  if (extra_trust_anchor_pem) {
    std::vector<X509*> extra = parse_pem_certificates(*extra_trust_anchor_pem);
    for (X509* anchor : extra) {
      X509_STORE_add_cert(store, anchor);
      X509_free(anchor);
    }
  }
  // A chain that does not lead to one of these roots ends the handshake; so does a certificate
  // that does not match the name or address set below.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A peer that closes without the TLS closing message then reads as an orderly close, which
  // tls_failure turns into the same end-of-stream error as on a plain socket.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  // The session keeps its own reference to the context, so the context may go out of scope when
  // this function returns.
  impl->ssl = SSL_new(context.get());
  if (impl->ssl == nullptr) return fail(openssl_error_text());
  std::string server_name = endpoint.host;
  // An address is matched against the certificate's address entries and is not sent as a server
  // name, since that extension carries host names alone.
  if (is_ip_literal(server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), server_name.c_str()) != 1) {
      return fail(openssl_error_text());
    }
  } else {
    if (server_name.ends_with('.')) server_name.pop_back();
    // Two separate settings: the first tells the broker which name is wanted, the second makes the
    // verification compare the certificate with it.
    if (SSL_set_tlsext_host_name(impl->ssl, server_name.c_str()) != 1 ||
        SSL_set1_host(impl->ssl, server_name.c_str()) != 1) {
      return fail(openssl_error_text());
    }
  }
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) return fail(openssl_error_text());
  impl->bio_state.fd = impl->fd;
  BIO_set_data(bio, &impl->bio_state);
  // The session takes over the BIO; with the same one for both directions this uses up the single
  // reference, so it must not be freed here.
  SSL_set_bio(impl->ssl, bio, bio);
  SSL_set_connect_state(impl->ssl);
  return BrokerConnection(std::move(impl));
}

}  // namespace zanthore::mqtt_service
