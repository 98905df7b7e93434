/*
 * Reads JSON text with one cursor that moves forward byte by byte and never backs up, keeping the
 * line and column as it goes so that a failure can name its place. Scalars have their own readers.
 * Arrays and objects are handled by a single recursive walk, which either builds a Json value or,
 * given no target, only checks the form. The whole-text entry point runs that walk from depth 0
 * and then insists that nothing but white space is left. The first failure ends the reading and is
 * handed up unchanged.
 */
#include "common/strict_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text_util.h"

namespace zanthore {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Json> parse_strict_json(std::string_view text) {
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  auto value = reader.read_value(0);
  if (!value) return value;
  reader.skip_whitespace();
  if (!reader.at_end()) {
    reader.advance();
    return reader.error("trailing characters");
  }
  return value;
}

// Must not be called at the end of the text, since the byte is read unchecked. A newline counts as
// column 0 of the line it opens, so a failure straight after one reports column 0.
void StrictJsonReader::advance() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void StrictJsonReader::skip_whitespace() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
}

Failure StrictJsonReader::error(std::string_view message) const {
  return fail(fmt::format("{} at line {} column {}", message, line_, column_));
}

// Returns the decoded content without its quotes. The first byte is skipped unseen, so the caller
// must have checked that it is a quote.
Result<std::string> StrictJsonReader::read_string() {
  advance();
  std::string out;
  while (true) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = peek();
    advance();
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The lead byte is already consumed, hence the decoding from pos_ - 1 and the loop that starts
    // at 1. For a two-byte character it advances once more.
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The text is read byte by byte: a character beyond ASCII must be one whole, valid sequence.
      const auto character = decode_utf8_at(text_, pos_ - 1);
      if (!character) return error("invalid UTF-8 in a string");
      out.append(text_.substr(pos_ - 1, character->length));
      for (std::size_t i = 1; i < character->length; ++i) advance();
      continue;
    }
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

// Needs at least one byte left, as the first peek is unchecked. The form is checked by hand and
// the conversion comes after, so the library functions see only a well-formed number.
Result<Json> StrictJsonReader::read_number(bool check_range) {
  const std::size_t start = pos_;
  if (peek() == '-') advance();
  if (at_end() || !is_digit(peek())) return error("invalid number");
  // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
  // caller, which refuses it as trailing characters or as a missing comma.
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
  // Negative integers go to int64 and the others to uint64. One that fits neither falls through to
  // double: 18446744073709551616 is one past the uint64 maximum and becomes about 1.8e19.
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
  // The copy supplies the terminating null that strtod needs and a string_view does not have. A
  // text such as 1e400 comes back infinite, which the range check refuses.
  const double value = std::strtod(std::string(digits).c_str(), nullptr);
  if (check_range && !std::isfinite(value)) return error("number out of range");
  return Json(value);
}

Result<Json> StrictJsonReader::read_value(int depth) {
  Json value;
  // The inner failure already ends with its position, so it is rewrapped with fail(); error()
  // would append a second one.
  if (auto read = walk_value(depth, &value); !read) return fail(std::move(read).error());
  return value;
}

Result<void> StrictJsonReader::skip_value(int depth) { return walk_value(depth, nullptr); }

// The depth check comes before anything is read and bounds the recursion: depth 128 passes, 129 is
// refused. On failure `into` may hold a partly built value, which read_value discards.
Result<void> StrictJsonReader::walk_value(int depth, Json* into) {
  if (depth > kStrictJsonMaxNesting) return error("recursion limit exceeded");
  if (at_end()) return error("EOF while parsing a value");
  const char open = peek();
  if (open != '[' && open != '{') {
    // Skipped numbers are only checked for their form; a kept one must also be finite.
    auto scalar = open == '-' || is_digit(open) ? read_number(into != nullptr) : read_scalar();
    if (!scalar) return fail(std::move(scalar).error());
    if (into != nullptr) *into = std::move(*scalar);
    return {};
  }
  const bool is_object = open == '{';
  const char close = is_object ? '}' : ']';
  const std::string_view eof = is_object ? "EOF while parsing an object" : "EOF while parsing a list";
  if (into != nullptr) *into = is_object ? Json::object() : Json::array();
  advance();
  skip_whitespace();
  if (!at_end() && peek() == close) {
    advance();
    return {};
  }
  while (true) {
    skip_whitespace();
    if (at_end()) return error(eof);
    std::string key;
    if (is_object) {
      if (peek() != '"') return error("key must be a string");
      auto read = read_string();
      if (!read) return fail(std::move(read).error());
      key = std::move(*read);
      if (into != nullptr && into->contains(key)) return error(duplicate_field(key));
      if (auto colon = expect_colon(); !colon) return colon;
      skip_whitespace();
    }
    Json element;
    // A null target is passed down, so everything nested in a skipped value is skipped too.
    if (auto inner = walk_value(depth + 1, into != nullptr ? &element : nullptr); !inner) return inner;
    if (into != nullptr) {
      if (is_object) {
        (*into)[key] = std::move(element);
      } else {
        into->push_back(std::move(element));
      }
    }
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
    // Looks past the comma for the closing bracket, because the next round would otherwise report
    // it as a missing key or value. "[1,]" fails here at column 4.
    if (!at_end() && peek() == close) {
      advance();
      return error("trailing comma");
    }
  }
}

Result<void> StrictJsonReader::expect_colon() {
  skip_whitespace();
  if (at_end()) return error("EOF while parsing an object");
  if (peek() != ':') {
    advance();
    return error("expected `:`");
  }
  advance();
  return {};
}

Result<Json> StrictJsonReader::read_scalar() {
  switch (peek()) {
    case '"': {
      auto text = read_string();
      if (!text) return fail(std::move(text).error());
      return Json(std::move(*text));
    }
    case 't': return read_literal("true", Json(true));
    case 'f': return read_literal("false", Json(false));
    case 'n': return read_literal("null", Json());
    default: advance(); return error("expected value");
  }
}

// Stops after the last letter without looking further: "truex" yields true, and the caller refuses
// the x.
Result<Json> StrictJsonReader::read_literal(std::string_view word, Json value) {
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

// Reads exactly four digits in either case, shifting in four bits each: 00e9 goes 0, 0, 0xE, 0xE9.
// Surrogates are left to read_string to judge.
Result<char32_t> StrictJsonReader::read_hex4() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = peek();
    advance();
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return error("invalid escape");
    }
    value = (value << 4) | static_cast<char32_t>(digit);
  }
  return value;
}

}  // namespace zanthore
