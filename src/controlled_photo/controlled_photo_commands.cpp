#include "controlled_photo/controlled_photo_commands.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/json_writer.h"
#include "common/text_util.h"
#include "controlled_photo/controlled_photo_capture.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore {

namespace controlled_photo_capture {

namespace {

std::string_view owner_result_text(CaptureSessionOwner owner) {
  switch (owner) {
    case CaptureSessionOwner::Idle: return "idle";
    case CaptureSessionOwner::Manual: return "manual";
    case CaptureSessionOwner::AutoExposure: return "auto_exposure";
    case CaptureSessionOwner::ControlledPhoto: return "controlled_photo";
  }
  return "idle";
}

double notice_brightness(std::optional<double> brightness) {
  if (brightness && std::isfinite(*brightness) && *brightness > 0) return *brightness;
  return kDefaultCancelBrightness;
}

// The ids of the registry records that are ready and initReady, in the registry's order.
Result<std::vector<std::string>> ready_registry_ids(NamedMutex<SamplingDeviceMap>& registry) {
  auto map = registry.lock();
  if (!map) return fail(std::move(map).error());
  std::vector<std::string> ids;
  for (const auto& [id, record] : **map) {
    if (record.ready && record.init_ready) ids.push_back(record.device_id);
  }
  return ids;
}

// The devices a cancel of a photo session names: the stored session's, else the runtime mirror's.
Result<std::vector<std::string>> photo_session_ids(const ControlledPhotoContext& context) {
  {
    auto slot = context.session->lock();
    if (!slot) return fail(std::move(slot).error());
    if (**slot) return (**slot)->device_ids;
  }
  auto runtime = mqtt_service::runtime_copy(*context.runtime);
  if (!runtime) return fail(std::move(runtime).error());
  return std::move(runtime->controlled_photo_device_ids);
}

// What stopping the running capture found: the owner, and the devices a cancel's notice names.
struct StoppedCapture {
  CaptureSessionOwner owner = CaptureSessionOwner::Idle;
  std::vector<std::string> notice_ids;
};

// The local cancel and the workspace exit share one way: the stop is raised and a waiting photo
// session ends here (a handled one on the worker, which finds the flag). The devices of a cancel's
// notice are looked up first, while a waiting session still stands in its slot.
Result<StoppedCapture> stop_local_capture(const ControlledPhotoContext& context, CaptureStop why) {
  const bool cancel = why == CaptureStop::Cancel;
  auto owner = cancel ? context.capture_session->request_cancel() : context.capture_session->request_workspace_close();
  if (!owner) return fail(std::move(owner).error());
  StoppedCapture stopped{*owner, {}};
  const bool photo = *owner == CaptureSessionOwner::ControlledPhoto;
  if (cancel) {
    auto device_ids = photo ? photo_session_ids(context) : ready_registry_ids(*context.sampling_devices);
    if (!device_ids) return fail(std::move(device_ids).error());
    stopped.notice_ids = std::move(*device_ids);
  }
  if (!photo) return stopped;
  auto stored = take_stored_session(*context.session);
  if (!stored) return fail(std::move(stored).error());
  if (*stored) {
    // Waiting between two messages: ended here, with the slot's lock released.
    if (auto ended = end_stopped_session(context, std::move(**stored), why); !ended) {
      return fail(std::move(ended).error());
    }
  } else if (cancel) {
    if (auto marked = mqtt_service::photo_mirror_cancelling(*context.runtime); !marked) {
      return fail(std::move(marked).error());
    }
  }
  return stopped;
}

}  // namespace

Result<std::string> cancel_local_capture(const ControlledPhotoContext& context, WorkspaceMqttSessionSlot& session,
                                         std::optional<double> brightness) {
  auto stopped = stop_local_capture(context, CaptureStop::Cancel);
  if (!stopped) return fail(std::move(stopped).error());
  const bool capture =
      stopped->owner == CaptureSessionOwner::Manual || stopped->owner == CaptureSessionOwner::ControlledPhoto;
  if (capture && !stopped->notice_ids.empty()) {
    nlohmann::json data{{"device_ids", std::move(stopped->notice_ids)},
                        {"capture_type", stopped->owner == CaptureSessionOwner::Manual ? "manual" : "controlled_photo"},
                        {"reason", "user_cancelled"},
                        {"brightness", notice_brightness(brightness)}};
    if (auto sent = mqtt_service::queue_publish(session, kCancelAction, std::move(data), false, "cancel_current_capture");
        !sent) {
      log_line(LogLevel::Warn,
               fmt::format("CaptureCancel: local cancellation requested, but MQTT notification failed. error='{}'.",
                           sent.error()));
    }
  }
  return std::string(owner_result_text(stopped->owner));
}

// The projector side gets no cancel_capture here: that notice stands for a discarded batch, and a
// capture ended by the leave keeps what it finished. What the capture queued still goes out ahead
// of the offline status that stopping the session publishes.
Result<std::string> end_capture_on_leave(const ControlledPhotoContext& context) {
  auto stopped = stop_local_capture(context, CaptureStop::WorkspaceClosing);
  if (!stopped) return fail(std::move(stopped).error());
  return std::string(owner_result_text(stopped->owner));
}

Result<void> store_completed_results(ControlledPhotoResults& results, NamedMutex<SamplingDeviceMap>& registry,
                                     const ControlledPhotoSession& session) {
  std::vector<ControlledPhotoResult> built;
  {
    auto map = registry.lock();
    if (!map) return fail(std::move(map).error());
    for (const std::string& id : session.device_ids) {
      ControlledPhotoResult result;
      result.device_id = id;
      const auto record = (*map)->find(id);
      result.device_name =
          record != (*map)->end() && !is_blank(record->second.device_name) ? record->second.device_name : id;
      const auto location = session.location_ids.find(id);
      result.location_id = location != session.location_ids.end() ? location->second : std::string();
      // Matched on the device each unit was captured for: names would give "cam1" the files of
      // "cam10" as a substring, and "kelo_CAM.1" those of "kelo_CAM_1" as a folder.
      for (const ControlledPhotoOutput& output : session.output_files) {
        if (output.device_id == id) result.files.push_back(output.file);
      }
      log_line(LogLevel::Info,
               fmt::format("ControlledPhoto: completed result prepared. deviceId='{}', locationId='{}', fileCount={}.",
                           id, result.location_id, result.files.size()));
      built.push_back(std::move(result));
    }
  }
  auto stored = results.lock();
  if (!stored) return fail(std::move(stored).error());
  **stored = std::move(built);
  return {};
}

Result<std::vector<ControlledPhotoResult>> controlled_photo_result(ControlledPhotoResults& results) {
  auto stored = results.lock();
  if (!stored) return fail(std::move(stored).error());
  return std::vector<ControlledPhotoResult>(**stored);
}

Result<void> clear_controlled_photo_result(ControlledPhotoResults& results) {
  auto stored = results.lock();
  if (!stored) return fail(std::move(stored).error());
  (*stored)->clear();
  return {};
}

mqtt_service::ControlledPhotoHandler make_handler(ControlledPhotoContext parts) {
  return [parts = std::move(parts)](const std::string& payload, const MqttOutgoingQueue::Sender& replies) {
    ControlledPhotoContext context = parts;
    context.replies = replies;
    return handle_mqtt_message(context, payload);
  };
}

}  // namespace controlled_photo_capture

