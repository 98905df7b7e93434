// The worker thread against the scripted broker: handshake failures, keep-alive, acknowledgements,
// routing, queued items and the stop sequence, byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error_code.h"
#include "mqtt/mqtt_worker.h"
#include "mqtt/tests/scripted_broker.h"
#include "mqtt/tests/worker_harness.h"
#include "render_sim.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/LoopbackListener.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/render_sim_workspace.h"

// The simulated rendering application runs on Debian's libmosquitto, which is not built for the
// thread sanitizer: it cannot follow that library's own locking, so a mutex report from inside
// it is about the library, not about our worker.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libmosquitto.so.1\n"; }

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

// Lets a scripted broker's loop end however the test leaves, so that its thread can be joined.
struct FinishOnExit {
  std::atomic<bool>& finish;
  ~FinishOnExit() { finish = true; }
};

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
         // Well past the 1 s read time-out, also when the worker's thread starts its read late.
         std::this_thread::sleep_for(1000ms + vrex::testing::roomFor(500ms));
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
      {"closed at once", [](ScriptedLink& link) { link.read_packet(); },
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

// A broker address may carry a password in its user information: no line of the session shows it,
// whether the handshake fails, succeeds or the session ends on its own.
TEST(MqttWorkerHandshake, TheBrokerPasswordNeverReachesTheLog) {
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted, then dropped" : "refused");
    ScriptedBroker broker([&](ScriptedLink& link) {
      if (accept) {
        accept_session(link);  // and the link closes: the session ends unexpectedly
        return;
      }
      link.read_packet();
      link.send(connack(5));
      link.closed_within(3s);
    });
    WorkerHarness worker(mqtt_testing::WorkerSettings{.port = broker.port(), .broker_user_info = "vrex-user:hunter2@"});
    ASSERT_TRUE(worker.handshake(5s).has_value());
    broker.join();
    ASSERT_TRUE(worker.wait_until_done(5s));
    const std::string broker_text = "broker='mqtt://127.0.0.1:" + std::to_string(broker.port()) + "'";
    EXPECT_TRUE(worker.log.contains("info", "MqttService: connecting. " + broker_text));
    if (accept) {
      EXPECT_TRUE(worker.log.contains("info", "MqttService: connect/subscribe succeeded. " + broker_text));
      EXPECT_TRUE(worker.log.contains("error", "MqttService: session stopped unexpectedly. " + broker_text));
    } else {
      EXPECT_TRUE(worker.log.contains("error", "MqttService: connect/subscribe failed. " + broker_text));
    }
    EXPECT_EQ(worker.log.text().find("hunter2"), std::string::npos) << worker.log.text();
  }
}

// Each message's line is written when it comes, an unreadable one included: three different
// unreadable messages within a second give three warnings, in order, before the next message's line.
TEST(MqttWorkerLoop, EachUnreadableMessageIsLoggedBeforeTheNextOne) {
  std::atomic<bool> finish{false};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    for (const char* payload :
         {"abc", R"({"action":"pc_ready","version":"2.0","data":{}})", R"({"action":"pattern_end"})",
          R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":[1]}})"}) {
      link.send(publish_packet("ws/pc2app", payload));
      std::this_thread::sleep_for(300ms);
    }
    while (!finish) link.read_packet(200ms);
  });
  const FinishOnExit finish_on_exit{finish};
  WorkerHarness worker(broker.port());
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  ASSERT_TRUE(worker.log.wait_for("info", "MqttService: pc_ready changed.", 10s)) << "no pc_ready line within 10 s";

  std::vector<std::pair<std::string, std::string>> inbound;
  for (auto& line : worker.log.lines()) {
    if (line.second.starts_with("MqttService: failed to parse") || line.second.starts_with("MqttService: pc_ready"))
      inbound.push_back(std::move(line));
  }
  ASSERT_EQ(inbound.size(), 4u) << worker.log.text();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inbound[i].first, "warn");
    EXPECT_TRUE(inbound[i].second.starts_with("MqttService: failed to parse mqtt publish. topic='ws/pc2app', error='"))
        << inbound[i].second;
  }
  EXPECT_EQ(inbound[0].second.find("vrexerr:"), std::string::npos) << "the JSON reader's message comes first";
  EXPECT_NE(inbound[1].second.find("mqtt.protocol_version_mismatch"), std::string::npos) << inbound[1].second;
  EXPECT_NE(inbound[2].second.find("mqtt.missing_data_object"), std::string::npos) << inbound[2].second;
  EXPECT_EQ(
      inbound[3].second,
      "MqttService: pc_ready changed. ready=true, projectorIds=[1], canStartActiveCapture=true, topic='ws/pc2app'.");
  worker.stop_and_join();
  EXPECT_EQ(worker.log.text().find("similar lines suppressed"), std::string::npos) << "nothing was left out";
  finish = true;
  broker.join();
}

// Of the lines of `kind` among `messages`: those written for messages, and the messages its count
// lines stand for.
std::pair<int, int> written_and_counted(const std::vector<std::string>& messages, std::string_view kind) {
  std::pair<int, int> tally{0, 0};
  const std::regex count(R"(^(.*) \((\d+) similar lines suppressed\)$)");
  for (const auto& message : messages) {
    std::smatch m;
    if (std::regex_match(message, m, count) && m[1].str() == kind) {
      tally.second += std::stoi(m[2].str());
    } else {
      ++tally.first;
    }
  }
  return tally;
}

