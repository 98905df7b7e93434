// The worker thread against the scripted broker: handshake failures, keep-alive, acknowledgements,
// routing, queued items and the stop sequence, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_code.h"
#include "mqtt/mqtt_worker.h"
#include "mqtt/tests/scripted_broker.h"
#include "mqtt/tests/worker_harness.h"

namespace zanthore::mqtt_service {
namespace {

using namespace std::chrono_literals;
using mqtt_testing::connack;
using mqtt_testing::publish_packet;
using mqtt_testing::RawBytes;
using mqtt_testing::ScriptedBroker;
using mqtt_testing::ScriptedLink;
using mqtt_testing::suback;
using mqtt_testing::WorkerHarness;

// The JSON payload of a PUBLISH packet (QoS 0, as the worker sends them).
nlohmann::json publish_json(const RawBytes& packet) {
  std::size_t at = 1;
  while (packet[at] & 0x80) ++at;
  ++at;
  const std::size_t topic_length = (packet[at] << 8) | packet[at + 1];
  at += 2 + topic_length;
  return nlohmann::json::parse(std::string(packet.begin() + static_cast<long>(at), packet.end()));
}

// The ready flag of an app_status message, as its one registered device carries it.
nlohmann::json device_ready(const nlohmann::json& status) { return status["data"]["devices"].at(0)["ready"]; }

void register_ready_device(WorkerHarness& worker) {
  SamplingDevice device;
  device.device_id = "cam-1";
  device.ready = true;
  device.init_ready = true;
  (*worker.sampling_devices->lock().value())["cam-1"] = device;
}

// Accepts the session: CONNACK 0, SUBACK, and reads the online status.
void accept_session(ScriptedLink& link) {
  ASSERT_TRUE(link.read_packet());
  link.send(connack(0));
  ASSERT_TRUE(link.read_packet());
  link.send(suback(1));
  auto online = link.read_packet();
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)[0], 0x31);
}

struct HandshakeCase {
  const char* name;
  std::function<void(ScriptedLink&)> script;
  std::function<void(const std::string&)> check;
};

