/*
 * Builds the context struct of each area by picking members out of AppState, so which area can
 * reach what is decided here. Nothing is cached: each call reads the state anew. The camera
 * manager goes into all five contexts, and the same capture session goes to the workflows, auto
 * exposure and the controlled photo. The handler factory at the end defers its context until a
 * workspace is entered, when the task runtime, platform id and workspace are known.
 */
#include "app/area_contexts.h"

#include <utility>

#include "app/app_context.h"
#include "controlled_photo/controlled_photo_commands.h"

namespace zanthore {

WorkspaceMqttContext workspace_mqtt_context(AppState& state) {
  return WorkspaceMqttContext{state.workspace_mqtt_session, state.workspace_runtime, state.sampling_devices,
                              state.camera_manager, state.capture_pipeline};
}

CaptureWorkflowContext capture_workflow_context(AppState& state) {
  CaptureWorkflowContext context;
  context.camera_manager = state.camera_manager;
  context.runtime = state.workspace_runtime;
  context.mqtt_session = state.workspace_mqtt_session;
  context.sampling_devices = state.sampling_devices;
  context.preparation_settings = state.capture_preparation_settings;
  context.capture_session = state.capture_session;
  context.capture_pipeline = state.capture_pipeline;
  context.timings = state.capture_timings;
  // Captures the preview slot itself instead of the state reference, so a context that outlives
  // this call holds no dangling reference. The workflows get only this way to stop a preview, not
  // the slot.
  context.stop_preview_of = [slot = state.preview_stream](const std::vector<std::string>& device_ids,
                                                          std::string_view reason) {
    return preview_stream::stop_if_showing(*slot, device_ids, reason);
  };
  context.app_version = kAppVersion;
  return context;
}

PreviewStreamContext preview_stream_context(AppState& state) {
  // Of the capture timings, the preview receives only its first-frame timeout; the last braces
  // leave the final member empty.
  return PreviewStreamContext{state.preview_stream, state.camera_manager,
                              state.capture_timings.first_preview_frame_timeout, {}};
}

auto_exposure::AutoExposureContext auto_exposure_context(AppState& state) {
  auto_exposure::AutoExposureContext context;
  context.camera_manager = state.camera_manager;
  context.runtime = state.workspace_runtime;
  context.mqtt_session = state.workspace_mqtt_session;
  context.sampling_devices = state.sampling_devices;
  context.capture_session = state.capture_session;
  context.preview_stream = state.preview_stream;
  context.timings = state.capture_timings;
  return context;
}

ControlledPhotoContext controlled_photo_context(AppState& state, vrex::framework::Runtime* tasks,
                                                MqttOutgoingQueue::Sender replies, std::string platform_id,
                                                EnteredWorkspace workspace) {
  // Values are matched by position, so their order must follow the struct's declaration. The last
  // four come from the caller, not from the state.
  return ControlledPhotoContext{state.workspace_runtime,
                                state.sampling_devices,
                                state.capture_session,
                                state.controlled_photo_session,
                                state.controlled_photo_results,
                                state.capture_preparation_settings,
                                state.preview_stream,
                                state.camera_manager,
                                state.capture_pipeline,
                                tasks,
                                std::move(replies),
                                std::move(platform_id),
                                std::move(workspace)};
}

mqtt_service::ControlledPhotoHandlerFactory controlled_photo_handlers(std::shared_ptr<AppState> state) {
  // The captured shared pointer keeps the state alive for as long as the factory exists.
  return [state = std::move(state)](vrex::framework::Runtime& tasks, const std::string& platform_id,
                                    const EnteredWorkspace& workspace) {
    // Runs once per call of the factory. The platform id and workspace are copied into the
    // context, but tasks is passed by address and must outlive every use of it. The reply sender
    // is empty at this point.
    return controlled_photo_capture::make_handler(controlled_photo_context(*state, &tasks, {}, platform_id, workspace));
  };
}

}  // namespace zanthore