// A peer that floods the topic with every kind of message at once (handled, replied to, ignored,
// unreadable, handed to the photo handler, which writes and replies too) leaves a log that grows by
// one burst per interval in all, as one kind alone would, and once an interval is over one line per
// kind counts the rest. Distinct actions and payloads make no new kinds, and no message is lost
// from the counts.
TEST(MqttWorkerLoop, FloodsOfEveryKindAtOnceLeaveABoundedLogWithTheirCounts) {
  constexpr int kRounds = 1000;  // messages of each kind
  constexpr auto kInterval = 1s;
  constexpr std::string_view kHandlerLine = "ControlledPhoto: refused.";
  std::atomic<bool> finish{false};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    // The worker's replies are read meanwhile, so that neither side waits for the other.
    std::thread replies([&] {
      while (!finish) link.read_packet(200ms);
    });
    RawBytes flood;
    const auto add = [&](const std::string& payload) {
      const RawBytes packet = publish_packet("ws/pc2app", payload);
      flood.insert(flood.end(), packet.begin(), packet.end());
    };
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      add(R"({"action":"start_gamma_black_ok"})");
      add(R"({"action":"start_gamma_white_ok"})");
      add(R"({"action":"pattern_end","data":{"projector_id":)" + n + "}}");
      add(R"({"action":"show_pattern_by_index_ok","data":{"index":)" + n + "}}");
      add(R"({"action":"show_pattern_example_ok","data":{"projector_ids":[1],"index":)" + n + "}}");
      // Changes with every message, and asks for a reply.
      add(R"({"action":"pc_ready","version":"1.2","need_response":true,"data":{"ready":true,"projector_ids":[)" + n +
          "]}}");
      add(R"({"action":"flood_)" + n + R"(","data":{}})");
      add(i % 2 ? "abc" + n : R"({"action":"pc_ready","version":")" + n + R"(","data":{}})");
      add(R"({"action":"take_photo","msgId":"m)" + n + R"(","data":{}})");
    }
    add(R"({"action":"pattern_end","data":{"projector_id":-7}})");
    link.send(flood);
    replies.join();
  });
  const FinishOnExit finish_on_exit{finish};
  LogObserver observer;
  WorkerHarness worker(mqtt_testing::WorkerSettings{.port = broker.port(), .repeated_log_interval = kInterval},
                       [&](const std::string& payload, const MqttOutgoingQueue::Sender& replies) -> Result<void> {
                         const auto message = nlohmann::json::parse(payload);
                         log_line(LogLevel::Warn, kHandlerLine);
                         (void)replies.send(OutgoingMqttMessage{"take_photo_ok", message["msgId"].get<std::string>(),
                                                                "platform-1", {{"status", 1}}, false});
                         return fail("no session");
                       });
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(vrex::testing::waitUntil(
      [&] { return worker.runtime->lock().value()->last_pattern_end_projector_id == std::optional<std::int32_t>(-7); },
      180s))
      << "the flood was not read within 180 s";
  EXPECT_EQ(worker.runtime->lock().value()->last_gamma_black_ok_seq, static_cast<std::uint64_t>(kRounds));

  struct Kind {
    const char* level;
    std::string lines;
    int sent;
  };
  const std::vector<Kind> kinds = {
      {"info", "MqttService: received start_gamma_black_ok.", kRounds},
      {"info", "MqttService: received start_gamma_white_ok.", kRounds},
      {"info", "MqttService: received pattern_end.", kRounds + 1},
      {"info", "MqttService: received show_pattern_by_index_ok.", kRounds},
      {"info", "MqttService: received show_pattern_example_ok.", kRounds},
      {"info", "MqttService: pc_ready changed.", kRounds},
      {"info", "MqttService: responded app_status for pc_ready need_response=true.", kRounds},
      {"info", "MqttService: ignored mqtt publish.", kRounds},
      {"warn", "MqttService: failed to parse mqtt publish.", kRounds},
      {"warn", "MqttService: controlled photo handler failed.", kRounds},
      {"warn", "ControlledPhoto: lines of a handled message.", kRounds},
      {"info", "MqttService: published action.", kRounds},
  };
  const auto tally = [&](const Kind& kind) {
    auto messages = worker.log.messages(kind.level, kind.lines);
    // The handler's own lines reach the program's log; the worker writes their counts where it logs.
    if (kind.lines.starts_with("ControlledPhoto:")) {
      for (auto& line : observer.messages_with(kHandlerLine)) messages.push_back(std::move(line));
    }
    return written_and_counted(messages, kind.lines);
  };
  // The last interval's counts come once it is over and the replies have gone out.
  EXPECT_TRUE(vrex::testing::waitUntil(
      [&] {
        return std::all_of(kinds.begin(), kinds.end(), [&](const Kind& kind) {
          const auto [written, counted] = tally(kind);
          return written + counted == kind.sent;
        });
      },
      60s)) <<
      [&] {
        std::string counts;
        for (const auto& kind : kinds) {
          const auto [written, counted] = tally(kind);
          counts += fmt::format("{}: {} written, {} counted of {}; ", kind.lines, written, counted, kind.sent);
        }
        return counts;
      }();
  const auto intervals = (std::chrono::steady_clock::now() - started) / kInterval + 1;
  int written_in_all = 0;
  for (const auto& kind : kinds) written_in_all += tally(kind).first;
  EXPECT_LE(written_in_all, static_cast<int>(kRepeatedLogBurst * intervals))
      << "over " << intervals << " intervals, all kinds together";
  EXPECT_GT(tally(kinds.front()).second, 0);
  worker.stop_and_join();
  finish = true;
  broker.join();
}

