/*
 * Appends JSON text to a string the caller owns, so nested values build up in one buffer without
 * being joined afterwards. Strings are made valid UTF-8 before they are escaped, and
 * JsonObjectWriter places the commas and colons between members.
 */
#include "common/json_writer.h"

#include <charconv>

#include "common/text_util.h"

namespace zanthore {
namespace {

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes, including those of multi-byte characters, only lengthen the current run,
    // which is copied in one piece when an escape or the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(run_start));
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text)) {
    write_escaped(out, text);
  } else {
    write_escaped(out, to_utf8_lossy(text));
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

void write_json_float(std::string& out, double value) { out += float_text_json(value); }

void write_json_int(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char buffer[24];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, res.ptr);
}

void write_json_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, res.ptr);
}

void write_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_json_null(std::string& out) { out += "null"; }

// The caller must append exactly one value to the returned string before asking for the next key.
std::string& JsonObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  write_json_string(out_, key);
  out_ += ':';
  return out_;
}

}  // namespace zanthore
