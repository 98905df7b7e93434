#include "camera/camera_devices.h"

#include <unordered_set>

#include "camera/camera_manager.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "ipc/record_text.h"

namespace zanthore {

namespace {

constexpr std::string_view kListDevicesTrace = "source=sdk_direct";
constexpr char kUnitSeparator = '\x1f';

// The same camera listed twice has one key: its plug-in and id, or its plug-in, name and maker
// when the id is blank.
std::string dedup_key(const CameraDevice& device) {
  std::string key = device.plugin_id + kUnitSeparator;
  if (!is_blank(device.device_id)) return key + device.device_id;
  return key + device.device_name + kUnitSeparator + device.manufacturer;
}

}  // namespace

namespace camera_commands {

Result<DeviceListing> read_device_listing(std::string_view json_text) {
  auto listed = record_list_from_json_text<CameraDevice>(json_text);
  if (!listed) return fail(std::move(listed).error());

  std::unordered_set<std::string> seen;
  std::vector<CameraDevice> unique;
  for (auto& device : listed.value()) {
    if (seen.insert(dedup_key(device)).second) unique.push_back(std::move(device));
  }
  // After de-duplication, so that a virtual device still claims its key.
  DeviceListing listing;
  for (auto& device : unique) {
    if (device.is_virtual) {
      ++listing.virtual_count;
      continue;
    }
    listing.devices.push_back(std::move(device));
  }
  return listing;
}

Result<DeviceListing> list_sdk_devices(camera_bridge::BridgeLibrary& bridge) {
  auto text = camera_bridge::list_devices_json(bridge);
  if (!text) return fail(std::move(text).error());
  return read_device_listing(text.value());
}

std::string last_list_devices_trace() { return std::string(kListDevicesTrace); }

}  // namespace camera_commands

void CameraManager::mark_unavailable(const std::vector<std::string>& listed_ids) {
  const std::unordered_set<std::string> listed(listed_ids.begin(), listed_ids.end());
  for (const auto& slot : all_slots()) {
    if (listed.count(slot->device_id) != 0) continue;
    auto guard = slot->fields.lock();
    if (!guard) continue;
    auto& fields = **guard;
    if (fields.lease_owner) continue;  // a task holds it; the task finds out for itself
    slot->close(fields);
    fields.last_error = AppError(codes::kCameraDeviceUnavailable).to_envelope();
    fields.lifecycle = "unavailable";
  }
}

}  // namespace zanthore