// The controlled-photo handler writes lines and queues a reply for every message it refuses (a
// start with no ready camera, say): a peer that floods such messages leaves a bounded log too.
TEST(MqttWorkerLoop, AFloodOfPhotoMessagesLeavesABoundedLogOfTheHandlersLinesAndReplies) {
  constexpr int kSent = 3000;
  constexpr auto kInterval = 1s;
  constexpr std::string_view kRefused = "ControlledPhoto: start_photo_capture ignored, no local ready target devices.";
  std::atomic<bool> finish{false};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    RawBytes flood;
    for (int i = 0; i <= kSent; ++i) {
      const RawBytes packet =
          publish_packet("ws/pc2app", i < kSent ? R"({"action":"start_photo_capture","msgId":"m)" +
                                                      std::to_string(i) + R"(","data":{"device_ids":["cam"]}})"
                                                : std::string(R"({"action":"pattern_end","data":{"projector_id":7}})"));
      flood.insert(flood.end(), packet.begin(), packet.end());
    }
    link.send(flood);
    while (!finish) link.read_packet(200ms);
  });
  const FinishOnExit finish_on_exit{finish};
  LogObserver observer;
  WorkerHarness worker(mqtt_testing::WorkerSettings{.port = broker.port(), .repeated_log_interval = kInterval},
                       [&](const std::string& payload, const MqttOutgoingQueue::Sender& replies) -> Result<void> {
                         const auto message = nlohmann::json::parse(payload);
                         log_line(LogLevel::Warn, kRefused);
                         (void)replies.send(OutgoingMqttMessage{"start_photo_capture_ok", message["msgId"].get<std::string>(),
                                                                "platform-1", {{"status", 1}}, false});
                         return {};
                       });
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return worker.runtime->lock().value()->last_pattern_end_seq == 1; }, 120s))
      << "the flood was not read within 120 s";

  // The handler's lines reach the program's log; the worker writes their counts where it logs.
  constexpr std::string_view kHandling = "ControlledPhoto: lines of a handled message.";
  const auto handler_lines = [&] {
    auto messages = observer.messages_with("ControlledPhoto: ");
    for (auto& count : worker.log.messages("warn", kHandling)) messages.push_back(std::move(count));
    return written_and_counted(messages, kHandling);
  };
  const auto reply_lines = [&] {
    return written_and_counted(worker.log.messages("info", "MqttService: published action."),
                               "MqttService: published action.");
  };
  const auto stand_for = [](std::pair<int, int> tally) { return tally.first + tally.second; };
  EXPECT_TRUE(vrex::testing::waitUntil([&] {
    return stand_for(handler_lines()) == kSent && stand_for(reply_lines()) == kSent;
  })) << "of " << kSent << " messages the handler's lines stand for " << stand_for(handler_lines())
      << " and the replies' for " << stand_for(reply_lines()) << " once the intervals were over";
  const auto intervals = (std::chrono::steady_clock::now() - started) / kInterval + 1;
  for (const auto& [what, tally] : {std::pair{"handler", handler_lines()}, std::pair{"replies", reply_lines()}}) {
    SCOPED_TRACE(what);
    EXPECT_LE(tally.first, static_cast<int>(kRepeatedLogBurst * intervals)) << "over " << intervals << " intervals";
    EXPECT_GT(tally.second, 0);
  }
  worker.stop_and_join();
  finish = true;
  broker.join();
}

// What a peer's text adds to the log is bounded as written, whatever the text: a flood whose actions,
// pc_ready versions, photo-handler lines and handler errors are each 16,000 control characters
// (six bytes each as written) leaves at most 1 MiB of log over four of the summariser's intervals,
// here of a second each: what 20 s of it leave at the program's 5 s. The worker writes to the
// program's log, as in the program.
TEST(MqttWorkerLoop, AFloodOfHugeControlCharacterTextsLeavesAtMostAMegabyteOfLog) {
  constexpr auto kInterval = 1s;
  constexpr auto kFlood = 4 * kInterval;
  const std::string controls(16'000, '\x01');
  const std::string quoted = nlohmann::json(controls).dump();
  const std::vector<std::string> payloads = {
      R"({"action":)" + quoted + R"(,"data":{}})",                       // ignored
      R"({"action":)" + quoted + "}",                                    // without data: unreadable
      R"({"action":"pc_ready","version":)" + quoted + R"(,"data":{}})",  // another version: unreadable
      R"({"action":"take_photo","msgId":"m","data":{}})",                // the handler's line and error
  };
  std::atomic<bool> finish{false};
  std::atomic<int> sent{0};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    std::vector<RawBytes> packets;
    for (const auto& payload : payloads) packets.push_back(publish_packet("ws/pc2app", payload));
    const auto until = std::chrono::steady_clock::now() + kFlood;
    while (std::chrono::steady_clock::now() < until && link.send(packets[sent % packets.size()])) ++sent;
    link.send(publish_packet("ws/pc2app", R"({"action":"pattern_end","data":{"projector_id":7}})"));
    while (!finish) link.read_packet(200ms);
  });
  const FinishOnExit finish_on_exit{finish};
  LogObserver observer;
  WorkerHarness worker(
      mqtt_testing::WorkerSettings{.port = broker.port(), .repeated_log_interval = kInterval, .program_log = true},
      [&](const std::string&, const MqttOutgoingQueue::Sender&) -> Result<void> {
        log_line(LogLevel::Warn, "ControlledPhoto: refused. deviceId='" + controls + "'.");
        return fail(controls);
      });
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return worker.runtime->lock().value()->last_pattern_end_seq == 1; }, 120s))
      << "the flood was not read within 120 s";
  worker.stop_and_join();

  std::size_t written = 0;
  for (const auto& entry : observer.entries()) {
    written += log_file_line(std::chrono::system_clock::now(), entry.level, entry.source, entry.message).size();
  }
  EXPECT_LE(written, 1u << 20) << sent << " messages sent";
  for (const char* kind : {"MqttService: ignored mqtt publish.", "MqttService: failed to parse mqtt publish.",
                           "ControlledPhoto: refused.", "MqttService: controlled photo handler failed."}) {
    SCOPED_TRACE(kind);
    const auto lines = observer.messages_with(kind);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(" bytes cut]"), std::string::npos) << lines.front().substr(0, 200);
  }
  finish = true;
  broker.join();
}

