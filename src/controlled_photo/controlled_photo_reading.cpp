/*
 * Picks typed values out of parsed JSON and turns a missing, mistyped or out-of-range member into
 * an empty result instead of an exception. Lookups by key go through data_member, so a message
 * that is no object reads like an object without members. Only the device list reports an error
 * when nothing usable is left.
 */
#include "controlled_photo/controlled_photo_reading.h"

#include <limits>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

namespace zanthore::controlled_photo_capture {

// The pointer refers into `value` itself, so it is good only while that JSON lives unchanged.
const nlohmann::json* data_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = data_member(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<std::int32_t> read_i32(const nlohmann::json& data, std::string_view key) {
  const nlohmann::json* member = data_member(data, key);
  if (member == nullptr) return std::nullopt;
  // The library counts an unsigned number as an integer too, so this test comes first: 3000000000
  // is compared as unsigned with 2147483647 and refused. A number written as 1.0 is a float and
  // falls through both tests.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Result<std::vector<std::string>> read_device_ids(const nlohmann::json& data) {
  const nlohmann::json* list = data_member(data, "device_ids");
  std::vector<std::string> ids;
  if (list != nullptr && list->is_array()) {
    for (const nlohmann::json& item : *list) {
      if (!item.is_string()) continue;
      const std::string_view id = trim_unicode(item.get_ref<const std::string&>());
      if (!id.empty()) ids.emplace_back(id);
    }
  }
  // [" a ", 5, ""] gives one id, "a"; [5, ""] ends here.
  if (ids.empty()) return fail(AppError(codes::kControlledPhotoDeviceIdsInvalid).to_envelope());
  return ids;
}

}  // namespace zanthore::controlled_photo_capture
