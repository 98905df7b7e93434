#include "ipc/recording_info.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace zanthore {
namespace {

constexpr int kMaxNesting = 128;

// Walks a JSON text byte by byte, keeping the line and the column (bytes of the current line
// consumed so far) for the position of a failure.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  Failure error(std::string_view message) const {
    return fail(fmt::format("{} at line {} column {}", message, line_, column_));
  }

  // A string whose opening quote is next.
  Result<std::string> read_string() {
    advance();
    std::string out;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      advance();
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return error("EOF while parsing a string");
      const char escape = peek();
      advance();
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = read_hex4();
          if (!unit) return fail(std::move(unit).error());
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') return error("lone leading surrogate in hex escape");
            advance();
            if (at_end() || peek() != 'u') return error("unexpected end of hex escape");
            advance();
            auto low = read_hex4();
            if (!low) return fail(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // A number; with `check_range` a value beyond the finite doubles fails.
  Result<Json> read_number(bool check_range) {
    const std::size_t start = pos_;
    if (peek() == '-') advance();
    if (at_end() || !is_digit(peek())) return error("invalid number");
    if (peek() == '0') {
      advance();
    } else {
      while (!at_end() && is_digit(peek())) advance();
    }
    bool fractional = false;
    if (!at_end() && peek() == '.') {
      fractional = true;
      advance();
      if (at_end() || !is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fractional = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) advance();
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (!fractional) {
      if (digits[0] == '-') {
        std::int64_t n = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (res.ec == std::errc()) return Json(n);
      } else {
        std::uint64_t n = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (res.ec == std::errc()) return Json(n);
      }
    }
    const double value = std::strtod(std::string(digits).c_str(), nullptr);
    if (check_range && !std::isfinite(value)) return error("number out of range");
    return Json(value);
  }

  // A scalar for a field; an array or an object stands as an empty one so the field's type
  // refuses it as "sequence" or "map".
  Result<Json> read_field_value() {
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
      case '"': {
        auto text = read_string();
        if (!text) return fail(std::move(text).error());
        return Json(std::move(*text));
      }
      case '[':
      case '{': {
        const bool array = peek() == '[';
        if (auto skipped = skip_value(0); !skipped) return fail(std::move(skipped).error());
        return array ? Json::array() : Json::object();
      }
      case 't': return read_literal("true", Json(true));
      case 'f': return read_literal("false", Json(false));
      case 'n': return read_literal("null", Json());
      default:
        if (peek() == '-' || is_digit(peek())) return read_number(true);
        advance();
        return error("expected value");
    }
  }

  // Any well-formed value, not kept.
  Result<void> skip_value(int depth) {
    if (depth > kMaxNesting) return error("recursion limit exceeded");
    if (at_end()) return error("EOF while parsing a value");
    const char open = peek();
    if (open != '[' && open != '{') {
      if (open == '"') {
        auto text = read_string();
        if (!text) return fail(std::move(text).error());
        return {};
      }
      if (open == '-' || is_digit(open)) {
        auto number = read_number(false);
        if (!number) return fail(std::move(number).error());
        return {};
      }
      auto scalar = read_field_value();
      if (!scalar) return fail(std::move(scalar).error());
      return {};
    }
    const bool is_object = open == '{';
    const char close = is_object ? '}' : ']';
    const std::string_view eof = is_object ? "EOF while parsing an object" : "EOF while parsing a list";
    advance();
    skip_whitespace();
    if (!at_end() && peek() == close) {
      advance();
      return {};
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return error(eof);
      if (is_object) {
        if (peek() != '"') return error("key must be a string");
        if (auto key = read_string(); !key) return fail(std::move(key).error());
        if (auto colon = expect_colon(); !colon) return colon;
        skip_whitespace();
      }
      if (auto inner = skip_value(depth + 1); !inner) return inner;
      skip_whitespace();
      if (at_end()) return error(eof);
      if (peek() == close) {
        advance();
        return {};
      }
      if (peek() != ',') {
        advance();
        return error(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      advance();
      skip_whitespace();
      if (!at_end() && peek() == close) {
        advance();
        return error("trailing comma");
      }
    }
  }

  Result<void> expect_colon() {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') {
      advance();
      return error("expected `:`");
    }
    advance();
    return {};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Result<Json> read_literal(std::string_view word, Json value) {
    for (const char expected : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != expected) {
        advance();
        return error("expected ident");
      }
      advance();
    }
    return value;
  }

  Result<char32_t> read_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      advance();
      int digit = 0;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return error("invalid escape");
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

using Fields = decltype(Schema<RecordingInfo>::fields);
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<Fields>>;

Result<void> read_field(TextReader& reader, std::size_t index, RecordingInfo& record) {
  auto value = reader.read_field_value();
  if (!value) return fail(std::move(value).error());
  if (auto error = Schema<RecordingInfo>::fields[index].decode(record, *value)) return reader.error(*error);
  return {};
}

Result<void> read_object_form(TextReader& reader, RecordingInfo& record) {
  reader.advance();
  std::array<bool, kFieldCount> seen{};
  reader.skip_whitespace();
  bool first = true;
  while (true) {
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing an object");
    if (reader.peek() == '}') {
      if (!first) {
        reader.advance();
        return reader.error("trailing comma");
      }
      reader.advance();
      break;
    }
    if (reader.peek() != '"') {
      reader.advance();
      return reader.error("key must be a string");
    }
    auto key = reader.read_string();
    if (!key) return fail(std::move(key).error());
    const auto index = field_index<RecordingInfo>(*key);
    if (index && seen[*index]) return reader.error(duplicate_field(*key));
    if (auto colon = reader.expect_colon(); !colon) return colon;
    reader.skip_whitespace();
    if (index) {
      seen[*index] = true;
      if (auto read = read_field(reader, *index, record); !read) return read;
    } else if (auto skipped = reader.skip_value(1); !skipped) {
      return skipped;
    }
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing an object");
    if (reader.peek() == '}') {
      reader.advance();
      break;
    }
    if (reader.peek() != ',') {
      reader.advance();
      return reader.error("expected `,` or `}`");
    }
    reader.advance();
    first = false;
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!seen[i]) return reader.error(missing_field(Schema<RecordingInfo>::fields[i].key));
  }
  return {};
}

Result<void> read_array_form(TextReader& reader, RecordingInfo& record) {
  reader.advance();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing a list");
    if (reader.peek() == ']') {
      reader.advance();
      if (i > 0) return reader.error("trailing comma");
      return reader.error(fmt::format("invalid length 0, expected struct RecordingInfo with {} elements", kFieldCount));
    }
    if (auto read = read_field(reader, i, record); !read) return read;
    reader.skip_whitespace();
    if (reader.at_end()) return reader.error("EOF while parsing a list");
    if (reader.peek() == ']') {
      reader.advance();
      if (i + 1 < kFieldCount) {
        return reader.error(
            fmt::format("invalid length {}, expected struct RecordingInfo with {} elements", i + 1, kFieldCount));
      }
      return {};
    }
    if (i + 1 == kFieldCount) {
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

}  // namespace

Result<RecordingInfo> RecordingInfo::from_json_text(std::string_view text) {
  TextReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  RecordingInfo record;
  if (reader.peek() == '{' || reader.peek() == '[') {
    auto read = reader.peek() == '{' ? read_object_form(reader, record) : read_array_form(reader, record);
    if (!read) return fail(std::move(read).error());
  } else {
    auto value = reader.read_field_value();
    if (!value) return fail(std::move(value).error());
    return reader.error(invalid_type(*value, struct_expected<RecordingInfo>()));
  }
  reader.skip_whitespace();
  if (!reader.at_end()) {
    reader.advance();
    return reader.error("trailing characters");
  }
  return record;
}

}  // namespace zanthore