// A message over the reader's memory bound is read past, not held: the session stands, the message
// is acknowledged and told as one that cannot be read, and the pc_ready behind it is read.
TEST(MqttWorkerLoop, AMessageOverTheReadersBoundIsReadPastAndTheSessionGoesOn) {
  std::atomic<bool> finish{false};
  std::mutex acked_mutex;
  std::optional<RawBytes> acked;
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    link.send(publish_packet("ws/pc2app", std::string(2'000'000, 'x'), 1, 0x0102));
    link.send(publish_packet("ws/pc2app",
                             R"({"action":"pc_ready","version":"1.2","data":{"ready":true,"projector_ids":[1]}})"));
    auto puback = link.read_until(0x40, 10s);
    {
      std::lock_guard lock(acked_mutex);
      acked = puback.value_or(RawBytes{});
    }
    while (!finish) link.read_packet(200ms);
  });
  const FinishOnExit finish_on_exit{finish};
  WorkerHarness worker(broker.port());
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return worker.runtime->lock().value()->pc_ready; }, 10s))
      << "pcReady was not true within 10 s:\n"
      << worker.log.text();
  EXPECT_TRUE(vrex::testing::waitUntil(
      [&] {
        std::lock_guard lock(acked_mutex);
        return acked.has_value();
      },
      15s))
      << "the broker saw no PUBACK nor gave up within 15 s";
  {
    std::lock_guard lock(acked_mutex);
    EXPECT_EQ(acked, (RawBytes{0x40, 0x02, 0x01, 0x02}));
  }
  const std::string too_large = AppError("mqtt.packet_too_large").with_param("length", 2'000'013u).to_envelope();
  EXPECT_TRUE(worker.log.contains(
      "warn", "MqttService: failed to parse mqtt publish. topic='ws/pc2app', error='" + too_large + "'."))
      << worker.log.text();
  EXPECT_EQ(worker.runtime->lock().value()->last_error, "");
  EXPECT_FALSE(worker.log.contains("error", "MqttService: session stopped unexpectedly.")) << worker.log.text();
  worker.stop_and_join();
  finish = true;
  broker.join();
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
    link.send(publish_packet("ws/pc2app",
                             R"({"action":"pc_ready","version":"1.2","need_response":true,)"
                             R"("data":{"ready":true,"projector_ids":[1,2]}})",
                             1, 43));
    // Until the test is done and everything the worker sent before closing has been read.
    while (true) {
      auto packet = link.read_packet(200ms);
      if (!packet) {
        if (finish) break;
        continue;
      }
      std::lock_guard lock(seen_mutex);
      seen.push_back(*packet);
      seen_changed.notify_all();
    }
  });
  // A failed assertion returns early: the broker's loop must still end before it is joined.
  const FinishOnExit finish_on_exit{finish};
  WorkerHarness worker(broker.port());
  register_ready_device(worker);
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  auto wait_for = [&](auto predicate) {
    std::unique_lock lock(seen_mutex);
    return seen_changed.wait_for(lock, 15s, [&] { return predicate(seen); });
  };
  auto puback_of = [](std::uint16_t id) {
    return RawBytes{0x40, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
  };
  ASSERT_TRUE(
      wait_for([&](const auto& packets) { return std::count(packets.begin(), packets.end(), puback_of(43)) == 1; }));
  worker.queue_item({"__app_status__", std::nullopt, "platform-9", nlohmann::json{{"ready", false}}, true});
  worker.queue_item(
      {"show_pattern_by_index", std::string("reply-1"), "platform-9", nlohmann::json{{"index", 4}}, false});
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
  // DISCONNECT (E0 00) comes last, so the broker drops the will instead of publishing it.
  EXPECT_EQ(std::count(first_bytes.begin(), first_bytes.end(), 0xE0), 1);
  EXPECT_EQ(seen.back(), (RawBytes{0xE0, 0x00}));
  auto runtime = worker.runtime->lock();
  EXPECT_TRUE(runtime.value()->pc_ready);
}

// Leaving the workspace stops the session at once, often while the worker is still busy with a
// photo step and something else was just queued (an upload thread's upload_completed): that item
// still goes out, ahead of the offline status.
TEST(MqttWorkerLoop, AnItemQueuedBeforeTheStopGoesOutAheadOfTheOfflineStatus) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::json> published;
  bool in_photo_step = false;
  bool released = false;
  std::atomic<bool> finish{false};
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    link.send(publish_packet("ws/pc2app", R"({"msgId":"m-1","action":"take_photo","data":{}})"));
    while (true) {
      auto packet = link.read_packet(200ms);
      if (!packet) {
        if (finish) break;
        continue;
      }
      if (((*packet)[0] & 0xF0) != 0x30) continue;
      std::lock_guard lock(mutex);
      published.push_back(publish_json(*packet));
    }
  });
  const FinishOnExit finish_on_exit{finish};
  const ControlledPhotoHandler photo_step = [&](const std::string&, const MqttOutgoingQueue::Sender&) -> Result<void> {
    std::unique_lock lock(mutex);
    in_photo_step = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return released; });
    return {};
  };
  WorkerHarness worker(mqtt_testing::WorkerSettings{.port = broker.port()}, photo_step);
  register_ready_device(worker);
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_photo_step; })) << "the photo step never ran";
  }
  worker.queue_item({"upload_completed", std::nullopt, "platform-1",
                     nlohmann::json{{"device_id", "cam-1"}, {"location_id", "loc-1"}}, false});
  worker.request_stop();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  worker.join();
  finish = true;
  broker.join();

  std::lock_guard lock(mutex);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["action"], "upload_completed");
  EXPECT_EQ(published[0]["data"]["location_id"], "loc-1");
  EXPECT_EQ(published[1]["action"], "app_status");
  EXPECT_EQ(device_ready(published[1]), false);
}

// The ping interval is a setting; these tests shorten it from the program's 10 s.
constexpr auto kTestPingInterval = 1000ms;

