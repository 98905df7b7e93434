#pragma once
// The cameras as the bridge lists them: the list read strictly, duplicates and virtual devices
// removed. Runs on the caller's thread (the blocking pool for list_devices, the UI thread for the
// diagnostics report); the bridge's failure is read on that thread. After a listing the manager
// closes the cameras that vanished (CameraManager::mark_unavailable).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_bridge.h"
#include "common/result.h"
#include "ipc/camera_result_records.h"

namespace zanthore {

// The devices that survive, in the bridge's order, and how many virtual ones were dropped.
struct DeviceListing {
  std::vector<CameraDevice> devices;
  std::uint64_t virtual_count = 0;
};

namespace camera_commands {

// Reads the bridge's device list JSON, keeps the first device of each key (plug-in and id, or
// plug-in, name and maker when the id is blank) and then drops the virtual ones. An unreadable
// list is the reader's plain message with its line and column.
Result<DeviceListing> read_device_listing(std::string_view json_text);

// The bridge's cameras, or the bridge's failure text or the reader's message.
Result<DeviceListing> list_sdk_devices(camera_bridge::BridgeLibrary& bridge);

// Where the device list comes from: "source=sdk_direct".
std::string last_list_devices_trace();

}  // namespace camera_commands

}  // namespace zanthore
