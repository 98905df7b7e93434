/*
 * Works on raw bytes that are meant to be UTF-8, and turns doubles into decimal text. The decoder,
 * the lossy repair and the validity test share one sequence check, so they agree on what counts as
 * a valid character; trimming and log escaping build on the decoder. Both number forms start from
 * the same shortest round-trip digits and differ in notation only. Nothing here keeps state
 * between calls.
 */
#include "common/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace zanthore {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the valid prefix of the sequence starting at `pos` (0 when the lead byte is invalid),
// and whether the whole sequence is valid.
struct SequenceCheck {
  std::size_t valid_bytes;
  bool complete;
  // For an invalid lead byte this is 1, with no valid bytes and an incomplete mark.
  std::size_t expected;
};

// Requires pos < s.size(), because the lead byte is read without a check. The lead byte sets the
// expected length and, for a few values, a narrower range for the second byte.
SequenceCheck check_sequence(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {1, true, 1};
  std::size_t expected = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could start only overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    // A second byte below 0xA0 would be overlong: E0 9F BF would decode to U+07FF, which fits in
    // two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 0x9F.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    // The same two rules for four bytes: F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80
    // would be U+110000, past the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false, 1};
  }
  std::size_t n = 1;
  for (; n < expected; ++n) {
    if (pos + n >= s.size()) return {n, false, expected};
    const auto byte = static_cast<unsigned char>(s[pos + n]);
    // Only the second byte has the narrowed range; the third and fourth take any continuation
    // byte.
    const bool ok = n == 1 ? is_continuation(byte, low, high) : is_continuation(byte);
    if (!ok) return {n, false, expected};
  }
  return {n, true, expected};
}

// Shortest round-trip digits of a finite, non-zero-or-zero value: the significant digits and the
// decimal exponent of the first of them.
struct Digits {
  bool negative;
  std::string digits;
  int exponent;
};

// NaN and infinity must be sorted out by the caller: their text has no 'e', and the substr after
// the loop would then start past the end and throw.
Digits shortest_digits(double value) {
  char buffer[64];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(res.ptr - buffer));
  Digits out{false, {}, 0};
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  // The exponent text carries its sign, as in "+16", which atoi accepts. For 1500 the result is
  // digits "15" and exponent 3.
  out.exponent = std::atoi(std::string(text.substr(i + 1)).c_str());
  return out;
}

// Plain notation of the digits; `keep_point_zero` adds ".0" to whole values.
std::string plain_notation(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int whole = d.exponent + 1;
    // All digits lie before the point: "15" with exponent 3 needs four places, so two zeros follow
    // and give 1500.
    if (n <= whole) {
      out += d.digits;
      out.append(static_cast<std::size_t>(whole - n), '0');
      if (keep_point_zero) out += ".0";
    } else {
      // The point falls inside the digits: "1234" with exponent 1 becomes 12.34.
      out += d.digits.substr(0, static_cast<std::size_t>(whole));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(whole));
    }
  } else {
    out += "0.";
    // The first digit stands at place -exponent behind the point: "15" with exponent -3 takes two
    // zeros and gives 0.0015.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace

// Requires pos < s.size(). The masks can be applied unchecked because the sequence has already
// been found valid.
std::optional<Utf8Char> decode_utf8_at(std::string_view s, std::size_t pos) {
  const SequenceCheck check = check_sequence(s, pos);
  if (!check.complete) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[pos]);
  char32_t cp = 0;
  switch (check.expected) {
    case 1: cp = lead; break;
    case 2: cp = lead & 0x1F; break;
    case 3: cp = lead & 0x0F; break;
    default: cp = lead & 0x07; break;
  }
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t i = 1; i < check.expected; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return Utf8Char{cp, check.expected};
}

void append_utf8(std::string& out, char32_t cp) {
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

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_utf8_at(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over at most three continuation bytes to find where the last character starts.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto decoded = decode_utf8_at(text, start);
    // The length test stops at stray bytes: in "a", space, 0x80 the walk back lands on the space,
    // whose one byte doesn't reach the end, so the space and the stray byte both stay.
    if (!decoded || start + decoded->length != end || !is_unicode_whitespace(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const SequenceCheck check = check_sequence(bytes, pos);
    if (check.complete) {
      out.append(bytes.substr(pos, check.valid_bytes));
      pos += check.valid_bytes;
    } else {
      out += kReplacementCharacter;
      // A cut-off sequence is skipped as one unit: E2 82 41 gives one replacement and then "A". An
      // invalid lead byte has no valid prefix, so one byte is skipped to keep the loop moving.
      pos += check.valid_bytes == 0 ? 1 : check.valid_bytes;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const SequenceCheck check = check_sequence(bytes, pos);
    if (!check.complete) return false;
    pos += check.valid_bytes;
  }
  return true;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string float_text_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain_notation(shortest_digits(value), false);
}

std::string float_text_json(double value) {
  if (!std::isfinite(value)) return "null";
  const Digits d = shortest_digits(value);
  // 1e15 has exponent 15 and is still written plainly; 1e16 goes on to the exponent form.
  if (d.exponent >= -5 && d.exponent <= 15) return plain_notation(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{:04x}", byte);
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (const auto character = decode_utf8_at(text, i); !character) {
      // A byte of no valid sequence: written as it stands, it would make the log no UTF-8 text.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      if (character->code_point <= 0x9f) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(character->code_point));
      } else {
        out.append(text.substr(i, character->length));
      }
      // The loop's own ++i adds the last byte of the character.
      i += character->length - 1;
    }
  }
  return out;
}

}  // namespace zanthore
