#pragma once
// The shutdown clean-up: before the window goes away (reason "window_close") and before an
// update replaces the program (reason "prepare_for_update") every activity that holds a camera,
// a socket, a thread or unsaved pipeline data is stopped, in one fixed order, and the bridge is
// told to close every camera it still holds. It never fails its caller: each failure is logged
// and the next step runs. It is repeatable; a second run finds nothing left to stop.
//
// The steps are collaborators that each subsystem plugs in; the clean-up needs all seven (leaving
// the workspace runs some of them and skips absent ones). Runs on the caller's thread (the UI
// thread) and returns after the last step.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "camera/camera_bridge.h"
#include "common/result.h"

namespace zanthore {

struct CleanupSteps {
  // 1. Stops a running live preview and waits for its threads; the failure text is logged.
  std::function<Result<void>(std::string_view reason)> stop_preview;
  // 2. Stops the workspace MQTT session and resets the runtime record; the failure is logged.
  std::function<Result<void>(std::string_view reason)> stop_mqtt;
  // 3. Takes the controlled-photo session out and drops it (skipped silently on a poisoned lock).
  std::function<void()> drop_controlled_photo;
  // 4. Sets the capture session idle and clears its cancel flag (skipped silently when poisoned).
  std::function<void()> reset_capture_session;
  // 5. Shuts the capture pipeline down (each worker pool gets 5 s) and saves its store.
  std::function<void()> shutdown_pipeline;
  // 6. Refuses new camera work and closes every camera once its lease is free.
  std::function<void()> shutdown_camera_manager;
  // 7. Asks the bridge to close every camera it still holds and logs the outcome.
  std::function<void(std::string_view reason)> release_cameras;
  // Leaving the workspace only, before all else but the preview: cancels a running capture as the
  // local cancel does (the capture ends at its next check and tells the projectors).
  std::function<void()> cancel_capture;
};

void shutdown_cleanup(const CleanupSteps& steps, std::string_view reason);

// The steps of the running program over its state; the bridge's release goes through the given
// binding.
CleanupSteps program_cleanup_steps(camera_bridge::BridgeLibrary& bridge, const std::shared_ptr<AppState>& state);

}  // namespace zanthore
