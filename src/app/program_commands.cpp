#include "app/program_commands.h"

#include <utility>

#include "app/app_cleanup.h"
#include "app/area_contexts.h"
#include "auto_exposure/auto_exposure_commands.h"
#include "camera/camera_commands.h"
#include "capture_pipeline/pipeline_commands.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/sampling_devices.h"
#include "capture_workflow/single_capture.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "mqtt/mqtt_commands.h"
#include "mqtt/mqtt_publish.h"
#include "preview_stream/preview_stream.h"
#include "upload/direct_upload.h"

namespace zanthore {

namespace {

// The commands that act on the workspace, its store, its cameras or its projectors: each carries
// its page's claim, and one whose claim another entry replaced is refused before it acts. Reading
// (statuses, lists, the runtime record) is no act; entering is checked where it stores its session
// (enter_workspace_mqtt) or begins a new claim (set_pipeline_session).
constexpr std::string_view kCommandsActingOnTheWorkspace[] = {
    // Leaving, the pipeline session's end, and the entry that must still be the current one.
    "leave_workspace_mqtt",
    "clear_pipeline_session",
    "enter_workspace_mqtt",
    // The store.
    "clear_capture_cache",
    "capture_pipeline_retry_all",
    "capture_pipeline_retry_unit",
    "capture_pipeline_resume_upload",
    "capture_pipeline_cancel_batch",
    // The cameras and the live preview.
    "connect_camera",
    "disconnect_camera",
    "set_exposure",
    "set_fps",
    "set_resolution",
    "set_gain",
    "enable_auto_gain",
    "capture_frame",
    "start_recording",
    "stop_recording",
    "start_preview_stream",
    "stop_preview_stream",
    // The projectors.
    "workspace_mqtt_publish",
    "request_app_status",
    "set_sampling_devices_ready",
    "estimate_exposure_and_apply",
    // Captures and the controlled photo.
    "run_batch_capture_workflow",
    "run_capture_workflow",
    "cancel_current_capture",
    "clear_controlled_photo_result",
};

Json identity_record(const std::string& user_id, const std::string& project_id) {
  return Json{{"userId", user_id}, {"projectId", project_id}};
}

// workspace_claim: what the program holds for its pages, for a page that could not hear it told
// (its event stream was put aside): {claim, workspace: {userId, projectId} or null, session: the
// pipeline session's {userId, projectId} or null, previewPort: the live preview's port or null}.
void add_workspace_claim_command(CommandTable& table, std::shared_ptr<AppState> state) {
  table.add("workspace_claim", CommandForm::Sync, [state](CommandCall&) -> Result<std::string> {
    Json answer{{std::string(kClaimKey), state->workspace_claim->current()},
                {"workspace", nullptr},
                {"session", nullptr},
                {"previewPort", nullptr}};
    auto entered = mqtt_service::entered_workspace(*state->workspace_mqtt_session);
    if (!entered) return fail(std::move(entered).error());
    if (*entered) answer["workspace"] = identity_record((*entered)->user_id, (*entered)->project_id);
    if (const auto session = state->capture_pipeline->session_snapshot()) {
      answer["session"] = identity_record(session->user_id, session->project_id);
    }
    if (auto preview = state->preview_stream->lock(); preview && **preview) answer["previewPort"] = (**preview)->port;
    return answer.dump();
  });
}

}  // namespace

void add_program_commands(CommandTable& table, ShellServices services, std::shared_ptr<AppState> state) {
  // One line per area, from the foundations up.
  add_camera_commands(table, state->camera_manager);
  add_upload_commands(table, state->upload_progress);
  add_pipeline_commands(table, state->capture_pipeline, state->workspace_claim);
  add_mqtt_commands(
      table, state->workspace_claim, [state] { return workspace_mqtt_context(*state); },
      program_cleanup_steps(state->camera_manager->bridge(), state), controlled_photo_handlers(state));
  // Each call gets the parts as they stand when it comes.
  const CaptureWorkflowContexts workflow = [state] { return capture_workflow_context(*state); };
  add_sampling_device_commands(table, workflow);
  add_batch_capture_commands(table, workflow);
  add_single_capture_commands(table, workflow);
  add_preview_commands(table, [state] { return preview_stream_context(*state); });
  add_auto_exposure_commands(table, [state] { return auto_exposure_context(*state); });
  add_controlled_photo_commands(
      table, [state] { return controlled_photo_context(*state); }, state->workspace_mqtt_session);
  add_shell_commands(table, std::move(services));
  add_workspace_claim_command(table, state);
  table.check_claims(state->workspace_claim, kCommandsActingOnTheWorkspace);
}

}  // namespace zanthore
