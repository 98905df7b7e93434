#include "mqtt/mqtt_worker.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/whatwg_url.h"
#include "mqtt/mqtt_envelope.h"

namespace zanthore::mqtt_service {

namespace {

using Clock = std::chrono::steady_clock;

// Every line an inbound message makes is written as it comes, up to one burst per interval that all
// the kinds share; a peer that floods the topic, with one kind of message or all of them, gets the
// rest counted per kind. A kind is the beginning of its lines, one per line of an outcome, whatever
// the message held: endless distinct actions or payloads make no new kinds.
constexpr std::string_view kPcReadyChangedLines = "MqttService: pc_ready changed.";
constexpr std::string_view kPcReadyReplyLines = "MqttService: responded app_status for pc_ready need_response=true.";
constexpr std::string_view kControlledPhotoFailedLines = "MqttService: controlled photo handler failed.";
constexpr std::string_view kIgnoredLines = "MqttService: ignored mqtt publish.";
constexpr std::string_view kUnreadableLines = "MqttService: failed to parse mqtt publish.";
// What the controlled-photo handler writes while it handles a message, and the replies it queues:
// a peer can ask for them as often as it sends.
constexpr std::string_view kControlledPhotoHandlingLines = "ControlledPhoto: lines of a handled message.";
constexpr std::string_view kPublishedReplyLines = "MqttService: published action.";

// The kind of the line an outcome makes.
struct InboundLineKind {
  std::string_view operator()(const PcReady&) const { return kPcReadyChangedLines; }
  std::string_view operator()(const PatternEnd&) const { return "MqttService: received pattern_end."; }
  std::string_view operator()(const GammaBlackOk&) const { return "MqttService: received start_gamma_black_ok."; }
  std::string_view operator()(const GammaWhiteOk&) const { return "MqttService: received start_gamma_white_ok."; }
  std::string_view operator()(const ShowPatternExampleOk&) const {
    return "MqttService: received show_pattern_example_ok.";
  }
  std::string_view operator()(const ShowPatternByIndexOk&) const {
    return "MqttService: received show_pattern_by_index_ok.";
  }
  std::string_view operator()(const ControlledPhotoAction&) const { return kControlledPhotoFailedLines; }
  std::string_view operator()(const Ignored&) const { return kIgnoredLines; }
  std::string_view operator()(const Invalid&) const { return kUnreadableLines; }
};

class Worker {
 public:
  explicit Worker(MqttWorkerConfig config)
      : config_(std::move(config)), repeated_lines_(config_.repeated_log_interval) {}

  void run() {
    ping_timer_ = Clock::now();
    log(LogLevel::Info, fmt::format("MqttService: connecting. {}.", session_text()));
    if (auto handshake = handshake_steps(); !handshake.ok()) {
      connection_.reset();
      log(LogLevel::Error, fmt::format("MqttService: connect/subscribe failed. {}, error='{}'.", session_text(),
                                       outside_text(handshake.error())));
      (void)config_.handshake.send(fail(handshake.error()));
      return;
    }
    // A starter that gave up waiting no longer listens; the session carries on regardless.
    (void)config_.handshake.send(Result<void>{});
    log(LogLevel::Info, fmt::format("MqttService: connect/subscribe succeeded. {}.", session_text()));

    const Result<void> ended = loop();
    connection_.reset();
    write_repeated_lines(RepeatedLogLines::Clock::time_point::max());
    if (!ended.ok() && !stop_requested()) {
      log(LogLevel::Error, fmt::format("MqttService: session stopped unexpectedly. {}, error='{}'.", session_text(),
                                       outside_text(ended.error())));
      // Nothing will be sent or received any more: whoever polls the record must not take the
      // projectors for ready.
      mark_connection_lost(*config_.runtime, ended.error());
    }
  }

