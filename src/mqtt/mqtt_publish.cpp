/*
 * Queues outgoing MQTT items and turns each one into the message to publish. A caller either goes
 * through the session slot, whose lock is held until the item is queued, or uses a sender copied
 * from the session earlier, which needs no slot. On the worker's side message_for_queued_item()
 * replaces the app-status marker with a message built from the registry at that moment. Ending a
 * session has a fixed order: open acts, stop flag, wake signal, join.
 */
#include "mqtt/mqtt_publish.h"

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "mqtt/mqtt_envelope.h"

namespace zanthore {

// The old worker is joined before any member is replaced: it is reached through the old stop flag
// and wake signal, and assigning over a joinable std::thread terminates the program. Without the
// self check a session would end its own worker. `other` is left with null pointers and no
// joinable thread, so its destructor has nothing to stop.
WorkspaceMqttSession& WorkspaceMqttSession::operator=(WorkspaceMqttSession&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    queue = std::move(other.queue);
    info = std::move(other.info);
    user_id = std::move(other.user_id);
    project_id = std::move(other.project_id);
    stop = std::move(other.stop);
    wake = std::move(other.wake);
    acts = std::move(other.acts);
    worker = std::move(other.worker);
  }
  return *this;
}

void WorkspaceMqttSession::stop_and_join() {
  // What an act queues before the stop still goes out: the worker drains its queue first.
  if (acts && worker && worker->joinable() && !acts->close(mqtt_service::kOpenActsEndWait)) {
    log_line(LogLevel::Warn,
             fmt::format("MqttService: an act had not ended what it started on the projectors within {} ms; "
                         "closing the session anyway.",
                         mqtt_service::kOpenActsEndWait.count()));
  }
  // The flag goes up before the wake signal, so a worker woken by it already finds the flag set
  // instead of going back to sleep.
  if (stop) stop->store(true);
  if (wake) wake->notify();
  if (worker && worker->joinable()) worker->join();
  worker.reset();
}