mqtt_testing::WorkerSettings short_ping(std::uint16_t port) {
  return mqtt_testing::WorkerSettings{.port = port, .ping_interval = kTestPingInterval};
}

// The keep-alive mend: a PINGREQ goes out although a message arrives every 200 ms, within the
// broker's keep-alive deadline (one and a half times the keep-alive of twice the ping interval), so
// the broker keeps the session; without the mend none comes while the traffic lasts.
TEST(MqttWorkerKeepAlive, SteadyInboundTrafficStillGetsAPing) {
  const auto broker_deadline = vrex::testing::roomFor(3 * kTestPingInterval);
  std::optional<std::chrono::system_clock::duration> ping_after;
  ScriptedBroker broker([&](ScriptedLink& link) {
    accept_session(link);
    const auto start = std::chrono::steady_clock::now();
    const ScriptedLink::SentAt traffic_from = std::chrono::system_clock::now();
    while (std::chrono::steady_clock::now() - start < 2 * broker_deadline) {
      link.send(publish_packet("ws/pc2app", R"({"action":"start_gamma_black_ok"})"));
      auto packet = link.read_packet(200ms);
      if (packet && (*packet)[0] == 0xC0) {
        // When the worker sent it: the script's own reading may come late on a loaded machine.
        ASSERT_TRUE(link.sent_at()) << "the kernel gave the ping no time stamp";
        ping_after = *link.sent_at() - traffic_from;
        break;
      }
    }
  });
  WorkerHarness worker(short_ping(broker.port()));
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  broker.join();
  worker.stop_and_join();
  ASSERT_TRUE(ping_after.has_value()) << "no PINGREQ while messages kept arriving";
  EXPECT_LE(*ping_after, broker_deadline);
}

// Times what the worker sent (the kernel's stamps), not when the script read it. The worker counts
// its first interval from before it connects, so the first ping is timed from before the worker
// started for the floor and from the accepted connection for the ceiling; every later one from the
// ping before it, or from the answer to it when that went out later (the worker counts from the
// answer once it has read it).
TEST(MqttWorkerKeepAlive, IdleLinkPingsEveryIntervalAndEndsUnexpectedlyOnce) {
  using SentAt = ScriptedLink::SentAt;
  const SentAt before_worker = std::chrono::system_clock::now();
  SentAt accepted;
  std::vector<SentAt> pings;
  std::vector<SentAt> answers;
  ScriptedBroker broker([&](ScriptedLink& link) {
    accepted = std::chrono::system_clock::now();
    accept_session(link);
    while (pings.size() < 3) {
      auto packet = link.read_until(0xC0, vrex::testing::roomFor(3 * kTestPingInterval));
      if (!packet) break;
      ASSERT_TRUE(link.sent_at()) << "the kernel gave the ping no time stamp";
      pings.push_back(*link.sent_at());
      link.send(mqtt_testing::pingresp());
      answers.push_back(std::chrono::system_clock::now());
    }
  });
  WorkerHarness worker(short_ping(broker.port()));
  ASSERT_TRUE(worker.handshake(5s).value_or(fail("none")).ok());
  broker.join();  // the script closes the link after the third ping
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_GE(pings[0] - before_worker, kTestPingInterval);
  EXPECT_LE(pings[0] - accepted, vrex::testing::roomFor(2 * kTestPingInterval));
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], kTestPingInterval) << "ping " << i;
    EXPECT_LE(pings[i] - std::max(pings[i - 1], answers[i - 1]), vrex::testing::roomFor(2 * kTestPingInterval))
        << "ping " << i;
  }
  worker.wait_until_done(5s);
  EXPECT_EQ(worker.log.count("error", "MqttService: session stopped unexpectedly. broker='mqtt://127.0.0.1:"), 1u);
  worker.stop_and_join();
  EXPECT_EQ(worker.log.count("error", "session stopped unexpectedly"), 1u);
  // The record no longer shows the projectors as reachable, and says why.
  auto runtime = worker.runtime->lock();
  EXPECT_FALSE(runtime.value()->can_start_active_capture);
  EXPECT_TRUE(is_error_code(runtime.value()->last_error, "mqtt.connection_lost")) << runtime.value()->last_error;
}

// ---- Against mosquitto, with render-sim as the rendering application ----

constexpr char kUser[] = "vrex-user";
constexpr char kPassword[] = "vrex-secret";

render_sim::Options sim_options(const MosquittoBroker& broker, const std::string& project) {
  return testing_support::render_sim_options(broker, project, std::nullopt);
}

