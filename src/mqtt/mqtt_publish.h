#pragma once
// The publish API of the workspace MQTT session. Every part of the program that sends an MQTT
// message puts an item on the active session's outgoing queue and never touches the connection;
// the session's worker thread drains the queue, wraps each item into its envelope and publishes
// it. queue_publish and queue_app_status run on any thread and take the lock
// "workspace_mqtt.session" (taken before "workspace_mqtt.runtime" wherever both are held; the
// whole order: the lock table in app/app_state.h); the upload-completed notifier takes no lock at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/mqtt_records.h"
#include "ipc/workflow_records.h"
#include "mqtt/broker_connection.h"

namespace zanthore {

// One item of a session's outgoing queue. msgId is set only on replies that must carry the msgId
// of the request they answer.
struct OutgoingMqttMessage {
  std::string action;
  std::optional<std::string> msg_id;
  std::string platform_id;
  nlohmann::json data;
  bool retain = false;
};

using MqttOutgoingQueue = Channel<OutgoingMqttMessage>;

namespace mqtt_service {

// What acts still have to say to a session's projectors before it closes: an act that started
// something on them (a gamma phase of the auto exposure) holds the session open until it has
// queued the end of it. Closing the session tells them first (closing(), which such an act looks
// at before each of its steps), then waits a bounded time for their holds to go. Any thread.
class SessionOpenActs : public std::enable_shared_from_this<SessionOpenActs> {
 public:
  // Held while the act has something to end on the session's projectors. Move-only.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class SessionOpenActs;
    explicit Hold(std::shared_ptr<SessionOpenActs> acts) : acts_(std::move(acts)) {}
    std::shared_ptr<SessionOpenActs> acts_;
  };

  // A hold; none once the session is closing.
  std::optional<Hold> hold();
  bool closing() const { return closing_.load(); }
  // From now on the session is closing: no act takes a new hold.
  void begin_closing();
  // Begins closing and waits up to `bound` for every hold to go; false when one still stands then.
  bool close(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int held_ = 0;
  std::atomic<bool> closing_{false};
};

// How long closing a session waits for the acts that lit its projectors to end what they started:
// one step of such an act (a sample of every camera, a poll), with room for a busy machine.
inline constexpr std::chrono::milliseconds kOpenActsEndWait{3000};

}  // namespace mqtt_service

// One entered workspace: the sending end of its outgoing queue (the worker owns the receiving
// end, so the queue closes when the worker ends), what enter_workspace_mqtt reports, the stop flag
// the worker polls, the signal that wakes the worker (given with every queued item and with the
// stop flag), the acts that still have to end what they started on its projectors, and the worker
// thread until it is joined. Dropping a session whose worker still runs stops and joins it.
struct WorkspaceMqttSession {
  MqttOutgoingQueue::Sender queue;
  WorkspaceMqttSessionInfo info;
  // Whose workspace it is: the trimmed business user name and project id of its topics.
  std::string user_id;
  std::string project_id;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const mqtt_service::WakeSignal> wake;
  std::shared_ptr<mqtt_service::SessionOpenActs> acts = std::make_shared<mqtt_service::SessionOpenActs>();
  std::optional<std::thread> worker;

  WorkspaceMqttSession(MqttOutgoingQueue::Sender queue, WorkspaceMqttSessionInfo info,
                       std::shared_ptr<const mqtt_service::WakeSignal> wake = nullptr)
      : queue(std::move(queue)), info(std::move(info)), wake(std::move(wake)) {}
  WorkspaceMqttSession(WorkspaceMqttSession&&) noexcept = default;
  WorkspaceMqttSession& operator=(WorkspaceMqttSession&& other) noexcept;
  ~WorkspaceMqttSession() { stop_and_join(); }

