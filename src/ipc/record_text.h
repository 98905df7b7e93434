#pragma once
// Reading a record straight from a JSON text with the strict reader: the text must be the record,
// in its object form (every required field present, a key written twice refused, unknown keys
// read through) or its array form (one element per field), and nothing else but white space. A
// field's value is read whole (lists and nested records included) and decoded by its type.
// Every failure text ends with " at line {line} column {column}" of the point where it stopped.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// The members of the object whose '{' is next, each in two steps: `on_key(key)` once its key is
// read (a check that refuses the key there, such as a duplicate), then, past the colon,
// `on_value(key)` with the value next, which it reads or skips. What no object holds is refused
// where the reader stopped: a key that is no string, a missing colon, `,` or `}`, a trailing
// comma, the text's end.
template <class OnKey, class OnValue>
Result<void> read_object_members(StrictJsonReader& reader, OnKey on_key, OnValue on_value) {
  reader.advance();
  for (bool first = true;; first = false) {
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing an object");
    if (reader.peek() == '}') {
      reader.advance();
      if (!first) return reader.error("trailing comma");
      return {};
    }
    if (reader.peek() != '"') {
      reader.advance();
      return reader.error("key must be a string");
    }
    auto key = reader.read_string();
    if (!key) return fail(std::move(key).error());
    if (auto accepted = on_key(*key); !accepted) return accepted;
    if (auto colon = reader.expect_colon(); !colon) return colon;
    reader.skip_whitespace();
    if (auto read = on_value(*key); !read) return read;
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing an object");
    if (reader.peek() == '}') {
      reader.advance();
      return {};
    }
    if (reader.peek() != ',') {
      reader.advance();
      return reader.error("expected `,` or `}`");
    }
    reader.advance();
  }
}

namespace detail {

template <DeclaredRecord R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

template <DeclaredRecord R>
Result<void> read_record_field(StrictJsonReader& reader, std::size_t index, R& record) {
  auto value = reader.read_value(0);
  if (!value) return fail(std::move(value).error());
  if (auto error = Schema<R>::fields[index].decode(record, *value)) return reader.error(*error);
  return {};
}

template <DeclaredRecord R>
Result<void> read_record_object(StrictJsonReader& reader, R& record) {
  const auto& fields = Schema<R>::fields;
  std::array<bool, kFieldCount<R>> seen{};
  std::optional<std::size_t> index;
  auto members = read_object_members(
      reader,
      [&](const std::string& key) -> Result<void> {
        index = field_index<R>(key);
        if (index && seen[*index]) return reader.error(duplicate_field(key));
        return {};
      },
      [&](const std::string&) -> Result<void> {
        if (!index) return reader.skip_value(1);
        seen[*index] = true;
        return read_record_field(reader, *index, record);
      });
  if (!members) return members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return reader.error(missing_field(fields[i].key));
  }
  return {};
}

template <DeclaredRecord R>
Result<void> read_record_array(StrictJsonReader& reader, R& record) {
  constexpr std::size_t count = kFieldCount<R>;
  const auto invalid_length = [&](std::size_t length) {
    return reader.error(fmt::format("invalid length {}, expected struct {} with {} element{}", length, Schema<R>::name,
                                    count, count == 1 ? "" : "s"));
  };
  reader.advance();
  for (std::size_t i = 0; i < count; ++i) {
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing a list");
    if (reader.peek() == ']') {
      reader.advance();
      if (i > 0) return reader.error("trailing comma");
      return invalid_length(0);
    }
    if (auto read = read_record_field(reader, i, record); !read) return read;
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing a list");
    if (reader.peek() == ']') {
      reader.advance();
      if (i + 1 < count && !Schema<R>::fields[i + 1].defaulted) return invalid_length(i + 1);
      return {};
    }
    if (i + 1 == count) {
      if (reader.peek() == ',') {
        reader.advance();
        reader.skip_whitespace();
        if (!reader.at_end() && reader.peek() == ']') {
          reader.advance();
          return reader.error("trailing comma");
        }
      }
      if (!reader.at_end()) reader.advance();
      return reader.error("trailing characters");
    }
    if (reader.peek() != ',') {
      reader.advance();
      return reader.error("expected `,` or `]`");
    }
    reader.advance();
  }
  return {};
}

// The record whose first character is next: its object or array form; any other value is refused
// as not being the record.
template <DeclaredRecord R>
Result<void> read_record(StrictJsonReader& reader, R& record) {
  if (reader.peek() == '{') return read_record_object(reader, record);
  if (reader.peek() == '[') return read_record_array(reader, record);
  auto value = reader.read_value(0);
  if (!value) return fail(std::move(value).error());
  return reader.error(invalid_type(*value, struct_expected<R>()));
}

inline Result<void> expect_text_end(StrictJsonReader& reader) {
  reader.skip_whitespace();
  if (!reader.at_end()) {
    reader.advance();
    return reader.error("trailing characters");
  }
  return {};
}

}  // namespace detail

template <DeclaredRecord R>
Result<R> record_from_json_text(std::string_view text) {
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  R record{};
  if (auto read = detail::read_record(reader, record); !read) return fail(std::move(read).error());
  if (auto end = detail::expect_text_end(reader); !end) return fail(std::move(end).error());
  return record;
}

// A JSON array of records, each in either form; a failure anywhere fails the whole list.
template <DeclaredRecord R>
Result<std::vector<R>> record_list_from_json_text(std::string_view text) {
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  if (reader.peek() != '[') {
    auto value = reader.read_value(0);
    if (!value) return fail(std::move(value).error());
    return reader.error(invalid_type(*value, "a sequence"));
  }
  reader.advance();
  std::vector<R> records;
  reader.skip_whitespace();
  if (!reader.at_end() && reader.peek() == ']') {
    reader.advance();
  } else {
    while (true) {
      reader.skip_whitespace();
      if (reader.at_end()) return reader.error("EOF while parsing a list");
      R record{};
      if (auto read = detail::read_record(reader, record); !read) return fail(std::move(read).error());
      records.push_back(std::move(record));
      reader.skip_whitespace();
      if (reader.at_end()) return reader.error("EOF while parsing a list");
      if (reader.peek() == ']') {
        reader.advance();
        break;
      }
      if (reader.peek() != ',') {
        reader.advance();
        return reader.error("expected `,` or `]`");
      }
      reader.advance();
      reader.skip_whitespace();
      if (!reader.at_end() && reader.peek() == ']') {
        reader.advance();
        return reader.error("trailing comma");
      }
    }
  }
  if (auto end = detail::expect_text_end(reader); !end) return fail(std::move(end).error());
  return records;
}

}  // namespace zanthore
