#include "common/text_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace zanthore {
namespace {

TEST(TrimUnicode, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  warn \t\n", "warn"},
      {"\xE3\x80\x80"
       "ideographic\xE3\x80\x80",
       "ideographic"},                                   // U+3000
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                  // U+00A0, U+0085
      {"\xE2\x80\xA8line sep\xE2\x80\xAF", "line sep"},  // U+2028, U+202F
      {"inner  space", "inner  space"},
      {" \t\r\n\v\f", ""},
      {"", ""},
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is not white space
      {" \xFF bad ", "\xFF bad"},
      {"\xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE4\xB8"
       "x",
       r + "x"},                    // truncated three-byte sequence is one replacement
      {"\xED\xA0\x80", r + r + r},  // encoded surrogate
      {"\xC0\xAF", r + r},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
}

TEST(FloatText, PlainFormNeverUsesAnExponent) {
  struct Case {
    double value;
    std::string expected;
  };
  const Case cases[] = {
      {25.0, "25"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-1.5, "-1.5"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text_plain(c.value), c.expected) << c.expected;
}

TEST(FloatText, ResultFormKeepsPointZeroAndSwitchesToExponentOutsideRange) {
  struct Case {
    double value;
    std::string expected;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {30.0, "30.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1920.0, "1920.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-2.5e20, "-2.5e+20"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text_json(c.value), c.expected) << c.expected;
}

}  // namespace
}  // namespace zanthore
