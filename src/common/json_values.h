#pragma once
// Decoding and writing of single JSON values by field type. Decoding takes a parsed value
// (nlohmann::json keeps integers apart from fractional numbers) and yields the value or the exact
// decoding message the web page sees; writing appends the program's fixed text form.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace zanthore {

using Json = nlohmann::json;

// Empty on success, else the decoding message.
using DecodeError = std::optional<std::string>;

// How a found value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// Codec of one field type: expected() names it in messages, decode() reads it, write() writes it.
template <class T, class Enable = void>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static std::string expected() { return "a string"; }
  static DecodeError decode(const Json& value, std::string& out);
  static void write(std::string& out, const std::string& value) { write_json_string(out, value); }
};

template <>
struct JsonCodec<bool> {
  static std::string expected() { return "a boolean"; }
  static DecodeError decode(const Json& value, bool& out);
  static void write(std::string& out, bool value) { write_json_bool(out, value); }
};

template <>
struct JsonCodec<double> {
  static std::string expected() { return "f64"; }
  static DecodeError decode(const Json& value, double& out);
  static void write(std::string& out, double value) { write_json_float(out, value); }
};

// The integer types: only JSON integers within range.
DecodeError decode_integer(const Json& value, std::int64_t min, std::uint64_t max, std::string_view expected,
                           std::int64_t& signed_out, std::uint64_t& unsigned_out);

template <class Int>
struct IntegerCodec {
  static DecodeError decode(const Json& value, Int& out) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (auto error = decode_integer(value, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                                    static_cast<std::uint64_t>(std::numeric_limits<Int>::max()),
                                    JsonCodec<Int>::expected(), s, u)) {
      return error;
    }
    out = std::is_signed_v<Int> ? static_cast<Int>(s) : static_cast<Int>(u);
    return std::nullopt;
  }
  static void write(std::string& out, Int value) {
    if constexpr (std::is_signed_v<Int>) write_json_int(out, value);
    else write_json_uint(out, value);
  }
};

template <>
struct JsonCodec<std::int32_t> : IntegerCodec<std::int32_t> {
  static std::string expected() { return "i32"; }
};
template <>
struct JsonCodec<std::int64_t> : IntegerCodec<std::int64_t> {
  static std::string expected() { return "i64"; }
};
template <>
struct JsonCodec<std::uint8_t> : IntegerCodec<std::uint8_t> {
  static std::string expected() { return "u8"; }
};
template <>
struct JsonCodec<std::uint16_t> : IntegerCodec<std::uint16_t> {
  static std::string expected() { return "u16"; }
};
template <>
struct JsonCodec<std::uint32_t> : IntegerCodec<std::uint32_t> {
  static std::string expected() { return "u32"; }
};
template <>
struct JsonCodec<std::uint64_t> : IntegerCodec<std::uint64_t> {
  static std::string expected() { return "u64"; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::string expected() { return JsonCodec<T>::expected(); }
  static DecodeError decode(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T item{};
    if (auto error = JsonCodec<T>::decode(value, item)) return error;
    out = std::move(item);
    return std::nullopt;
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) JsonCodec<T>::write(out, *value);
    else write_json_null(out);
  }
};

template <class T, class Allocator>
struct JsonCodec<std::vector<T, Allocator>> {
  static std::string expected() { return "a sequence"; }
  static DecodeError decode(const Json& value, std::vector<T, Allocator>& out) {
    if (!value.is_array()) return invalid_type(value, expected());
    out.clear();
    out.reserve(value.size());
    for (const Json& element : value) {
      T item{};
      if (auto error = JsonCodec<T>::decode(element, item)) return error;
      out.push_back(std::move(item));
    }
    return std::nullopt;
  }
  static void write(std::string& out, const std::vector<T, Allocator>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ',';
      JsonCodec<T>::write(out, items[i]);
    }
    out += ']';
  }
};

// A secret text (a password): read like a text, but its value never shows in a decoding message
// and is written as null, so no result or log built from the record can carry it.
struct SecretText {
  std::string value;
  bool operator==(const SecretText&) const = default;
};

template <>
struct JsonCodec<SecretText> {
  static std::string expected() { return "a string"; }
  static DecodeError decode(const Json& value, SecretText& out);
  static void write(std::string& out, const SecretText&) { write_json_null(out); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace zanthore