 private:
  // The seven texts every connection log line carries; the broker address without the user
  // information it may carry a password in.
  std::string session_text() const {
    const auto& info = config_.info;
    return fmt::format(
        "broker='{}', subscribeTopic='{}', publishTopic='{}', clientId='{}', mqttUsername='{}', deviceId='{}', "
        "platformId='{}'",
        redact_url_user_info(info.broker_uri), info.subscribe_topic, info.publish_topic, info.client_id,
        info.mqtt_username, info.device_id, info.platform_id);
  }

  void log(LogLevel level, std::string message) const {
    if (config_.log) {
      config_.log(level, std::move(message));
    } else {
      log_line(level, message);
    }
  }

  // A line an inbound message makes: a peer can repeat it without end.
  void log_inbound(std::string_view kind, LogLevel level, std::string message) {
    for (auto& line : repeated_lines_.admit(kind, {level, std::move(message)})) log(line.level, line.message);
  }

  // The counts of the inbound lines left out in intervals that are over (in all of them, at the end).
  void write_repeated_lines(RepeatedLogLines::Clock::time_point now = RepeatedLogLines::Clock::now()) {
    for (auto& line : repeated_lines_.due(now)) log(line.level, line.message);
  }

  bool stop_requested() const { return config_.stop && config_.stop->load(); }

  ConnectionSignals signals() const { return ConnectionSignals{config_.wake, config_.stop}; }

  Result<void> handshake_steps() {
    auto connection = connect_broker(config_.endpoint, config_.extra_trust_anchor_pem, signals());
    if (!connection.ok()) return fail(connection.error());
    connection_.emplace(std::move(connection).value());

    std::optional<MqttWill> will;
    if (config_.will_message) will = MqttWill{config_.publish_topic, *config_.will_message};
    auto connect =
        encode_connect(config_.client_id, config_.user_name, config_.password, config_.keep_alive_seconds, will);
    if (!connect.ok()) return fail(connect.error());
    if (auto sent = write_packet(*connection_, kConnectHeader, connect.value()); !sent.ok()) return sent;

    auto connack = read_one();
    if (!connack.ok()) return fail(connack.error());
    const auto* ack = std::get_if<ConnAck>(&connack.value());
    if (ack == nullptr) return fail(AppError(codes::kMqttUnexpectedPacketAfterConnect).to_envelope());
    if (ack->return_code != 0) {
      return fail(AppError(codes::kMqttConnectionRejected)
                      .with_param("return_code", std::to_string(ack->return_code))
                      .to_envelope());
    }

    auto subscribe = encode_subscribe(1, config_.subscribe_topic);
    if (!subscribe.ok()) return fail(subscribe.error());
    if (auto sent = write_packet(*connection_, kSubscribeHeader, subscribe.value()); !sent.ok()) return sent;
    auto suback = read_one();
    if (!suback.ok()) return fail(suback.error());
    // The granted QoS, failure code 0x80 included, is not looked at.
    if (!std::holds_alternative<SubAck>(suback.value())) {
      return fail(AppError(codes::kMqttUnexpectedPacketAfterSubscribe).to_envelope());
    }
    return publish_status(config_.info.platform_id, true, true);
  }

  // One packet; during the handshake a read time-out is an error like any other, and only a stop
  // ends the wait early.
  Result<MqttPacket> read_one() {
    auto packet = read_packet(*connection_, WaitMode::kBusy);
    if (auto* error = std::get_if<IoError>(&packet)) return fail(std::move(error->text));
    return std::get<MqttPacket>(std::move(packet));
  }

