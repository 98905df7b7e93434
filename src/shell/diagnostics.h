#pragma once
// The diagnostics snapshot for support: where the program runs, which folders it considers for
// the camera SDK, which plug-in files it expects relative to the working folder and whether they
// are there, the cameras the SDK lists and the bridge's last error. It changes nothing and never
// fails; it runs on the thread that delivers the call (the UI thread).

#include <array>
#include <string>
#include <vector>

#include "camera/camera_bridge.h"
#include "camera/camera_devices.h"
#include "ipc/ipc_record.h"
#include "ipc/log_records.h"
#include "shell/sdk_staging.h"

namespace zanthore {

// The relative plug-in folders and files the report lists, in its order.
const std::vector<std::string>& diagnostics_plugin_dirs();
const std::vector<std::string>& diagnostics_plugin_files();

// The report for these inputs; plug-in files are tested relative to the working folder.
DiagnosticsReport collect_diagnostics(const StagingInputs& inputs, camera_bridge::BridgeLibrary& bridge);

}  // namespace zanthore
