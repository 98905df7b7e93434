#pragma once
// The page's commands of the MQTT service: workspace_mqtt_publish {action, data, retain?}
// (synchronous) queues one message on the active workspace session and answers null;
// enter_workspace_mqtt {request} (asynchronous) enters a workspace; leave_workspace_mqtt,
// workspace_mqtt_runtime, workspace_mqtt_identity and request_app_status (synchronous, no
// arguments) leave it and read the session.

#include <memory>

#include "ipc/command_table.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore {

struct AppState;
struct CleanupSteps;

// Leaving the workspace runs the preview, controlled-photo and capture-session steps of
// `leave_steps` (the clean-up's own collaborators; absent ones are skipped). Entering one gives its
// worker the handler `controlled_photo` makes (none: the photo session's messages are ignored).
void add_mqtt_commands(CommandTable& table, std::shared_ptr<AppState> state, CleanupSteps leave_steps,
                       mqtt_service::ControlledPhotoHandlerFactory controlled_photo = {});

}  // namespace zanthore
