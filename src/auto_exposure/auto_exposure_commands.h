#pragma once
// The page's auto exposure command. estimate_exposure_and_apply {brightness} (asynchronous) holds
// the capture session as AutoExposure, runs the auto exposure on the blocking pool and answers the
// AutoExposureResult of the cameras whose exposure it set; a brightness outside 0.2 … 1.0 is
// refused before anything is touched, and the session is given back on every path.

#include <memory>

#include "shell/command_dispatcher.h"

namespace zanthore {

struct AppState;

void add_auto_exposure_commands(CommandTable& table, std::shared_ptr<AppState> state);

}  // namespace zanthore
