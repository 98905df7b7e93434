#pragma once
// How the photo session reads the rendering application's messages: members of objects only, texts
// that are texts, integers written as integers. Pure functions over parsed JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zanthore::controlled_photo_capture {

// The member `key` of an object; none for another value or a missing key.
const nlohmann::json* data_member(const nlohmann::json& value, std::string_view key);
// The member as text; "" when it is missing or no string.
std::string text_member(const nlohmann::json& value, std::string_view key);
// A number written as an integer that fits a signed 32-bit integer; none for anything else.
std::optional<std::int32_t> read_i32(const nlohmann::json& data, std::string_view key);
// A number written as a non-negative integer (up to the unsigned 64-bit range).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);
// device_ids: its string elements trimmed, the non-blank ones in order; other elements skipped.
// controlled_photo.device_ids_invalid when absent, no array or without such an element.
Result<std::vector<std::string>> read_device_ids(const nlohmann::json& data);

}  // namespace zanthore::controlled_photo_capture
