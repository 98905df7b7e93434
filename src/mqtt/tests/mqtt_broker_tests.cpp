// The connection and the codec against Debian's mosquitto, plain and over TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "mqtt/broker_connection.h"
#include "mqtt/mqtt_codec.h"
#include "vrex_testing/MosquittoBroker.h"

namespace zanthore::mqtt_service {
namespace {

// Runs the client code against real broker processes. In each test open() parses a URL and
// connects, send_connect() writes the CONNECT that has to come before other packets, and
// next_packet() waits for the broker's answer. The helpers throw when a connection or read fails,
// while a failed write comes back as a Result for the test to judge. The plain tests start a
// broker each; the TLS fixture shares one among its tests.
constexpr char kUser[] = "vrex-user";
constexpr char kPassword[] = "vrex-secret";
// In seconds, as MQTT counts it: a broker may drop a client silent for one and a half times this,
// here 30 s, well beyond the 10 s next_packet() waits by default.
constexpr std::uint16_t kKeepAlive = 20;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads until a packet arrives, letting idle ticks pass, for at most `limit`.
MqttPacket next_packet(BrokerConnection& connection, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // Checked only between reads, so the last read may run past it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::optional<MqttPacket>> read = read_packet_or_idle(connection);
    if (!read) throw std::runtime_error("read failed: " + read.error());
    // The first star unwraps the Result, the second the optional, which is empty on an idle tick.
    if (read->has_value()) return **read;
  }
  throw std::runtime_error("no packet in time");
}

// Success means only that the packet was written; whether the login was accepted is in the ConnAck
// that follows.
Result<void> send_connect(BrokerConnection& connection, const std::string& client_id, const std::string& password,
                          const std::optional<MqttWill>& will = std::nullopt) {
  Result<Bytes> body = encode_connect(client_id, kUser, password, kKeepAlive, will);
  if (!body) return fail(body.error());
  return write_packet(connection, kConnectHeader, *body);
}

// Over TLS a returned connection is not yet a verified one: certificate errors surface at the
// first write.
BrokerConnection open(const std::string& uri, const std::optional<std::string>& anchor = std::nullopt) {
  Result<BrokerEndpoint> endpoint = parse_broker_url(trim_trailing_slashes(uri));
  if (!endpoint) throw std::runtime_error(endpoint.error());
  Result<BrokerConnection> connection = connect_broker(*endpoint, anchor);
  if (!connection) throw std::runtime_error(connection.error());
  return std::move(connection).value();
}

TEST(MqttBroker, ConnectSubscribeReceiveAtQos1AndAcknowledge) {
  MosquittoBroker broker;
  BrokerConnection connection = open(broker.url() + "///");
  EXPECT_FALSE(connection.is_tls());
  ASSERT_TRUE(
      send_connect(connection, "pc-camera-test", kPassword, MqttWill{"vrex/t/app2pc", bytes_of("{\"offline\":1}")})
          .ok());
  EXPECT_EQ(next_packet(connection), MqttPacket{ConnAck{0}});
  // Asks for QoS 1 at most. A message arrives at the lower of its own QoS and this one: 1 for
  // mosquitto_pub's below, 0 for the test's own later.
  ASSERT_TRUE(write_packet(connection, kSubscribeHeader, *encode_subscribe(1, "vrex/t/pc2app")).ok());
  EXPECT_EQ(next_packet(connection), MqttPacket{SubAck{}});

  // Taken before publishing, so the search below sees only what the broker logs from here on.
  const std::size_t log_mark = broker.logText().size();
  const ChildResult published =
      runChild(*findProgram("mosquitto_pub"),
               {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", kUser, "-P", kPassword, "-q", "1", "-t",
                "vrex/t/pc2app", "-m", "{\"action\":\"pc_ready\"}"},
               broker.folder());
  ASSERT_EQ(published.exit_code, 0) << published.output;

  const MqttPacket packet = next_packet(connection);
  ASSERT_TRUE(std::holds_alternative<Publish>(packet));
  const auto& publish = std::get<Publish>(packet);
  EXPECT_EQ(publish.topic, "vrex/t/pc2app");
  EXPECT_EQ(publish.payload, bytes_of("{\"action\":\"pc_ready\"}"));
  EXPECT_EQ(publish.qos, 1);
  ASSERT_TRUE(publish.packet_id.has_value());
  ASSERT_TRUE(encode_puback(connection, *publish.packet_id).ok());

  const std::string expected = "Received PUBACK from pc-camera-test (Mid: " + std::to_string(*publish.packet_id);
  // MQTT sends no reply to a QoS 1 PUBACK, so the broker's log is the evidence that it arrived.
  // Polls for up to 100 times 50 ms, about 5 s.
  for (int i = 0; i < 100 && broker.logSince(log_mark).find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(broker.logSince(log_mark).find(expected), std::string::npos) << broker.logSince(log_mark);

  // Our own QoS 0 publication and a ping come through too.
  ASSERT_TRUE(write_encoded_packet(connection, *encode_publish("vrex/t/pc2app", bytes_of("{}"), false)).ok());
  // The client is subscribed to the topic it publishes to, so the broker sends its message back.
  const MqttPacket echoed = next_packet(connection);
  ASSERT_TRUE(std::holds_alternative<Publish>(echoed));
  EXPECT_EQ(std::get<Publish>(echoed).qos, 0);
  ASSERT_TRUE(send_pingreq(connection).ok());
  EXPECT_EQ(next_packet(connection), MqttPacket{PingResp{}});
}

TEST(MqttBroker, WrongPasswordGetsConnackFive) {
  MosquittoBroker broker;
  BrokerConnection connection = open(broker.url());
  ASSERT_TRUE(send_connect(connection, "pc-camera-wrong", "not-the-password").ok());
  // The write succeeds even so; the refusal comes as return code 5, which is "not authorized" in
  // MQTT 3.1.1.
  EXPECT_EQ(next_packet(connection), MqttPacket{ConnAck{5}});
}

// The broker is static because it is started once for the suite and outlives the fixture object
// made for each test.
class MqttBrokerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new MosquittoBroker(MosquittoOptions{{{kUser, kPassword}}, true}); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  static MosquittoBroker* broker_;
};
MosquittoBroker* MqttBrokerTls::broker_ = nullptr;

TEST_F(MqttBrokerTls, TheTestCaAsExtraAnchorConnects) {
  // Covers a DNS name and an IP address, so the certificate has to be valid for both.
  for (const std::string& uri : {broker_->tlsUrl("mqtts", "localhost"), broker_->tlsUrl("ssl", "127.0.0.1"),
                                 broker_->tlsUrl("wss", "localhost")}) {
    BrokerConnection connection = open(uri, broker_->caCertificatePem());
    EXPECT_TRUE(connection.is_tls()) << uri;
    ASSERT_TRUE(send_connect(connection, "pc-camera-tls", kPassword).ok()) << uri;
    EXPECT_EQ(next_packet(connection), MqttPacket{ConnAck{0}}) << uri;
  }
}

TEST_F(MqttBrokerTls, BuiltInRootsAloneFailAtTheConnectWrite) {
  // The variables that point OpenSSL at other roots change nothing.
  setenv("SSL_CERT_FILE", broker_->caCertificateFile().c_str(), 1);
  setenv("SSL_CERT_DIR", broker_->folder().c_str(), 1);
  // Succeeds although the CA is unknown, since no certificate has been checked yet.
  BrokerConnection connection = open(broker_->tlsUrl());
  const Result<void> written = send_connect(connection, "pc-camera-untrusted", kPassword);
  // Unset before the assertions: a failing ASSERT returns at once and would leave the variables
  // set for later tests in this process.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("TLS handshake failed: invalid peer certificate"), std::string::npos)
      << written.error();
}

TEST(MqttBrokerTlsNames, TheCertificateMustNameTheHost) {
  MosquittoOptions options;
  options.tls = true;
  // The CA is passed as an anchor below, so the name is what fails: the certificate is for
  // broker.example, the URL says localhost.
  options.tlsSubjectAltNames = "DNS:broker.example";
  MosquittoBroker broker(options);
  BrokerConnection connection = open(broker.tlsUrl("mqtts", "localhost"), broker.caCertificatePem());
  const Result<void> written = send_connect(connection, "pc-camera-mismatch", kPassword);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("invalid peer certificate: hostname mismatch"), std::string::npos) << written.error();
}

TEST_F(MqttBrokerTls, PlainMqttToTheTlsListenerFailsWithoutHanging) {
  BrokerConnection connection = open("mqtt://127.0.0.1:" + std::to_string(broker_->tlsPort()));
  // Passes because the bytes only have to reach the socket; the listener's refusal shows up in a
  // later read.
  ASSERT_TRUE(send_connect(connection, "pc-camera-plain", kPassword).ok());
  const auto start = std::chrono::steady_clock::now();
  // An idle tick is a successful read and keeps the loop going, so the 15 s limit is what catches
  // a hang.
  for (;;) {
    Result<std::optional<MqttPacket>> read = read_packet_or_idle(connection);
    if (!read.ok()) break;  // the broker drops the connection or sends a TLS alert
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace zanthore::mqtt_service