  // While a worker runs: lets the acts that lit the session's projectors end what they started
  // (up to kOpenActsEndWait; they queue on the session itself, never through its slot), then raises
  // the stop flag and waits for the worker. Neither a worker nor such an act waits for the session
  // lock, so this may be called while holding it.
  void stop_and_join();
};

// The slot of the entered workspace's session: absent until a workspace is entered.
using WorkspaceMqttSessionSlot = NamedMutex<std::optional<WorkspaceMqttSession>>;
inline constexpr std::string_view kWorkspaceMqttSessionLock = "workspace_mqtt.session";

// The user and project whose workspace the program holds.
struct EnteredWorkspace {
  std::string user_id;
  std::string project_id;
};

namespace mqtt_service {

// The queue marker of an app-status request; the worker sends "app_status" in its place.
inline constexpr std::string_view APP_STATUS_QUEUE_ACTION = "__app_status__";
inline constexpr std::string_view UPLOAD_COMPLETED_ACTION = "upload_completed";

// A session as an act keeps it to say more to the same projectors later (the end of what it started
// on them): its queue, its platform id and its open acts. What goes out on a line reaches that
// session's topic only, whatever session the slot holds by then, and fails once its worker has
// ended.
struct SessionLine {
  MqttOutgoingQueue::Sender queue;
  std::string platform_id;
  std::shared_ptr<SessionOpenActs> acts;
};

// The stored session's line. Fails with internal.state_poisoned {workspace_mqtt.session} or
// mqtt.session_inactive.
Result<SessionLine> session_line(WorkspaceMqttSessionSlot& session);

// Queues `data` under `action` on the line's session, logged as queue_publish logs it; fails with
// mqtt.session_lost once that session's worker has ended.
Result<void> queue_on_line(const SessionLine& line, std::string_view action, nlohmann::json data, bool retain,
                           std::string_view reason);

// Queues `data` under `action` on the active session. Fails with internal.state_poisoned
// {workspace_mqtt.session}, mqtt.session_inactive, or mqtt.session_lost once the worker has ended
// by itself; a failure drops the item, changes nothing and logs nothing.
// `reason` only names the caller in the log line.
Result<void> queue_publish(WorkspaceMqttSessionSlot& session, std::string_view action, nlohmann::json data, bool retain,
                           std::string_view reason);

// The workspace of the stored session; none while none is stored. Fails with internal.state_poisoned
// {workspace_mqtt.session}.
Result<std::optional<EnteredWorkspace>> entered_workspace(WorkspaceMqttSessionSlot& session);

// Asks the worker for a retained app-status message built from the registry as it is when the
// worker sends it; it always asks for a response. Fails like queue_publish.
Result<void> queue_app_status(WorkspaceMqttSessionSlot& session, bool ready, std::string_view reason);

// Queues "upload_completed" {device_id, location_id} on a captured queue; whether it was queued.
// Runs on the pipeline's threads while they hold pipeline locks, so it takes no lock: a closed
// queue (the session has ended) is logged, and the pipeline keeps the announcement for the next
// entry into its workspace.
bool notify_upload_completed(const MqttOutgoingQueue::Sender& queue, std::string_view platform_id,
                             std::string_view device_id, std::string_view location_id);

// Copies of every registered sampling device, the lock held only for the copy; a poisoned
// registry counts as empty.
std::vector<SamplingDevice> registered_sampling_devices(NamedMutex<SamplingDeviceMap>& registry);

// The message the worker publishes for a queued item: the item's envelope, or for the
// app-status marker the app-status message of the devices registered now, its ready and
// need_response flags read from the item's data (true when missing or not a boolean).
nlohmann::json message_for_queued_item(OutgoingMqttMessage item, std::string_view app_version,
                                       NamedMutex<SamplingDeviceMap>& registry);

// The notifier enter_workspace_mqtt installs in the capture pipeline for the entered workspace:
// notify_upload_completed bound to the session's queue and platform id at installation.
std::function<bool(const std::string& device_id, const std::string& location_id)> upload_completed_notifier(
    MqttOutgoingQueue::Sender queue, std::string platform_id);

}  // namespace mqtt_service
}  // namespace zanthore
