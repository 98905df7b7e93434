#pragma once
// The cameras as the bridge lists them, and the listing the shell needs for its diagnostics:
// duplicates and virtual devices removed. Runs on the caller's thread; the bridge's failure is
// read on that thread.

#include <array>
#include <string>
#include <vector>

#include "camera/camera_bridge.h"
#include "common/result.h"
#include "ipc/camera_result_records.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// Reads the bridge's device list JSON, keeps the first of each device (plug-in and trimmed id, or
// plug-in, name and maker when the id is blank) and drops virtual devices.
Result<std::vector<CameraDevice>> parse_device_list(const std::string& json_text);

namespace camera_commands {

// The bridge's cameras, or the bridge's failure text or the reader's message.
Result<std::vector<CameraDevice>> list_sdk_devices(camera_bridge::BridgeLibrary& bridge);

}  // namespace camera_commands

}  // namespace zanthore
