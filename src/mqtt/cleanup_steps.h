#pragma once
// The steps of the shutdown clean-up (app/app_cleanup.h), each a collaborator that a subsystem
// plugs in. The record lives here because leaving the workspace runs some of them too.

#include <chrono>
#include <functional>
#include <string_view>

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
  // Leaving the workspace only, before all else but the preview: asks a running capture to end at
  // its next check as the loss of the workspace session would end it, keeping the units it
  // finished. It publishes nothing of its own (no cancel_capture: the batch is not discarded).
  std::function<void()> end_capture;
  // Leaving the workspace only, after end_capture: waits up to `bound` for the capture to end;
  // false when it still runs then.
  std::function<bool(std::chrono::milliseconds bound)> await_capture_end;
};

}  // namespace zanthore
