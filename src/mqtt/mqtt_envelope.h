#pragma once
// The JSON envelope of every MQTT message this computer sends, {msgId, action, version,
// platform_id, data}, and the app-status message built on it. Values are nlohmann's default
// objects, which keep their members sorted by name at every level, so message_text() writes them
// compact and in ascending byte order of the names, the form the rendering application reads.
// Pure functions, safe on any thread; message ids come from one process-wide counter.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/workflow_records.h"

namespace zanthore::mqtt_service {

// The protocol version every message carries and every pc_ready must carry.
inline constexpr std::string_view PROTOCOL_VERSION = "1.2";
inline constexpr std::string_view APP_STATUS_ACTION = "app_status";

// The sequence of generated message ids: 0 at start, never reset, shared by every session.
inline std::atomic<std::uint64_t> MESSAGE_SEQUENCE{0};

// "pc-camera-{unix_ms}-{seq}": seq is taken (and advanced) first, the clock read after it.
std::string generate_message_id();

// `data` is carried as it is, whatever JSON value it holds.
nlohmann::json build_envelope(std::optional<std::string> msg_id, std::string_view action, std::string_view platform_id,
                              nlohmann::json data);

// One device of an app-status message. With `ready` false the device reports itself idle and
// unprepared, whatever the registry says; a blank name is shown as the id.
nlohmann::json app_status_device_json(const SamplingDevice& device, bool ready, std::string_view app_version);

// The app-status message: always a fresh msgId; devices in the order given.
nlohmann::json build_app_status(std::string_view platform_id, std::string_view app_version, bool ready,
                                bool need_response, const std::vector<SamplingDevice>& devices);

// The wire text of a message: compact UTF-8; invalid UTF-8 in a caller's text becomes U+FFFD
// rather than failing the message.
std::string message_text(const nlohmann::json& message);

}  // namespace zanthore::mqtt_service