mqtt_testing::WorkerSettings worker_settings(const MosquittoBroker& broker, const render_sim::Options& sim) {
  mqtt_testing::WorkerSettings settings;
  settings.port = broker.port();
  settings.subscribe_topic = render_sim::publish_topic(sim);
  settings.publish_topic = render_sim::subscribe_topic(sim);
  return settings;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(MqttWorkerWithRenderSim, HandshakePcReadyQueuedItemAndStop) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "session");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  WorkerHarness worker(worker_settings(broker, options));
  register_ready_device(worker);
  auto handshake = worker.handshake(10s);
  ASSERT_TRUE(handshake && handshake->ok()) << (handshake ? handshake->error() : "none");

  // The online status, then the pc_ready answer updates the runtime record and gets its reply.
  auto online = sim.wait_for("app_status", 5s);
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["need_response"], true);
  EXPECT_EQ((*online)["platform_id"], "platform-1");
  ASSERT_TRUE(eventually([&] {
    auto runtime = worker.runtime->lock();
    return runtime.value()->pc_ready && runtime.value()->projector_ids == std::vector<std::int32_t>{1, 2};
  }));
  auto reply = sim.wait_for("app_status", 5s, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["need_response"], false);
  EXPECT_TRUE(worker.log.contains("info", "MqttService: pc_ready changed. ready=true, projectorIds=[1, 2]"));

  // A queued item reaches the rendering application, whose answer counts.
  worker.queue_item({"start_gamma_black", std::nullopt, "platform-1", nlohmann::json{{"device_id", "cam-1"}}, false});
  auto gamma = sim.wait_for("start_gamma_black", 5s);
  ASSERT_TRUE(gamma);
  EXPECT_EQ((*gamma)["data"]["device_id"], "cam-1");
  EXPECT_EQ((*gamma)["version"], "1.2");
  // The worker writes its line after the message left, so the rendering application may have it
  // first.
  EXPECT_TRUE(worker.log.wait_for("info",
                                  "MqttService: published action. action='start_gamma_black', retain=false, "
                                  "publishTopic='" +
                                      render_sim::subscribe_topic(options) + "'.",
                                  5s))
      << "the worker did not log the publish within 5 s";
  ASSERT_TRUE(eventually([&] { return worker.runtime->lock().value()->last_gamma_black_ok_seq == 1; }));

  // A retained status of the session is kept by the broker for whoever subscribes later.
  {
    render_sim::RenderSim late(options);
    ASSERT_EQ(late.start(), std::nullopt);
    auto retained = late.wait_for("app_status", 5s);
    ASSERT_TRUE(retained);
    EXPECT_EQ((*retained)["_retained"], true);
    late.stop();
  }

  worker.stop_and_join();
  render_sim::RenderSim after(options);
  ASSERT_EQ(after.start(), std::nullopt);
  auto offline = after.wait_for("app_status", 5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["_retained"], true);
  EXPECT_EQ((*offline)["need_response"], false);
  // The offline status sent last stays retained, with the device registered since connecting;
  // the will (made at connecting, without devices) was dropped on DISCONNECT.
  ASSERT_EQ((*offline)["data"]["devices"].size(), 1u) << offline->dump();
  EXPECT_EQ((*offline)["data"]["devices"][0]["device_id"], "cam-1");
  EXPECT_EQ((*offline)["data"]["devices"][0]["ready"], false);
}

TEST(MqttWorkerWithRenderSim, BrokerGoneEndsTheSessionOnceAndTheRecordSaysSo) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "gone");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  WorkerHarness worker(worker_settings(broker, options));
  ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());
  ASSERT_TRUE(eventually([&] { return worker.runtime->lock().value()->pc_ready; }));
  sim.stop();
  broker.stop();
  ASSERT_TRUE(worker.wait_until_done(5s));
  EXPECT_EQ(worker.log.count("error", "MqttService: session stopped unexpectedly."), 1u) << worker.log.text();
  auto runtime = worker.runtime->lock();
  EXPECT_FALSE(runtime.value()->pc_ready);
  EXPECT_FALSE(runtime.value()->can_start_active_capture);
  EXPECT_TRUE(is_error_code(runtime.value()->last_error, "mqtt.connection_lost")) << runtime.value()->last_error;
}

