#pragma once
// The page's auto exposure command. estimate_exposure_and_apply {brightness} (asynchronous) holds
// the capture session as AutoExposure, runs the auto exposure on the blocking pool and answers the
// AutoExposureResult of the cameras whose exposure it set; a brightness outside 0.2 … 1.0 is
// refused before anything is touched, and the session is given back on every path. A live preview
// of one of the ready cameras is stopped before the run; a preview of another camera runs on.

#include <memory>
#include <string_view>
#include <vector>

#include "auto_exposure/auto_exposure_registry.h"
#include "auto_exposure/auto_exposure_run.h"
#include "common/result.h"
#include "shell/command_dispatcher.h"

namespace zanthore {

namespace auto_exposure {

// The stop reason the preview's log line carries when auto exposure takes its camera.
inline constexpr std::string_view kPreviewHandoffReason = "auto_exposure_handoff";

}  // namespace auto_exposure

void add_auto_exposure_commands(CommandTable& table, auto_exposure::AutoExposureContexts contexts);

}  // namespace zanthore
