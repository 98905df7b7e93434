#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace zanthore {
namespace {

// "ok <value as nlohmann dumps it>" or "err <message>".
std::string parsed(const std::string& text) {
  auto value = parse_strict_json(text);
  return value ? "ok " + value->dump() : "err " + value.error();
}

TEST(StrictJson, ReadsWholeTextsAndSaysWhereItStopped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"b":[1,-2,2.5,true,null],"a":{"x":"\u00e9\ud83d\ude00\n"}})",
       "ok {\"a\":{\"x\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\"},\"b\":[1,-2,2.5,true,null]}"},
      {" \n[ ]\t", "ok []"},
      {"\"text\"", "ok \"text\""},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {R"({"code":1,"code":2})", "err duplicate field `code` at line 1 column 16"},
      {"{\"a\":{\"k\":1,\n \"k\":2}}", "err duplicate field `k` at line 2 column 4"},
      {R"([{"k":1},{"k":2}])", "ok [{\"k\":1},{\"k\":2}]"},
      {"", "err EOF while parsing a value at line 1 column 0"},
      {"  \n ", "err EOF while parsing a value at line 2 column 1"},
      {"{} x", "err trailing characters at line 1 column 4"},
      {"[1,]", "err trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "err expected `:` at line 1 column 6"},
      {"{1:2}", "err key must be a string at line 1 column 1"},
      {"[1 2]", "err expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1", "err EOF while parsing an object at line 1 column 6"},
      {"[tru]", "err expected ident at line 1 column 5"},
      {"1e999", "err number out of range at line 1 column 5"},
      {"01", "err trailing characters at line 1 column 2"},
      {"\"\\x\"", "err invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "err lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "err control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Text that is not UTF-8 is refused where its first stray byte stands, in a key as in a value.
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "ok \"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"caf\xFF\"", "err invalid UTF-8 in a string at line 1 column 5"},
      {"{\"k\xC3\":1}", "err invalid UTF-8 in a string at line 1 column 4"},
      {"[\"\xC0\xAF\"]", "err invalid UTF-8 in a string at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "err invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "err invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xE2\x82", "err invalid UTF-8 in a string at line 1 column 2"},
      {std::string(129, '[') + std::string(129, ']'), "ok " + std::string(129, '[') + std::string(129, ']')},
      {std::string(130, '['), "err recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(StrictJson, KeepsIntegersApartFromFractionalNumbers) {
  const auto value = parse_strict_json(R"([5,-5,5.0,1e2])");
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_TRUE((*value)[1].is_number_integer());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_TRUE((*value)[3].is_number_float());
}

TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(parsed(deep), "err recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace zanthore