// A line to the broker that carries the broker's bytes to the worker at `bytes_per_second`, a
// tenth of it every 100 ms, and the worker's at once: a slow link to a remote broker. Once the
// broker closes, what it sent before still comes, then the worker's end closes too.
class SlowLine {
 public:
  SlowLine(std::uint16_t broker_port, std::size_t bytes_per_second)
      : broker_port_(broker_port), per_tick_(bytes_per_second / 10) {
    listener_ = vrex::testing::listenOnLoopback(1, port_);
    if (listener_ < 0) throw std::runtime_error("the slow line cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~SlowLine() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The broker's bytes handed to the worker so far.
  std::size_t carried() const { return carried_; }
  // From now on the broker's bytes go to the worker as they come.
  void open_up() { per_tick_ = std::numeric_limits<std::size_t>::max(); }

 private:
  static constexpr auto kTick = 100ms;

  void run() {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(broker_port_);
    if (client >= 0 && broker >= 0 && ::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      carry(client, broker);
    }
    if (client >= 0) ::close(client);
    if (broker >= 0) ::close(broker);
  }

  void carry(int client, int broker) {
    std::string to_client;
    bool broker_open = true;
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    std::vector<char> chunk(64 * 1024);
    while (!stop_ && (broker_open || !to_client.empty())) {
      pollfd ends[2] = {{client, POLLIN, 0}, {broker, static_cast<short>(broker_open ? POLLIN : 0), 0}};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
      ::poll(ends, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (ends[0].revents != 0) {
        const ssize_t n = ::recv(client, chunk.data(), chunk.size(), 0);
        if (n <= 0 || ::send(broker, chunk.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (ends[1].revents != 0) {
        const ssize_t n = ::recv(broker, chunk.data(), chunk.size(), 0);
        if (n <= 0) broker_open = false;
        else to_client.append(chunk.data(), static_cast<std::size_t>(n));
      }
      if (std::chrono::steady_clock::now() >= next_tick) {
        next_tick += kTick;
        const std::size_t size = std::min(per_tick_.load(), to_client.size());
        if (size > 0 && ::send(client, to_client.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        to_client.erase(0, size);
        carried_ += size;
      }
    }
  }

  std::uint16_t broker_port_;
  std::atomic<std::size_t> per_tick_;
  std::atomic<std::size_t> carried_{0};
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A message that takes longer to arrive than the broker waits to hear from a client (one and a
// half times its keep-alive) leaves the session standing: the pings go out while it comes, and the
// next message is taken. The keep-alive and the ping interval are a tenth of the program's (2 s and
// 1 s, so the broker ends a silent session after 3 s, which mosquitto looks at only every few
// seconds); a valid pc_ready of 360 KB on a line of 30 KB/s takes about 12 s.
TEST(MqttWorkerWithRenderSim, AMessageLongerThanTheBrokersPatienceLeavesTheSessionStanding) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "patience");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  SlowLine line(broker.port(), 30 * 1024);
  auto settings = worker_settings(broker, options);
  settings.port = line.port();
  settings.keep_alive_seconds = 2;
  settings.ping_interval = 1000ms;
  WorkerHarness worker(settings);
  ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());
  const auto seq = [&] { return worker.runtime->lock().value()->pc_ready_seq; };
  ASSERT_TRUE(eventually([&] { return seq() == 1; })) << "no answer to the online status";

  const auto sent = std::chrono::steady_clock::now();
  sim.publish("pc_ready", {{"ready", true}, {"projector_ids", {1}}, {"note", std::string(360'000, 'n')}});
  sim.publish("pc_ready", {{"ready", true}, {"projector_ids", {1, 2, 3}}});
  std::optional<std::chrono::steady_clock::duration> long_one;
  const bool both = vrex::testing::waitUntil(
      [&] {
        if (!long_one && seq() >= 2) long_one = std::chrono::steady_clock::now() - sent;
        return seq() == 3 || worker.log.contains("error", "session stopped unexpectedly");
      },
      vrex::testing::roomFor(30s));
  ASSERT_TRUE(both) << "neither message came within 30 s: " << worker.log.text();
  EXPECT_FALSE(worker.log.contains("error", "session stopped unexpectedly")) << worker.log.text();
  EXPECT_EQ(broker.logText().find("exceeded timeout"), std::string::npos) << broker.logText();
  EXPECT_EQ(seq(), 3u);
  EXPECT_EQ(worker.runtime->lock().value()->projector_ids, (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_TRUE(long_one);
  EXPECT_GT(*long_one, 9s) << "the line was faster than three times the broker's patience: nothing was proven";
}

// A message out goes while a long message comes in: a start_gamma_black queued about a second
// into a pc_ready of 1 MB that arrives at 30 KB/s (34 s in all) reaches the broker, and through it
// the rendering application, within a second, over TLS as over plain TCP; the long message is then
// still read whole.
TEST(MqttWorkerWithRenderSim, AMessageOutGoesWhileALongOneComesIn) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "over plain TCP");
    MosquittoBroker broker(MosquittoOptions{.tls = tls});
    const auto options = sim_options(broker, "both-ways");
    render_sim::RenderSim sim(options);
    ASSERT_EQ(sim.start(), std::nullopt);
    SlowLine line(tls ? broker.tlsPort() : broker.port(), 30 * 1024);
    auto settings = worker_settings(broker, options);
    settings.port = line.port();
    settings.tls = tls;
    if (tls) settings.trust_anchor_pem = broker.caCertificatePem();
    WorkerHarness worker(settings);
    ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok()) << worker.log.text();
    const auto seq = [&] { return worker.runtime->lock().value()->pc_ready_seq; };
    ASSERT_TRUE(eventually([&] { return seq() == 1; })) << "no answer to the online status";

    const std::size_t before = line.carried();
    sim.publish("pc_ready", {{"ready", true}, {"projector_ids", {1, 2}}, {"note", std::string(1'000'000, 'n')}});
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return line.carried() >= before + 30 * 1024; }, 10s))
        << "the long message did not begin to arrive within 10 s";
    const auto queued = std::chrono::steady_clock::now();
    worker.queue_item({"start_gamma_black", std::nullopt, "platform-1", nlohmann::json{{"device_id", "cam-1"}}, false});
    const auto gamma = sim.wait_for("start_gamma_black", vrex::testing::roomFor(1s));
    const auto took = std::chrono::steady_clock::now() - queued;
    const std::uint64_t seq_meanwhile = seq();
    line.open_up();
    ASSERT_TRUE(gamma) << "start_gamma_black did not reach the broker within " << vrex::testing::roomFor(1s).count()
                       << " ms while the long message came in";
    EXPECT_LE(took, vrex::testing::roomFor(1s));
    EXPECT_EQ(seq_meanwhile, 1u) << "the long message was over before the one out went: nothing was proven";

    ASSERT_TRUE(eventually([&] { return seq() == 2; }, vrex::testing::roomFor(20s)))
        << "the long message was not read after the one that went out within it:\n"
        << worker.log.text();
    EXPECT_EQ(worker.runtime->lock().value()->projector_ids, (std::vector<std::int32_t>{1, 2}));
    EXPECT_FALSE(worker.log.contains("error", "session stopped unexpectedly")) << worker.log.text();
  }
}

TEST(MqttWorkerWithRenderSim, Qos1OnAnotherTopicIsAcknowledgedNotRouted) {
  MosquittoBroker broker;
  mqtt_testing::WorkerSettings settings;
  settings.port = broker.port();
  settings.subscribe_topic = "ws/+";
  WorkerHarness worker(settings);
  ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());
  const std::size_t mark = broker.logText().size();
  const ChildResult sent =
      runChild(*findProgram("mosquitto_pub"),
               {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", kUser, "-P", kPassword, "-q", "1", "-t",
                "ws/other", "-m", R"({"action":"pattern_end","data":{"projector_id":9}})"},
               broker.folder());
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_TRUE(eventually([&] {
    return broker.logSince(mark).find("Received PUBACK from client-1") != std::string::npos;
  })) << broker.logSince(mark);
  worker.stop_and_join();
  EXPECT_FALSE(worker.runtime->lock().value()->last_pattern_end_projector_id.has_value());
  EXPECT_FALSE(worker.log.contains("info", "pattern_end"));
}

// A handler standing in for the controlled-photo session: records each payload and answers with
// <action>_ok carrying the request's msgId, unless told to stay silent.
struct RecordingPhotoHandler {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<nlohmann::json>> seen = std::make_shared<std::vector<nlohmann::json>>();
  bool silent_on_take_photo = false;

  ControlledPhotoHandler handler() const {
    return [mutex = mutex, seen = seen, silent = silent_on_take_photo](const std::string& payload,
                                                                       const MqttOutgoingQueue::Sender& replies) {
      auto message = nlohmann::json::parse(payload);
      {
        std::lock_guard lock(*mutex);
        seen->push_back(message);
      }
      const std::string action = message["action"];
      if (silent && action == "take_photo") return Result<void>{};
      nlohmann::json data = {{"status", 0}};
      if (action == "take_photo")
        data.update({{"projector_id", message["data"]["projector_id"]}, {"index", message["data"]["index"]}});
      return replies.send({action + "_ok", message["msgId"].get<std::string>(), "platform-1", data, false});
    };
  }
  std::vector<nlohmann::json> payloads() const {
    std::lock_guard lock(*mutex);
    return *seen;
  }
};

struct PhotoCase {
  const char* name;
  render_sim::PhotoRun run;
  std::size_t take_photos;  // take_photo messages the handler sees
  std::function<void(const nlohmann::json& stop)> check_stop;
};

TEST(MqttWorkerWithRenderSim, ControlledPhotoDriverAndItsSwitches) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "photo");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  auto run_with = [](auto change) {
    render_sim::PhotoRun run;
    run.device_ids = {"cam-1"};
    run.photo_count = 2;
    change(run);
    return run;
  };
  const std::vector<PhotoCase> cases = {
      {"plain", run_with([](auto&) {}), 4,
       [](const auto& stop) {
         EXPECT_EQ(stop["data"], (nlohmann::json{{"complete", true}, {"status", 0}}));
         EXPECT_TRUE(stop["data"]["status"].is_number_integer());
       }},
      {"repeat take_photo", run_with([](auto& r) { r.repeat_take_photo = true; }), 8, nullptr},
      {"extra index", run_with([](auto& r) { r.extra_index = true; }), 6, nullptr},
      {"omit complete", run_with([](auto& r) { r.omit_complete = true; }), 4,
       [](const auto& stop) { EXPECT_FALSE(stop["data"].contains("complete")); }},
      {"status 0.0", run_with([](auto& r) { r.status_as_float = true; }), 4,
       [](const auto& stop) { EXPECT_TRUE(stop["data"]["status"].is_number_float()); }},
      {"stop mid-session", run_with([](auto& r) { r.stop_after = 1; }), 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPhotoHandler recorder;
    auto settings = worker_settings(broker, options);
    WorkerHarness worker(settings, recorder.handler());
    ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());
    const auto result = sim.run_controlled_photo(c.run);
    EXPECT_TRUE(result.ok) << result.error;
    worker.stop_and_join();
    const auto payloads = recorder.payloads();
    ASSERT_GE(payloads.size(), 2u);
    EXPECT_EQ(payloads.front()["action"], "start_photo_capture");
    EXPECT_EQ(payloads.front()["data"]["projector_count"], 2);
    EXPECT_EQ(payloads.back()["action"], "stop_photo_capture");
    EXPECT_EQ(payloads.size() - 2, c.take_photos);
    if (c.take_photos >= 2 && !c.run.repeat_take_photo) {
      EXPECT_EQ(payloads[1]["data"]["projector_id"], 1);
      EXPECT_EQ(payloads[2]["data"]["index"], 1);
    }
    if (c.run.extra_index) {
      EXPECT_EQ(payloads[3]["data"]["index"], 2);
    }
    if (c.check_stop) c.check_stop(payloads.back());
    EXPECT_EQ(result.replies.size(), 1 + c.take_photos / (c.run.repeat_take_photo ? 2 : 1) + 1);
  }
}

TEST(MqttWorkerWithRenderSim, ControlledPhotoWaitsTimeOutAndCancelEndsThem) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "photo-stall");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  RecordingPhotoHandler recorder;
  recorder.silent_on_take_photo = true;
  WorkerHarness worker(worker_settings(broker, options), recorder.handler());
  ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());