  Result<void> publish_message(const nlohmann::json& message, bool retain,
                               std::chrono::milliseconds bound = kBrokerWriteTimeout) {
    std::string text;
    try {
      text = message_text(message);
    } catch (const std::exception& error) {
      return fail(error.what());
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto packet = encode_publish(config_.publish_topic, std::span<const std::uint8_t>(bytes, text.size()), retain);
    if (!packet.ok()) return fail(packet.error());
    return write_encoded_packet(*connection_, packet.value(), bound);
  }

  Result<void> publish_status(std::string_view platform_id, bool ready, bool need_response,
                              std::chrono::milliseconds bound = kBrokerWriteTimeout) {
    const auto devices = registered_sampling_devices(*config_.sampling_devices);
    return publish_message(build_app_status(platform_id, config_.app_version, ready, need_response, devices), true,
                           bound);
  }

  Result<void> loop() {
    while (true) {
      if (stop_requested()) return stop_sequence();
      if (auto passed = one_pass(); !passed.ok()) {
        // A stop that ended a read inside a packet still leaves the stream writable.
        if (stop_requested() && !connection_->broken()) return stop_sequence();
        return passed;
      }
    }
  }

  // Drains the queue, then waits for one packet at most until the next idle tick, which comes
  // after the read time-out or when a ping falls due, whichever is first; a wake (an item queued,
  // the stop flag) ends the wait at once. While a packet arrives, however long it takes (a long
  // message on a slow line), what is queued meanwhile goes out as it comes and so do the pings: a
  // capture waits for its messages to reach the projectors, and the broker ends a session it hears
  // nothing from for one and a half times the keep-alive.
  Result<void> one_pass() {
    if (auto drained = drain_queue(); !drained.ok()) return drained;
    const WritesWhileReading writes{[this] { return ping_timer_ + config_.ping_interval; },
                                    [this] { return write_while_reading(); }};
    auto read = read_packet_or_idle(*connection_, ReadBounds{.first_byte = idle_wait()}, &writes);
    if (!read.ok()) return fail(read.error());
    if (read.value()) {
      MqttPacket& packet = *read.value();
      if (std::holds_alternative<PingResp>(packet)) {
        ping_timer_ = Clock::now();
      } else if (auto* publish = std::get_if<Publish>(&packet)) {
        if (auto handled = handle_publish(*publish); !handled.ok()) return handled;
      }
    }
    write_repeated_lines();
    // The timer is looked at after every packet, not only on idle ticks, so a broker that keeps
    // sending still sees a PINGREQ within its keep-alive.
    return ping_if_due();
  }

  std::chrono::milliseconds idle_wait() const {
    const auto until_ping =
        std::chrono::ceil<std::chrono::milliseconds>(ping_timer_ + config_.ping_interval - Clock::now());
    return std::clamp(until_ping, std::chrono::milliseconds(1), std::chrono::milliseconds(kBrokerReadTimeout));
  }

  Result<void> write_while_reading() {
    if (auto drained = drain_queue(); !drained.ok()) return drained;
    return ping_if_due();
  }

  Result<void> ping_if_due() {
    if (Clock::now() - ping_timer_ < config_.ping_interval) return {};
    if (auto sent = send_pingreq(*connection_); !sent.ok()) return sent;
    ping_timer_ = Clock::now();
    return {};
  }

  // Publishes every queued item, each within `bound`; items still queued at `deadline` stay.
  Result<void> drain_queue(std::chrono::milliseconds bound = kBrokerWriteTimeout,
                           Clock::time_point deadline = Clock::time_point::max()) {
    while (Clock::now() < deadline) {
      auto received = config_.outgoing.try_receive();
      if (!received) return {};
      OutgoingMqttMessage item = std::move(*received.item);
      const std::string action = item.action;
      const bool retain = item.retain;
      const bool reply = item.msg_id.has_value();
      const nlohmann::json message =
          message_for_queued_item(std::move(item), config_.app_version, *config_.sampling_devices);
      if (auto sent = publish_message(message, retain, bound); !sent.ok()) return sent;
      std::string line = fmt::format("{} action='{}', retain={}, publishTopic='{}'.", kPublishedReplyLines, action,
                                     retain, config_.publish_topic);
      if (reply) {
        log_inbound(kPublishedReplyLines, LogLevel::Info, std::move(line));
      } else {
        log(LogLevel::Info, std::move(line));
      }
    }
    return {};
  }

  Result<void> handle_publish(const Publish& publish) {
    if (publish.topic == config_.subscribe_topic) {
      if (auto routed = route(publish); !routed.ok()) return routed;
    }
    if (publish.qos == 1 && publish.packet_id) return encode_puback(*connection_, *publish.packet_id);
    return {};
  }

  Result<void> route(const Publish& publish) {
    InboundMqttAction action;
    if (publish.dropped_length) {
      action = too_large_message(*publish.dropped_length);
    } else {
      action = route_inbound_publish(
          std::string_view(reinterpret_cast<const char*>(publish.payload.data()), publish.payload.size()));
    }
    const std::string_view kind = std::visit(InboundLineKind{}, action);
    InboundFollowUp follow_up = apply_inbound_action(*config_.runtime, std::move(action), publish.topic);
    if (follow_up.log) log_inbound(kind, follow_up.log->level, std::move(follow_up.log->message));
    if (follow_up.reply_app_status) {
      if (auto sent = publish_status(config_.info.platform_id, true, false); !sent.ok()) return sent;
      log_inbound(kPcReadyReplyLines, LogLevel::Info,
                  fmt::format("{} publishTopic='{}'.", kPcReadyReplyLines, config_.publish_topic));
    }
    if (follow_up.controlled_photo_payload) run_controlled_photo(*follow_up.controlled_photo_payload, publish.topic);
    return {};
  }

  void run_controlled_photo(const std::string& payload, std::string_view topic) {
    if (!config_.controlled_photo) {
      const auto message = nlohmann::json::parse(payload, nullptr, false);
      std::string action;
      if (message.is_object() && message.contains("action") && message["action"].is_string()) {
        action = message["action"].get<std::string>();
      }
      auto ignored = apply_ignored(Ignored{std::move(action)}, topic);
      log_inbound(kIgnoredLines, ignored.log->level, std::move(ignored.log->message));
      return;
    }
    Result<void> handled = fail("controlled photo handler threw");
    try {
      RepeatedLogScope handling(repeated_lines_, kControlledPhotoHandlingLines);
      handled = config_.controlled_photo(payload, config_.outgoing_sender);
    } catch (const std::exception& error) {
      handled = fail(error.what());
    }
    if (!handled.ok()) {
      auto line = controlled_photo_failed_line(topic, handled.error());
      log_inbound(kControlledPhotoFailedLines, line.level, std::move(line.message));
    }
  }

  // What was queued before the stop goes out first: a capture that leaving ended may have just
  // queued its last replies or completions, often while this thread was still busy with a photo
  // step, and the projector side must not lose them. Then the offline status goes out retained, then DISCONNECT, so that
  // the broker drops the will made at connecting instead of publishing it over the status sent
  // last. Each within its own bound, which the raised stop flag no longer cuts short; a queue that
  // keeps filling gets no item started after one such bound.
  Result<void> stop_sequence() {
    connection_->clear_signals();
    // A failure here ends the thread the same way, without a log line.
    if (!drain_queue(kOfflineStatusWriteBound, Clock::now() + kOfflineStatusWriteBound).ok()) return {};
    log(LogLevel::Info,
        fmt::format("MqttService: publishing offline status before disconnect. publishTopic='{}', clientId='{}'.",
                    config_.publish_topic, config_.info.client_id));
    if (publish_status(config_.info.platform_id, false, false, kOfflineStatusWriteBound).ok()) {
      (void)send_disconnect(*connection_, kOfflineStatusWriteBound);
    }
    return {};
  }

  MqttWorkerConfig config_;
  RepeatedLogLines repeated_lines_;
  std::optional<BrokerConnection> connection_;
  Clock::time_point ping_timer_;
};

}  // namespace

void run_mqtt_worker(MqttWorkerConfig config) { Worker(std::move(config)).run(); }

}  // namespace zanthore::mqtt_service
