#pragma once
// Text helpers shared by every module of the program: Unicode white-space trimming, lossy UTF-8
// and the two number text forms the program writes itself (the bridge keeps its own printf form).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zanthore {

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Removes leading and trailing Unicode white space; invalid UTF-8 at either end is kept.
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);

// One UTF-8 sequence read at `pos`: its code point and its length in bytes. None when the bytes
// there are not one complete, valid sequence (overlong forms, surrogates and values beyond
// U+10FFFF are invalid).
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos);

// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A text in double quotes for a message: quote, backslash, \n, \r, \t and NUL escaped, any other
// control character as \u{hex}; everything else as it is.
std::string quoted_for_message(std::string_view text);

// Lower-cases the ASCII letters only.
std::string ascii_lowercase(std::string_view text);

// Text from outside made safe for a log line or a terminal: control characters (C0 but tab, DEL,
// and C1 in UTF-8) become escapes ("\n", "\r", "\u001b"), so no line break or terminal
// sequence reaches the log file or the console, and every byte that is no part of a valid UTF-8
// sequence becomes "\xff", so the log stays UTF-8 text. Everything else stays as it is.
std::string escape_control_characters(std::string_view text);

// Shortest round-trip decimal that never uses an exponent; whole numbers carry no fraction
// (25.0 -> "25", 1e21 -> 22 digits), -0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
// This is the form of numbers stored in error parameters.
std::string float_text_plain(double value);

// Shortest round-trip decimal of IPC results: plain notation while the first significant digit
// lies between 1e-5 and 1e15, whole values keep ".0" (30.0, 0.0); else "1e+16", "1.5e-7".
// Non-finite values have no JSON form; callers write null for them.
std::string float_text_json(double value);

}  // namespace zanthore