  render_sim::PhotoRun run;
  run.device_ids = {"cam-1"};
  // The start is answered within the wait, the silent take_photo is not.
  run.reply_timeout = vrex::testing::roomFor(1000ms);
  const auto timed_out = sim.run_controlled_photo(run);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.error, "take_photo_ok timed out");

  // A cancel while the driver waits for the silent take_photo's answer ends that wait.
  run.reply_timeout = 30000ms;
  const auto take_photos = [&] {
    const auto payloads = recorder.payloads();
    return std::count_if(payloads.begin(), payloads.end(),
                         [](const nlohmann::json& payload) { return payload["action"] == "take_photo"; });
  };
  const auto take_photos_before = take_photos();
  std::thread cancel([&] {
    if (!vrex::testing::waitUntil([&] { return take_photos() > take_photos_before; }, 10s)) {
      ADD_FAILURE() << "the second run's take_photo did not reach the handler within 10 s";
    }
    worker.queue_item({"cancel_capture", std::nullopt, "platform-1",
                       nlohmann::json{{"capture_type", "controlled_photo"}, {"reason", "user_cancelled"}}, false});
  });
  const auto cancelled = sim.run_controlled_photo(run);
  cancel.join();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "cancelled") << "the cancel did not end the wait for the answer";
}

TEST(MqttWorkerWithRenderSim, WithoutAPhotoHandlerTheActionIsIgnored) {
  MosquittoBroker broker;
  const auto options = sim_options(broker, "photo-none");
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);
  WorkerHarness worker(worker_settings(broker, options));
  ASSERT_TRUE(worker.handshake(10s).value_or(fail("none")).ok());
  render_sim::PhotoRun run;
  run.device_ids = {"cam-1"};
  run.reply_timeout = 1000ms;
  EXPECT_EQ(sim.run_controlled_photo(run).error, "start_photo_capture_ok timed out");
  EXPECT_TRUE(worker.log.wait_for("info",
                                  "MqttService: ignored mqtt publish. action='start_photo_capture', topic='" +
                                      render_sim::publish_topic(options) + "'.",
                                  10s))
      << "the worker did not log the ignored message within 10 s";
}

}  // namespace
}  // namespace zanthore::mqtt_service