TEST(MqttWorkerHandshake, FailuresReachTheStarterAndTheLog) {
  const std::vector<HandshakeCase> cases = {
      {"connack 5",
       [](ScriptedLink& link) {
         link.read_packet();
         link.send(connack(5));
         link.closed_within(3s);
       },
       [](const std::string& error) {
         auto parsed = parse_envelope(error);
         ASSERT_TRUE(parsed) << error;
         EXPECT_EQ(parsed->code(), "mqtt.connection_rejected");
         EXPECT_EQ(parsed->params().at("return_code"), "5");
       }},
      {"connack after 1.5 s",
       [](ScriptedLink& link) {
         link.read_packet();
         std::this_thread::sleep_for(1500ms);
         link.send(connack(0));
         link.closed_within(3s);
       },
       [](const std::string& error) { EXPECT_NE(error.find("(os error 11)"), std::string::npos) << error; }},
      {"suback first",
       [](ScriptedLink& link) {
         link.read_packet();
         link.send(suback(1));
         link.closed_within(3s);
       },
       [](const std::string& error) { EXPECT_TRUE(is_error_code(error, "mqtt.unexpected_packet_after_connect")); }},
      {"publish before suback",
       [](ScriptedLink& link) {
         link.read_packet();
         link.send(connack(0));
         link.read_packet();
         link.send(publish_packet("ws/pc2app", R"({"action":"pc_ready"})", 0, 0, true));
         link.send(suback(1));
         link.closed_within(3s);
       },
       [](const std::string& error) { EXPECT_TRUE(is_error_code(error, "mqtt.unexpected_packet_after_subscribe")); }},
      {"closed at once",
       [](ScriptedLink& link) { link.read_packet(); },
       [](const std::string& error) { EXPECT_FALSE(error.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(c.script);
    WorkerHarness worker(broker.port());
    auto handshake = worker.handshake(5s);
    ASSERT_TRUE(handshake.has_value());
    ASSERT_FALSE(handshake->ok());
    c.check(handshake->error());
    worker.join();
    EXPECT_TRUE(worker.log.contains("error", "MqttService: connect/subscribe failed. broker='mqtt://127.0.0.1:"));
    EXPECT_TRUE(worker.log.contains("error", "error='" + handshake->error() + "'."));
    EXPECT_FALSE(worker.log.contains("info", "connect/subscribe succeeded"));
  }
}

TEST(MqttWorkerHandshake, ConnectPacketAndSubackFailureCodeStillSucceeds) {
  RawBytes connect, subscribe, online;
  ScriptedBroker broker([&](ScriptedLink& link) {
    connect = link.read_packet().value_or(RawBytes{});
    link.send(connack(0));
    subscribe = link.read_packet().value_or(RawBytes{});
    link.send(suback(0x80));
    online = link.read_packet().value_or(RawBytes{});
    link.closed_within(5s);
  });
  WorkerHarness worker(broker.port());
  auto handshake = worker.handshake(5s);
  ASSERT_TRUE(handshake && handshake->ok()) << (handshake ? handshake->error() : "none");
  worker.stop_and_join();
  broker.join();
  ASSERT_GT(connect.size(), 12u);
  EXPECT_EQ(connect[0], 0x10);
  std::size_t body = 1;
  while (connect[body] & 0x80) ++body;
  ++body;
  const std::size_t flags = body + 7;  // behind "MQTT" and the protocol level
  EXPECT_EQ(connect[flags], 0xEE);     // user, password, will retained at QoS 1, clean session
  EXPECT_EQ((connect[flags + 1] << 8) | connect[flags + 2], 20);  // keep-alive
  ASSERT_GT(subscribe.size(), 4u);
  EXPECT_EQ(subscribe[0], 0x82);
  EXPECT_EQ(subscribe.back(), 1);  // requested QoS 1
  ASSERT_FALSE(online.empty());
  EXPECT_EQ(online[0], 0x31);
  const auto status = publish_json(online);
  EXPECT_EQ(status["action"], "app_status");
  EXPECT_EQ(status["need_response"], true);
  EXPECT_EQ(status["data"]["devices"], nlohmann::json::array());
  EXPECT_TRUE(worker.log.contains("info", "MqttService: connect/subscribe succeeded. broker='mqtt://127.0.0.1:"));
}

TEST(MqttWorkerLoop, AcknowledgesQos1RoutesOnlyTheSubscribeTopicAndStopsWithOfflineStatus) {
  std::vector<RawBytes> seen;
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  std::atomic<bool> finish{false};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    link.send(publish_packet("elsewhere/topic", R"({"action":"pattern_end","data":{"projector_id":3}})", 1, 41));
    link.send(publish_packet("ws/pc2app", R"({"action":"pattern_end","data":{"projector_id":5}})", 2, 42));
    link.send(publish_packet("ws/pc2app", R"({"action":"pc_ready","version":"1.2","need_response":true,)"
                                          R"("data":{"ready":true,"projector_ids":[1,2]}})",
                             1, 43));
    while (!finish) {
      auto packet = link.read_packet(200ms);
      if (!packet) continue;
      std::lock_guard lock(seen_mutex);
      seen.push_back(*packet);
      seen_changed.notify_all();
    }
    link.closed_within(3s);
  });
  WorkerHarness worker(broker.port());
  register_ready_device(worker);
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  auto wait_for = [&](auto predicate) {
    std::unique_lock lock(seen_mutex);
    return seen_changed.wait_for(lock, 5s, [&] { return predicate(seen); });
  };
  auto puback_of = [](std::uint16_t id) { return RawBytes{0x40, 0x02, static_cast<std::uint8_t>(id >> 8),
                                                         static_cast<std::uint8_t>(id & 0xFF)}; };
  ASSERT_TRUE(wait_for([&](const auto& packets) {
    return std::count(packets.begin(), packets.end(), puback_of(43)) == 1;
  }));
  worker.queue_item({"__app_status__", std::nullopt, "platform-9", nlohmann::json{{"ready", false}}, true});
  worker.queue_item({"show_pattern_by_index", std::string("reply-1"), "platform-9", nlohmann::json{{"index", 4}}, false});
  ASSERT_TRUE(wait_for([](const auto& packets) {
    return std::count_if(packets.begin(), packets.end(), [](const RawBytes& p) { return p[0] == 0x30; }) == 1;
  }));
  worker.stop_and_join();
  finish = true;
  broker.join();

  std::vector<nlohmann::json> published;
  std::vector<std::uint8_t> first_bytes;
  for (const auto& packet : seen) {
    first_bytes.push_back(packet[0]);
    if ((packet[0] & 0xF0) == 0x30) published.push_back(publish_json(packet));
  }
  // PUBACK for the other topic's QoS 1 message and the pc_ready, none for QoS 2.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), puback_of(41)), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), puback_of(42)), 0);
  EXPECT_EQ(worker.runtime->lock().value()->last_pattern_end_projector_id, 5);
  EXPECT_TRUE(worker.log.contains("info", "MqttService: received pattern_end. projectorId=5, topic='ws/pc2app'."));
  EXPECT_FALSE(worker.log.contains("info", "projectorId=3"));
  ASSERT_EQ(published.size(), 4u);
  // The pc_ready reply, the queued status, the queued envelope, the offline status.
  EXPECT_EQ(device_ready(published[0]), true);
  EXPECT_EQ(published[0]["need_response"], false);
  EXPECT_TRUE(worker.log.contains(
      "info", "MqttService: responded app_status for pc_ready need_response=true. publishTopic='ws/app2pc'."));
  EXPECT_EQ(published[1]["action"], "app_status");
  EXPECT_EQ(published[1]["platform_id"], "platform-9");
  EXPECT_EQ(device_ready(published[1]), false);
  EXPECT_EQ(published[1]["need_response"], true);
  EXPECT_TRUE(worker.log.contains(
      "info", "MqttService: published action. action='__app_status__', retain=true, publishTopic='ws/app2pc'."));
  EXPECT_EQ(published[2]["msgId"], "reply-1");
  EXPECT_EQ(published[2]["data"]["index"], 4);
  EXPECT_EQ(device_ready(published[3]), false);
  EXPECT_EQ(published[3]["need_response"], false);
  EXPECT_TRUE(worker.log.contains(
      "info",
      "MqttService: publishing offline status before disconnect. publishTopic='ws/app2pc', clientId='client-1'."));
  // No DISCONNECT (0xE0) before the socket closes.
  EXPECT_EQ(std::count(first_bytes.begin(), first_bytes.end(), 0xE0), 0);
  auto runtime = worker.runtime->lock();
  EXPECT_TRUE(runtime.value()->pc_ready);
}

// The keep-alive mend: a PINGREQ goes out although a message arrives every 200 ms.
TEST(MqttWorkerKeepAlive, SteadyInboundTrafficStillGetsAPing) {
  std::optional<std::chrono::steady_clock::duration> ping_after;
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 13s) {
      link.send(publish_packet("ws/pc2app", R"({"action":"start_gamma_black_ok"})"));
      auto packet = link.read_packet(200ms);
      if (packet && (*packet)[0] == 0xC0) {
        ping_after = std::chrono::steady_clock::now() - start;
        break;
      }
    }
    link.closed_within(5s);
  });
  WorkerHarness worker(broker.port());
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  broker.join();
  worker.stop_and_join();
  ASSERT_TRUE(ping_after.has_value());
  EXPECT_LE(*ping_after, 11s);
}

TEST(MqttWorkerKeepAlive, IdleLinkPingsEveryTenToElevenSecondsAndEndsUnexpectedlyOnce) {
  std::vector<std::chrono::steady_clock::time_point> pings;
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    pings.push_back(std::chrono::steady_clock::now());
    while (pings.size() < 3) {
      auto packet = link.read_until(0xC0, 12s);
      if (!packet) break;
      pings.push_back(std::chrono::steady_clock::now());
      link.send(mqtt_testing::pingresp());
    }
  });
  WorkerHarness worker(broker.port());
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  broker.join();  // the script closes the link after the second ping
  ASSERT_EQ(pings.size(), 3u);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 9500ms);
    EXPECT_LE(pings[i] - pings[i - 1], 11500ms);
  }
  worker.wait_until_done(5s);
  EXPECT_EQ(worker.log.count("error", "MqttService: session stopped unexpectedly. broker='mqtt://127.0.0.1:"), 1u);
  worker.stop_and_join();
  EXPECT_EQ(worker.log.count("error", "session stopped unexpectedly"), 1u);
}

}  // namespace
}  // namespace zanthore::mqtt_service
