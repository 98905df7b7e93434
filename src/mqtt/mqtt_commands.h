#pragma once
// The page's commands of the MQTT service: workspace_mqtt_publish {action, data, retain?}
// (synchronous) queues one message on the active workspace session and answers null;
// enter_workspace_mqtt {request} (asynchronous) enters a workspace; leave_workspace_mqtt,
// workspace_mqtt_runtime, workspace_mqtt_identity and request_app_status (synchronous, no
// arguments) leave it and read the session. An entry with the workspace's claim (the one its page's
// set_pipeline_session gave) stores its session only while that claim is still current, else it is
// refused with workspace.claim_stale; one without a claim renews it. The answer of an entry with a
// claim carries the claim under "claim"; one without a claim answers the record alone. After every entry and leaving, each page is told "workspace-changed" {workspace:
// {userId, projectId} of the program's workspace, or null, claim}.

#include "ipc/command_table.h"
#include "mqtt/mqtt_context.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore {

struct CleanupSteps;

inline constexpr std::string_view kWorkspaceChangedEvent = "workspace-changed";

// Each call works on the parts `contexts` gives when it comes. Leaving the workspace runs the
// preview, capture, controlled-photo and capture-session steps of `leave_steps` (the clean-up's own
// collaborators; absent ones are skipped). Entering one gives its worker the handler
// `controlled_photo` makes (none: the photo session's messages are ignored).
void add_mqtt_commands(CommandTable& table, std::shared_ptr<WorkspaceClaim> claim, WorkspaceMqttContexts contexts,
                       CleanupSteps leave_steps, mqtt_service::ControlledPhotoHandlerFactory controlled_photo = {});

}  // namespace zanthore
