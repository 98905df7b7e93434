#pragma once
// A strict reader of JSON texts that the program receives whole (the bridge's answers, files on
// disk). It works through the text itself rather than through nlohmann's parser so that it can
// refuse a key written twice and say where in the text it stopped: every failure text ends with
// " at line {line} column {column}" (column: bytes of that line consumed so far).
//
// parse_strict_json() reads a whole text into a Json value. StrictJsonReader is the cursor under
// it, for readers that decode a record while they walk the text (see ipc/record_text.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_values.h"
#include "common/result.h"

namespace zanthore {

// Deepest nesting of arrays and objects a text may have.
inline constexpr int kStrictJsonMaxNesting = 128;

// Reads the whole text as one JSON value with nothing but white space around it. Refused, among
// the plain syntax errors: a key written twice in one object ("duplicate field `{key}`"), nesting
// deeper than kStrictJsonMaxNesting, numbers beyond the finite doubles, invalid escapes, lone
// surrogates and bytes that are not UTF-8. Integers keep their integer type, as nlohmann's parser does.
Result<Json> parse_strict_json(std::string_view text);

// The cursor of the reader. Not thread-safe; one per text.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Bytes of the text consumed so far.
  std::size_t position() const { return pos_; }
  char peek() const { return text_[pos_]; }
  void advance();
  void skip_whitespace();

  // The failure `message` at the current position.
  Failure error(std::string_view message) const;

  // A string whose opening quote is next.
  Result<std::string> read_string();
  // A number; with `check_range` a value beyond the finite doubles fails.
  Result<Json> read_number(bool check_range);
  // Any well-formed value, kept: duplicate keys refused, numbers range-checked.
  Result<Json> read_value(int depth);
  // Any well-formed value, not kept; `depth` is the nesting it starts at.
  Result<void> skip_value(int depth);
  // White space, then the colon after an object key.
  Result<void> expect_colon();

 private:
  // Reads the value next in the text into `into`, or only checks it when `into` is null.
  Result<void> walk_value(int depth, Json* into);
  // A string, true, false or null.
  Result<Json> read_scalar();
  Result<Json> read_literal(std::string_view word, Json value);
  Result<char32_t> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace zanthore
