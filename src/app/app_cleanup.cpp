/*
 * Runs the shutdown steps in sequence and builds the set of closures that carries them out. The
 * builder only binds each step to its subsystem, so nothing stops until a caller invokes a step.
 * Copies of the set act on the same running state, because the closures hold shared handles rather
 * than the subsystems themselves.
 */
#include "app/app_cleanup.h"

#include <chrono>

#include <fmt/format.h>

#include "app/area_contexts.h"
#include "capture_workflow/capture_session.h"
#include "common/app_log.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "controlled_photo/controlled_photo_session.h"
#include "mqtt/mqtt_session.h"
#include "shell/shell_commands.h"

namespace zanthore {

void shutdown_cleanup(const CleanupSteps& steps, std::string_view reason) {
  if (auto stopped = steps.stop_preview(reason); !stopped) {
    log_line(LogLevel::Error,
             fmt::format("PreviewStream: failed to stop preview during {}. error='{}'.", reason, stopped.error()));
  }
  // Reached even when the preview failed to stop: a failed result is logged, not returned.
  if (auto stopped = steps.stop_mqtt(reason); !stopped) {
    log_line(LogLevel::Error,
             fmt::format("MqttService: failed to stop mqtt during {}. error='{}'.", reason, stopped.error()));
  }
  steps.drop_controlled_photo();
  steps.reset_capture_session();
  steps.shutdown_pipeline();
  steps.shutdown_camera_manager();
  steps.release_cameras(reason);
}

CleanupSteps program_cleanup_steps(camera_bridge::BridgeLibrary& bridge, const std::shared_ptr<AppState>& state) {
  CleanupSteps steps;
  // The handle is copied when the steps are built, so replacing state->preview_stream later would
  // not reach this step.
  steps.stop_preview = [slot = state->preview_stream](std::string_view reason) {
    return preview_stream::end_preview(*slot, reason);
  };
  steps.drop_controlled_photo = [slot = state->controlled_photo_session] {
    controlled_photo_capture::drop_session(*slot);
  };
  steps.reset_capture_session = [session = state->capture_session] { session->force_reset(); };
  steps.shutdown_pipeline = [pipeline = state->capture_pipeline] { pipeline->shutdown(); };
  // Holds the whole state, since the context is put together at each call; this also keeps
  // AppState alive as long as the steps.
  steps.stop_mqtt = [state](std::string_view reason) {
    return mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state), reason);
  };
  steps.shutdown_camera_manager = [manager = state->camera_manager] { manager->shutdown(); };
  // Held by reference: the bridge must outlive every copy of the steps.
  steps.release_cameras = [&bridge](std::string_view reason) { release_bridge_cameras(bridge, reason); };
  // shutdown_cleanup does not call this step or the next. A failure ends here as a warning, so the
  // caller cannot tell.
  steps.end_capture = [state] {
    auto ended = controlled_photo_capture::end_capture_on_leave(controlled_photo_context(*state));
    if (!ended) {
      log_line(LogLevel::Warn,
               fmt::format("MqttService: ending the running capture failed. error='{}'.", ended.error()));
    }
  };
  steps.await_capture_end = [session = state->capture_session](std::chrono::milliseconds bound) {
    return capture_workflow::wait_until_idle(*session, bound);
  };
  return steps;
}

}  // namespace zanthore
