#include "camera/camera_devices.h"

#include <set>
#include <tuple>

#include "common/text_util.h"

namespace zanthore {

Result<std::vector<CameraDevice>> parse_device_list(const std::string& json_text) {
  Json parsed;
  try {
    parsed = Json::parse(json_text);
  } catch (const Json::parse_error& error) {
    return fail(error.what());
  }
  std::vector<CameraDevice> listed;
  if (auto error = JsonCodec<std::vector<CameraDevice>>::decode(parsed, listed)) return fail(std::move(*error));

  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  std::vector<CameraDevice> devices;
  for (auto& device : listed) {
    const bool has_id = !is_blank(device.device_id);
    const auto key =
        has_id ? std::make_tuple(std::string("id"), device.plugin_id, device.device_id, std::string())
               : std::make_tuple(std::string("name"), device.plugin_id, device.device_name, device.manufacturer);
    if (!seen.insert(key).second) continue;
    if (device.is_virtual) continue;
    devices.push_back(std::move(device));
  }
  return devices;
}

namespace camera_commands {

Result<std::vector<CameraDevice>> list_sdk_devices(camera_bridge::BridgeLibrary& bridge) {
  auto text = camera_bridge::list_devices_json(bridge);
  if (!text) return fail(std::move(text).error());
  return parse_device_list(text.value());
}

}  // namespace camera_commands

}  // namespace zanthore
