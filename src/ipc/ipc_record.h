#pragma once
// Records that cross the IPC boundary are declared once, as a field table: Schema<R> names the
// record and lists its fields in declaration order, each with its JSON key, an optional alias and
// the member it fills. Decoding from the object and the array form, the field index and the
// result writer all come from that table.
//
//   template <std::same_as<SaveFrameImageRequest> R>
//   struct Schema<R> {
//     static constexpr std::string_view name = "SaveFrameImageRequest";
//     static constexpr std::array fields{field<&R::device_id>("deviceId"), ...};
//   };
//
// A table is a partial specialization for its one record, not a `template <>`: a template's
// static members are made only in the sources that use them, while an explicit specialization's
// table, with the reader and writer of every field, was made in every source that includes the
// record's header, seconds of compile time each.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json_values.h"
#include "common/result.h"

namespace zanthore {

template <class R>
struct Schema;

template <class R>
concept DeclaredRecord = requires {
  Schema<R>::name;
  Schema<R>::fields;
};

template <class R>
struct FieldDef {
  std::string_view key;
  std::string_view alias;
  bool required;
  DecodeError (*decode)(R& record, const Json& value);
  void (*write)(std::string& out, const R& record);
  // When set and true for a record, the writer leaves the key out.
  bool (*omit)(const R& record) = nullptr;
  // A field that keeps its default value when its key is absent, or when an array ends before
  // it; present, it must still read as its type (null refused).
  bool defaulted = false;

  constexpr FieldDef omitted_when(bool (*predicate)(const R&)) const {
    FieldDef copy = *this;
    copy.omit = predicate;
    return copy;
  }
  constexpr FieldDef written_by(void (*writer)(std::string&, const R&)) const {
    FieldDef copy = *this;
    copy.write = writer;
    return copy;
  }
  constexpr FieldDef defaulted_when_absent() const {
    FieldDef copy = *this;
    copy.required = false;
    copy.defaulted = true;
    return copy;
  }
};

namespace detail {
template <class R, class T>
R record_of(T R::*);
template <class R, class T>
T type_of(T R::*);

template <auto Member>
DecodeError decode_member(decltype(record_of(Member))& record, const Json& value) {
  return JsonCodec<decltype(type_of(Member))>::decode(value, record.*Member);
}
template <auto Member>
void write_member(std::string& out, const decltype(record_of(Member))& record) {
  JsonCodec<decltype(type_of(Member))>::write(out, record.*Member);
}
}  // namespace detail

// One field of a record: the member, its key and, for a few fields, a second key that fills it.
template <auto Member>
constexpr FieldDef<decltype(detail::record_of(Member))> field(std::string_view key, std::string_view alias = {}) {
  using T = decltype(detail::type_of(Member));
  return {key, alias, !kIsOptional<T>, &detail::decode_member<Member>, &detail::write_member<Member>};
}

// The field a key fills (its own key or its alias); none for a key to ignore.
template <DeclaredRecord R>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& fields = Schema<R>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return std::nullopt;
}

template <DeclaredRecord R>
std::string struct_expected() {
  return fmt::format("struct {}", Schema<R>::name);
}

// Object form: keys in ascending byte order (nlohmann keeps objects sorted that way), unknown
// keys skipped unseen, a key and its alias together refused, then the first absent required
// field in declaration order.
template <DeclaredRecord R>
Result<R> from_json_object(const Json& object) {
  const auto& fields = Schema<R>::fields;
  R record{};
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
  for (const auto& [key, value] : object.items()) {
    const auto index = field_index<R>(key);
    if (!index) continue;
    if (seen[*index]) return fail(duplicate_field(fields[*index].key));
    seen[*index] = true;
    if (auto error = fields[*index].decode(record, value)) return fail(std::move(*error));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return fail(missing_field(fields[i].key));
  }
  return record;
}

// Array form: element i is field i; optional fields still need their element (null for none).
template <DeclaredRecord R>
Result<R> from_json_array(const Json& array) {
  const auto& fields = Schema<R>::fields;
  R record{};
  const std::size_t count = fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= array.size()) {
      if (fields[i].defaulted) break;
      return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", array.size(), Schema<R>::name,
                              count, count == 1 ? "" : "s"));
    }
    if (auto error = fields[i].decode(record, array[i])) return fail(std::move(*error));
  }
  if (array.size() > count)
    return fail(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  return record;
}

// Either form; any other value is refused as not being the record.
template <DeclaredRecord R>
Result<R> from_json_value(const Json& value) {
  if (value.is_array()) return from_json_array<R>(value);
  if (value.is_object()) return from_json_object<R>(value);
  return fail(invalid_type(value, struct_expected<R>()));
}

// Appends the record as one compact object with its keys in declaration order.
template <DeclaredRecord R>
void write_json(std::string& out, const R& record) {
  JsonObjectWriter object(out);
  for (const auto& field : Schema<R>::fields) {
    if (field.omit && field.omit(record)) continue;
    field.write(object.key(field.key), record);
  }
  object.close();
}

template <DeclaredRecord R>
std::string to_json(const R& record) {
  std::string out;
  write_json(out, record);
  return out;
}

// A list result (list_devices, controlled_photo_result): "[", the items, "]".
template <DeclaredRecord R>
std::string to_json(const std::vector<R>& items) {
  std::string out;
  JsonCodec<std::vector<R>>::write(out, items);
  return out;
}

template <DeclaredRecord R>
struct JsonCodec<R> {
  static std::string expected() { return struct_expected<R>(); }
  static DecodeError decode(const Json& value, R& out) {
    auto result = from_json_value<R>(value);
    if (!result) return std::move(result).error();
    out = std::move(result).value();
    return std::nullopt;
  }
  static void write(std::string& out, const R& record) { write_json(out, record); }
};

}  // namespace zanthore
