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
#include "preview_stream/preview_stream.h"
#include "upload/direct_upload.h"

namespace zanthore {

void add_program_commands(CommandTable& table, ShellServices services, std::shared_ptr<AppState> state) {
  // One line per area, from the foundations up.
  add_camera_commands(table, state->camera_manager);
  add_upload_commands(table, state->upload_progress);
  add_pipeline_commands(table, state->capture_pipeline);
  add_mqtt_commands(
      table, [state] { return workspace_mqtt_context(*state); },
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
}

}  // namespace zanthore