namespace mqtt_service {

// A moved-from hold has a null acts_, so a hold that was handed on is counted down once. The count
// drops under the mutex so that close() cannot miss it between testing held_ and going to sleep.
SessionOpenActs::Hold::~Hold() {
  if (!acts_) return;
  {
    std::lock_guard lock(acts_->mutex_);
    --acts_->held_;
  }
  acts_->released_.notify_all();
}

// Testing closing_ and raising held_ under one lock leaves two outcomes: close() counts this hold,
// or the hold is refused. shared_from_this() requires that a shared_ptr already owns the object.
std::optional<SessionOpenActs::Hold> SessionOpenActs::hold() {
  std::lock_guard lock(mutex_);
  if (closing_) return std::nullopt;
  ++held_;
  return Hold(shared_from_this());
}

void SessionOpenActs::begin_closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

// The wait releases the mutex, so holds can go meanwhile. With two holds open, the first release
// leaves held_ at 1 and the wait goes on; the second brings 0 and true. closing_ stays set even
// when the result is false.
bool SessionOpenActs::close(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  closing_ = true;
  return released_.wait_for(lock, bound, [this] { return held_ == 0; });
}

namespace {

// Puts one item on `queue`, then logs `log_message`; nothing is logged when the item could not be
// queued.
Result<void> queue_item(const MqttOutgoingQueue::Sender& queue, const std::string& platform_id, std::string_view action,
                        nlohmann::json data, bool retain, const std::string& log_message) {
  auto sent = queue.send(OutgoingMqttMessage{std::string(action), std::nullopt, platform_id, std::move(data), retain});
  // A session whose worker has ended: nothing reaches the broker any more.
  if (!sent) return fail(AppError(codes::kMqttSessionLost).to_envelope());
  log_line(LogLevel::Info, log_message);
  return {};
}

// Puts one item on the active session's queue with the session lock held throughout, then logs
// `log_line` under the same hold; nothing is logged when the item could not be queued.
Result<void> queue_on_session(WorkspaceMqttSessionSlot& slot, std::string_view action, nlohmann::json data, bool retain,
                              const std::string& log_message) {
  auto session = slot.lock();
  if (!session) return fail(std::move(session).error());
  if (!**session) return fail(AppError(codes::kMqttSessionInactive).to_envelope());
  const WorkspaceMqttSession& active = ***session;
  return queue_item(active.queue, active.info.platform_id, action, std::move(data), retain, log_message);
}

std::string publish_log_message(std::string_view action, const nlohmann::json& data, bool retain,
                                std::string_view reason) {
  return fmt::format("MqttService: queued publish. action='{}', retain={}, reason='{}', data={}.", action, retain,
                     reason, message_text(data));
}

}  // namespace

Result<SessionLine> session_line(WorkspaceMqttSessionSlot& session) {
  auto slot = session.lock();
  if (!slot) return fail(std::move(slot).error());
  if (!**slot) return fail(AppError(codes::kMqttSessionInactive).to_envelope());
  // The line gets copies, so it outlives the lock. acts is shared with the session, so a hold
  // taken through the line is one that stop_and_join() waits for.
  const WorkspaceMqttSession& stored = ***slot;
  return SessionLine{stored.queue, stored.info.platform_id, stored.acts};
}

Result<void> queue_on_line(const SessionLine& line, std::string_view action, nlohmann::json data, bool retain,
                           std::string_view reason) {
  // The log text is made first because `data` is moved into the queue below.
  const std::string message = publish_log_message(action, data, retain, reason);
  return queue_item(line.queue, line.platform_id, action, std::move(data), retain, message);
}

Result<std::optional<EnteredWorkspace>> entered_workspace(WorkspaceMqttSessionSlot& session) {
  auto slot = session.lock();
  if (!slot) return fail(std::move(slot).error());
  // Having no workspace is an ordinary answer here, where session_line() fails.
  if (!**slot) return std::optional<EnteredWorkspace>();
  const WorkspaceMqttSession& stored = ***slot;
  return std::optional<EnteredWorkspace>(EnteredWorkspace{stored.user_id, stored.project_id});
}

Result<void> queue_publish(WorkspaceMqttSessionSlot& session, std::string_view action, nlohmann::json data, bool retain,
                           std::string_view reason) {
  const std::string message = publish_log_message(action, data, retain, reason);
  return queue_on_session(session, action, std::move(data), retain, message);
}

Result<void> queue_app_status(WorkspaceMqttSessionSlot& session, bool ready, std::string_view reason) {
  return queue_on_session(session, APP_STATUS_QUEUE_ACTION, {{"ready", ready}, {"need_response", true}}, true,
                          fmt::format("MqttService: queued app_status publish. ready={}, reason='{}'.", ready, reason));
}

bool notify_upload_completed(const MqttOutgoingQueue::Sender& queue, std::string_view platform_id,
                             std::string_view device_id, std::string_view location_id) {
  auto sent = queue.send(OutgoingMqttMessage{std::string(UPLOAD_COMPLETED_ACTION),
                                             std::nullopt,
                                             std::string(platform_id),
                                             {{"location_id", location_id}, {"device_id", device_id}},
                                             false});
  if (!sent) log_line(LogLevel::Warn, fmt::format("UploadCompleted: MQTT notify failed. error='{}'.", sent.error()));
  return sent.ok();
}

std::vector<SamplingDevice> registered_sampling_devices(NamedMutex<SamplingDeviceMap>& registry) {
  std::vector<SamplingDevice> devices;
  auto map = registry.lock();
  if (!map) return devices;
  devices.reserve((*map)->size());
  for (const auto& [id, device] : **map) devices.push_back(device);
  return devices;
}

nlohmann::json message_for_queued_item(OutgoingMqttMessage item, std::string_view app_version,
                                       NamedMutex<SamplingDeviceMap>& registry) {
  if (item.action != APP_STATUS_QUEUE_ACTION) {
    return build_envelope(std::move(item.msg_id), item.action, item.platform_id, std::move(item.data));
  }
  // Only a real JSON false reads as false. {"ready": false} gives ready false and need_response
  // true; {"ready": 0} gives true for both, since 0 is a number.
  const auto flag = [&](const char* key) {
    if (!item.data.is_object()) return true;
    const auto found = item.data.find(key);
    return found == item.data.end() || !found->is_boolean() || found->get<bool>();
  };
  return build_app_status(item.platform_id, app_version, flag("ready"), flag("need_response"),
                          registered_sampling_devices(registry));
}

std::function<bool(const std::string&, const std::string&)> upload_completed_notifier(MqttOutgoingQueue::Sender queue,
                                                                                      std::string platform_id) {
  // The closure owns its sender and platform id, so it stays with the session it was made for
  // after the slot changes.
  return [queue = std::move(queue), platform_id = std::move(platform_id)](const std::string& device_id,
                                                                          const std::string& location_id) {
    return notify_upload_completed(queue, platform_id, device_id, location_id);
  };
}

}  // namespace mqtt_service
}  // namespace zanthore
