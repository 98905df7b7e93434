#pragma once
// The worker thread of a workspace MQTT session. It owns the broker connection for its whole life:
// connects, subscribes and publishes the retained online status, reports that outcome once on the
// handshake channel, then loops (stop flag, outgoing queue, one read of at most 1 s, keep-alive,
// PUBACK, inbound routing) until the stop flag is seen or the connection fails. It never
// reconnects. Other threads reach it only through the outgoing queue and the stop flag, and wake
// it through the wake signal: a queued item is sent at once, also while a long message comes in,
// and a stop ends even a read inside a packet or a stalled write. On the stop it still publishes what was queued before it, then the
// retained offline status. A connection lost by itself leaves the runtime record not ready, with
// mqtt.connection_lost {error} as its last error.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/mqtt_records.h"
#include "ipc/workflow_records.h"
#include "mqtt/broker_connection.h"
#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"

namespace vrex::framework {
class Runtime;
}

namespace zanthore::mqtt_service {

inline constexpr std::uint16_t kWorkerKeepAliveSeconds = 20;
// The time since the last PINGREQ sent or PINGRESP received after which a PINGREQ goes out.
inline constexpr std::chrono::milliseconds kWorkerPingInterval{10'000};
// The stop sequence's bound for what was still queued, for the offline status and for the
// DISCONNECT behind it, each.
inline constexpr std::chrono::milliseconds kOfflineStatusWriteBound{2'000};

// Handles one remote photo-session message on the worker thread and returns when done; its
// replies go on `replies` and are published in the following passes.
using ControlledPhotoHandler =
    std::function<Result<void>(const std::string& payload, const MqttOutgoingQueue::Sender& replies)>;
// Makes the handler of one entered workspace: its captures run on `tasks`, its replies carry
// `platform_id`, and its units belong to `workspace`, the user and project of the broker session.
using ControlledPhotoHandlerFactory = std::function<ControlledPhotoHandler(
    vrex::framework::Runtime& tasks, const std::string& platform_id, const EnteredWorkspace& workspace)>;

// Where the worker's log lines go; the program's log unless a test captures them.
using WorkerLogSink = std::function<void(LogLevel level, std::string message)>;

struct MqttWorkerConfig {
  // Success, or the error text of the first failing handshake step; sent exactly once.
  Channel<Result<void>>::Sender handshake;
  MqttOutgoingQueue::Receiver outgoing;
  // A second sending end of the same queue, for the controlled-photo handler's replies.
  MqttOutgoingQueue::Sender outgoing_sender;
  WorkspaceMqttSessionInfo info;
  BrokerEndpoint endpoint;
  // One more TLS root (PEM), for tests only.
  std::optional<std::string> extra_trust_anchor_pem;
  std::string client_id;
  std::string user_name;
  std::string password;
  std::string publish_topic;    // ends in app2pc
  std::string subscribe_topic;  // ends in pc2app
  std::optional<Bytes> will_message;
  std::string app_version;
  std::shared_ptr<std::atomic<bool>> stop;
  // Notified with every queued item and with the stop flag; absent: the worker only polls.
  std::shared_ptr<const WakeSignal> wake = nullptr;
  // The keep-alive CONNECT announces and the ping interval within it; tests shorten both.
  std::uint16_t keep_alive_seconds = kWorkerKeepAliveSeconds;
  std::chrono::milliseconds ping_interval = kWorkerPingInterval;
  std::shared_ptr<RuntimeRecord> runtime = std::make_shared<RuntimeRecord>("workspace_mqtt.runtime");
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices =
      std::make_shared<NamedMutex<SamplingDeviceMap>>("sampling_devices.map");
  // Absent: the remote photo session's actions are logged as ignored.
  ControlledPhotoHandler controlled_photo;
  WorkerLogSink log;  // empty: the program's log
  // Each inbound message's line is written as it comes, up to a burst of all such lines within this
  // interval; the rest are counted per kind and the counts written when the interval is over: a
  // peer that floods the topic must not flood the log.
  std::chrono::milliseconds repeated_log_interval = kRepeatedLogInterval;
};

// The thread body. Reports only through the handshake channel and the log.
void run_mqtt_worker(MqttWorkerConfig config);

}  // namespace zanthore::mqtt_service
