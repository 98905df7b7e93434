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
#include "mqtt/cleanup_steps.h"

namespace zanthore {

void shutdown_cleanup(const CleanupSteps& steps, std::string_view reason);

// The steps of the running program over its state; the bridge's release goes through the given
// binding.
CleanupSteps program_cleanup_steps(camera_bridge::BridgeLibrary& bridge, const std::shared_ptr<AppState>& state);

}  // namespace zanthore
