#pragma once
// The parts each area from the MQTT session up works on, taken from the program's state where the
// program wires the areas: an area gets its context, never AppState itself.

#include <memory>
#include <string>

#include "app/app_state.h"
#include "auto_exposure/auto_exposure_run.h"
#include "capture_workflow/capture_context.h"
#include "controlled_photo/controlled_photo_session.h"
#include "mqtt/mqtt_context.h"
#include "mqtt/mqtt_worker.h"
#include "preview_stream/preview_stream.h"

namespace vrex::framework {
class Runtime;
}

namespace zanthore {

// The workspace session's parts.
WorkspaceMqttContext workspace_mqtt_context(AppState& state);
// The workflows' parts; its preview hand-off stops a live preview of the workflow's cameras.
CaptureWorkflowContext capture_workflow_context(AppState& state);
PreviewStreamContext preview_stream_context(AppState& state);
auto_exposure::AutoExposureContext auto_exposure_context(AppState& state);
// The remote photo session's parts: captures run on `tasks` (absent for the local cancel, which
// captures nothing), replies go on `replies` and carry `platform_id`, units belong to `workspace`
// (the broker session's user and project).
ControlledPhotoContext controlled_photo_context(AppState& state, vrex::framework::Runtime* tasks = nullptr,
                                                MqttOutgoingQueue::Sender replies = {}, std::string platform_id = {},
                                                EnteredWorkspace workspace = {});

// The handler of each entered workspace's photo session, over the parts of `state`.
mqtt_service::ControlledPhotoHandlerFactory controlled_photo_handlers(std::shared_ptr<AppState> state);

}  // namespace zanthore
