#pragma once
// The program's own JSON text writer. The system fixes the text form of what it writes (no
// whitespace, key order, escapes, number forms), so results and envelopes are written here rather
// than by a general JSON library.

#include <cstdint>
#include <string>
#include <string_view>

namespace zanthore {

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx (lower-case
// hex); "/", U+007F and non-ASCII unchanged. Invalid UTF-8 is written with U+FFFD in its place.
void write_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// A float in the result form; null when not finite.
void write_json_float(std::string& out, double value);
void write_json_int(std::string& out, std::int64_t value);
void write_json_uint(std::string& out, std::uint64_t value);
void write_json_bool(std::string& out, bool value);
void write_json_null(std::string& out);

// Writes `"key":` with a leading comma unless it is the first member of its object.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zanthore
