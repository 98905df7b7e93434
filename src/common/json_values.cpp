/*
 * Turns parsed JSON values into typed fields, or into the message that says why a value does not
 * fit. Each decode tests the JSON kind first, writes its output only once the value is accepted,
 * and returns an empty error on success. Kind mismatches go through invalid_type, which words the
 * found value with unexpected_text; integers share decode_integer, which adds a range test with
 * its own message.
 */
#include "common/json_values.h"

#include <cmath>

#include <fmt/format.h>

#include "common/text_util.h"

namespace zanthore {

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // The JSON form turns a non-finite number into null, so such a value is worded in the plain
      // form.
      return fmt::format("floating point `{}`",
                         std::isfinite(number) ? float_text_json(number) : float_text_plain(number));
    }
    case Json::value_t::string: return "string " + quoted_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

DecodeError JsonCodec<std::string>::decode(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, expected());
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

DecodeError JsonCodec<SecretText>::decode(const Json& value, SecretText& out) {
  if (!value.is_string()) {
    // Only the kind of the value found, never the value itself.
    std::string kind = unexpected_text(value);
    // Cutting at the first tick turns "integer `5`" into "integer"; "null", "sequence" and "map"
    // have no tick and stay whole.
    if (const auto tick = kind.find(" `"); tick != std::string::npos) kind.erase(tick);
    return fmt::format("invalid type: {}, expected {}", kind, expected());
  }
  out.value = value.get_ref<const std::string&>();
  return std::nullopt;
}

DecodeError JsonCodec<bool>::decode(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, expected());
  out = value.get<bool>();
  return std::nullopt;
}

DecodeError JsonCodec<double>::decode(const Json& value, double& out) {
  // Integers pass too, so 5 is read as 5.0.
  if (!value.is_number()) return invalid_type(value, expected());
  out = value.get<double>();
  return std::nullopt;
}

DecodeError decode_integer(const Json& value, std::int64_t min, std::uint64_t max, std::string_view expected,
                           std::int64_t& signed_out, std::uint64_t& unsigned_out) {
  // Must come before the signed branch, because is_number_integer() is also true for unsigned
  // values. For a u8 field, 300 exceeds 255 and fails here.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
    unsigned_out = n;
    // Above the int64 maximum this wraps; only a 64-bit unsigned field has a max that lets such a
    // value through, and it reads unsigned_out.
    signed_out = static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would exceed nearly every max
    // and negatives would be refused for signed fields.
    if (n < min || (n >= 0 && static_cast<std::uint64_t>(n) > max)) {
      return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
    }
    signed_out = n;
    unsigned_out = static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

}  // namespace zanthore
