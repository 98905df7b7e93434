/*
 * Builds the JSON messages the MQTT service sends and turns them into text. build_envelope wraps
 * the data of an action, build_app_status lists the devices through app_status_device_json, and
 * both draw identifiers from generate_message_id; message_text serializes the result.
 */
#include "mqtt/mqtt_envelope.h"

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/text_util.h"

namespace zanthore::mqtt_service {

namespace {

constexpr std::string_view kMessageIdPrefix = "pc-camera-";
// The rendering application's type number for a camera.
constexpr int kCameraDeviceType = 2;
constexpr std::string_view kIdleCaptureMode = "idle";

}  // namespace

std::string generate_message_id() {
  // The counter tells apart identifiers made within the same millisecond.
  const std::uint64_t seq = MESSAGE_SEQUENCE.fetch_add(1);
  return fmt::format("{}{}-{}", kMessageIdPrefix, now_epoch_ms(), seq);
}

nlohmann::json build_envelope(std::optional<std::string> msg_id, std::string_view action, std::string_view platform_id,
                              nlohmann::json data) {
  nlohmann::json envelope = nlohmann::json::object();
  // Only an absent id is generated; a given one is kept, even when empty.
  envelope["msgId"] = msg_id ? std::move(*msg_id) : generate_message_id();
  envelope["action"] = action;
  envelope["version"] = PROTOCOL_VERSION;
  envelope["platform_id"] = platform_id;
  envelope["data"] = std::move(data);
  return envelope;
}

// `ready` overrides the device: when false, both flags are false and the mode is "idle", whatever
// the device reports.
nlohmann::json app_status_device_json(const SamplingDevice& device, bool ready, std::string_view app_version) {
  return {
      {"device_type", kCameraDeviceType},
      {"device_id", device.device_id},
      {"device_name", is_blank(device.device_name) ? device.device_id : device.device_name},
      {"init_ready", ready && device.init_ready},
      {"ready", ready && device.ready},
      {"app_version", app_version},
      {"capture_mode", ready ? device.capture_mode : std::string(kIdleCaptureMode)},
  };
}

nlohmann::json build_app_status(std::string_view platform_id, std::string_view app_version, bool ready,
                                bool need_response, const std::vector<SamplingDevice>& devices) {
  // Made an array explicitly, so that no devices gives [] and not null.
  nlohmann::json device_list = nlohmann::json::array();
  for (const SamplingDevice& device : devices)
    device_list.push_back(app_status_device_json(device, ready, app_version));
  nlohmann::json message = nlohmann::json::object();
  message["msgId"] = generate_message_id();
  message["action"] = APP_STATUS_ACTION;
  message["need_response"] = need_response;
  message["version"] = PROTOCOL_VERSION;
  message["platform_id"] = platform_id;
  message["data"] = {{"devices", std::move(device_list)}};
  return message;
}

std::string message_text(const nlohmann::json& message) {
  // Compact output; invalid UTF-8 is replaced, where the default handler would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zanthore::mqtt_service
