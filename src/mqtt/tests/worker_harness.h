/*
 * Builds a worker configuration from WorkerSettings, starts the worker in the constructor and
 * leaves the test holding the other ends: the queue it sends on, the handshake receiver, the log
 * capture and the shared stop flag and wake signal. A test queues messages or asks for a stop,
 * then observes the result through the handshake, the captured lines or the done flag. The
 * worker's log sink points back into the harness, so the harness has to stay alive until the
 * thread is joined.
 */
#pragma once
// Runs run_mqtt_worker on its own thread with a session of fixed texts (topics ws/app2pc and
// ws/pc2app, client-1) and captures its log lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mqtt_envelope.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore::mqtt_testing {

class LogCapture {
 public:
  void add(std::string_view level, std::string message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(level), std::move(message)});
    changed_.notify_all();
  }
  // The level must match exactly, while `part` may stand anywhere in the message; an empty `part`
  // counts every line of that level.
  std::size_t count(std::string_view level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.first == level && line.second.find(part) != std::string::npos;
    }));
  }
  bool contains(std::string_view level, std::string_view part) const { return count(level, part) > 0; }
  std::vector<std::string> messages(std::string_view level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [line_level, message] : lines_) {
      if (line_level == level && message.find(part) != std::string::npos) found.push_back(message);
    }
    return found;
  }
  // Looks through all lines from the start, before waiting and at each wake-up, so a line logged
  // before the call satisfies it at once. To await a second line with the same text, compare
  // count() instead.
  bool wait_for(std::string_view level, std::string_view part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) {
        return line.first == level && line.second.find(part) != std::string::npos;
      });
    });
  }
  // Every line so far, level and message, in the order they were logged.
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [level, message] : lines_) out += level + ": " + message + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Stays an aggregate without constructors, because the harness and its callers can then name only
// the fields that differ, as in `{.port = port}`.
struct WorkerSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // TLS to the broker, trusting `trust_anchor_pem` (the test broker's CA) besides the built-in roots.
  bool tls = false;
  std::optional<std::string> trust_anchor_pem = std::nullopt;
  std::string user = "vrex-user";
  std::string password = "vrex-secret";
  std::string subscribe_topic = "ws/pc2app";
  std::string publish_topic = "ws/app2pc";
  std::string platform_id = "platform-1";
  // Written into the broker address the log lines show, never used to connect.
  std::string broker_user_info = "";
  std::uint16_t keep_alive_seconds = mqtt_service::kWorkerKeepAliveSeconds;
  std::chrono::milliseconds ping_interval = mqtt_service::kWorkerPingInterval;
  std::chrono::milliseconds repeated_log_interval = kRepeatedLogInterval;
  // The worker writes to the program's log, as in the program, instead of the capture.
  bool program_log = false;
};

class WorkerHarness {
 public:
  explicit WorkerHarness(std::uint16_t port) : WorkerHarness(WorkerSettings{.port = port}) {}
  explicit WorkerHarness(const WorkerSettings& settings, mqtt_service::ControlledPhotoHandler controlled_photo = {}) {
    auto [handshake_sender, handshake_receiver] = Channel<Result<void>>::open();
    // The callback holds its own reference to the wake signal instead of `this`, so it does not
    // depend on the harness's lifetime.
    auto [queue_sender, queue_receiver] = MqttOutgoingQueue::open([wake = wake_] { wake->notify(); });
    handshake_ = std::make_unique<Channel<Result<void>>::Receiver>(std::move(handshake_receiver));
    queue_.emplace(queue_sender);

    const std::string app_version = "1.0.0-test";
    const auto offline =
        mqtt_service::message_text(mqtt_service::build_app_status(settings.platform_id, app_version, false, false, {}));
    mqtt_service::MqttWorkerConfig config{
        .handshake = std::move(handshake_sender),
        .outgoing = std::move(queue_receiver),
        .outgoing_sender = queue_sender,
        .info = {"mqtt://" + settings.broker_user_info + settings.host + ":" + std::to_string(settings.port),
                 settings.subscribe_topic, settings.publish_topic, "client-1", settings.user, "device-1",
                 settings.platform_id},
        .endpoint = {settings.host, settings.port, settings.tls},
        .extra_trust_anchor_pem = settings.trust_anchor_pem,
        .client_id = "client-1",
        .user_name = settings.user,
        .password = settings.password,
        .publish_topic = settings.publish_topic,
        .subscribe_topic = settings.subscribe_topic,
        .will_message = mqtt_service::Bytes(offline.begin(), offline.end()),
        .app_version = app_version,
        .stop = stop_,
        .wake = wake_,
        .keep_alive_seconds = settings.keep_alive_seconds,
        .ping_interval = settings.ping_interval,
        .runtime = runtime,
        .sampling_devices = sampling_devices,
        .controlled_photo = std::move(controlled_photo),
        .log =
            settings.program_log
                ? mqtt_service::WorkerLogSink()
                : [this](LogLevel level, std::string message) { log.add(log_level_name(level), std::move(message)); },
        .repeated_log_interval = settings.repeated_log_interval,
    };
    // Started last, when every member the worker reaches through `this` exists. The lambda is
    // mutable so that the config can be moved on into the worker, and done_ turns true only after
    // the worker has returned.
    thread_ = std::thread([this, config = std::move(config)]() mutable {
      mqtt_service::run_mqtt_worker(std::move(config));
      done_ = true;
    });
  }
  // Joining here keeps the worker from logging into a destroyed capture, and a std::thread
  // destroyed while joinable would end the process.
  ~WorkerHarness() { stop_and_join(); }

  // An empty optional means that nothing was received; a filled one may still carry the error the
  // worker reported.
  std::optional<Result<void>> handshake(std::chrono::milliseconds timeout) {
    auto received = handshake_->receive_for(timeout);
    if (!received) return std::nullopt;
    return std::move(*received.item);
  }
  void queue_item(OutgoingMqttMessage item) { (void)queue_->send(std::move(item)); }
  void stop_and_join() {
    request_stop();
    join();
  }
  // Raises the stop flag as the session's owner does, without waiting for the worker.
  void request_stop() {
    // The flag is set before the wake-up, so that a worker woken by it already finds the stop
    // request.
    stop_->store(true);
    wake_->notify();
  }
  // Does not ask for a stop, so it blocks until the worker ends by itself or request_stop() was
  // called; a repeated call does nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool wait_until_done(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks every 20 ms, so a timeout of 50 ms may return after about 60. Reading done_ again at
    // the end counts a worker that finished during the last sleep.
    while (!done_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done_;
  }

  // Stays empty when program_log is set.
  LogCapture log;
  std::shared_ptr<mqtt_service::RuntimeRecord> runtime =
      std::make_shared<mqtt_service::RuntimeRecord>("workspace_mqtt.runtime");
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices =
      std::make_shared<NamedMutex<SamplingDeviceMap>>("sampling_devices.map");

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const mqtt_service::WakeSignal> wake_ = std::make_shared<const mqtt_service::WakeSignal>();
  std::unique_ptr<Channel<Result<void>>::Receiver> handshake_;
  std::optional<MqttOutgoingQueue::Sender> queue_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace zanthore::mqtt_testing