void add_controlled_photo_commands(CommandTable& table, ControlledPhotoContexts contexts,
                                   std::shared_ptr<WorkspaceMqttSessionSlot> session) {
  table.add("cancel_current_capture", CommandForm::Sync,
            [contexts, session = std::move(session)](CommandCall& call) -> Result<std::string> {
              auto args = call.args<std::optional<double>>("brightness");
              if (!args) return fail(std::move(args).error());
              auto owner = controlled_photo_capture::cancel_local_capture(contexts(), *session, std::get<0>(*args));
              if (!owner) return fail(std::move(owner).error());
              std::string out;
              write_json_string(out, *owner);
              return out;
            });
  table.add("controlled_photo_result", CommandForm::Sync, [contexts](CommandCall&) -> Result<std::string> {
    auto results = controlled_photo_capture::controlled_photo_result(*contexts().results);
    if (!results) return fail(std::move(results).error());
    return to_json(*results);
  });
  table.add("clear_controlled_photo_result", CommandForm::Sync, [contexts](CommandCall&) -> Result<std::string> {
    if (auto cleared = controlled_photo_capture::clear_controlled_photo_result(*contexts().results); !cleared) {
      return fail(std::move(cleared).error());
    }
    return std::string("null");
  });
}

}  // namespace zanthore
