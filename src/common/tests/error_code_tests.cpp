#include "common/error_code.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zanthore {
namespace {

TEST(AppErrorEnvelope, WritesCodeThenParamsInByteOrder) {
  struct Case {
    AppError error;
    std::string expected;
  };
  const Case cases[] = {
      {AppError("app.output_path_empty"), R"(vrexerr:{"code":"app.output_path_empty","params":{}})"},
      {AppError("capture.bad").with_param("path", "/a/b").with_param("expected", 3).with_param("actual", 2),
       R"(vrexerr:{"code":"capture.bad","params":{"actual":"2","expected":"3","path":"/a/b"}})"},
      // A name that is a prefix of another sorts first; upper case sorts before lower case.
      {AppError("x.y").with_param("device_id", "b").with_param("device", "a").with_param("Device", "c"),
       R"(vrexerr:{"code":"x.y","params":{"Device":"c","device":"a","device_id":"b"}})"},
      {AppError("x.y").with_param("detail", "first").with_param("detail", "second"),
       R"(vrexerr:{"code":"x.y","params":{"detail":"second"}})"},
      {AppError("x.y").with_param("detail", "line\nbreak\ttab \"q\" back\\slash / \x01 \x7F \xE4\xB8\xAD\xE6\x96\x87"),
       "vrexerr:{\"code\":\"x.y\",\"params\":{\"detail\":\"line\\nbreak\\ttab \\\"q\\\" back\\\\slash / \\u0001 \x7F "
       "\xE4\xB8\xAD\xE6\x96\x87\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_envelope(), c.expected);
}

TEST(AppErrorEnvelope, NumbersAndPathsBecomeTheirTexts) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {param_text(25.0), "25"},
      {param_text(0.1), "0.1"},
      {param_text(1e21), "1000000000000000000000"},
      {param_text(-0.0), "-0"},
      {param_text(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {param_text(-std::numeric_limits<double>::infinity()), "-inf"},
      {param_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {param_text(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
      {param_text(std::uint8_t{255}), "255"},
      {param_text(std::filesystem::path("/tmp/\xFFname")), "/tmp/\xEF\xBF\xBDname"},
      {param_text(std::error_code(ENOENT, std::system_category())),
       std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(AppErrorEnvelope, NestedEnvelopeSurvivesTheRoundTrip) {
  const std::string inner = AppError("camera.busy").with_param("owner", "preview").to_envelope();
  const std::string outer = AppError("capture.device_failed").with_param("error", inner).to_envelope();
  EXPECT_NE(outer.find(R"(\"code\":\"camera.busy\")"), std::string::npos);
  const auto parsed_outer = parse_envelope(outer);
  ASSERT_TRUE(parsed_outer);
  EXPECT_EQ(parsed_outer->code(), "capture.device_failed");
  EXPECT_EQ(parsed_outer->params().at("error"), inner);
  EXPECT_TRUE(is_error_code(parsed_outer->params().at("error"), "camera.busy"));
  EXPECT_FALSE(is_error_code(outer, "camera.busy"));
}

TEST(IsErrorCode, RecognisesOnlyATopLevelStringCode) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {R"(vrexerr:{"code":"capture.cancelled","params":{}})", true},
      {"vrexerr: \n {\"code\":\"capture.cancelled\"} \t", true},
      {R"(vrexerr:{"params":{},"code":"capture.cancelled"})", true},
      {"vrexerr:", false},
      {"vrexerr", false},
      {"", false},
      {"capture.cancelled", false},
      {R"(vrexerr:{"code":"capture.cancelled"}x)", false},
      {R"(vrexerr:{"code":"capture.cancelled")", false},
      {R"(vrexerr:{"code":7})", false},
      {R"(vrexerr:{"code":"capture.cancelledx"})", false},
      {R"(vrexerr:["capture.cancelled"])", false},
      {R"(vrexerr:{"code":"other","params":{"code":"capture.cancelled"}})", false},
      {R"(VREXERR:{"code":"capture.cancelled"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_error_code(c.text, "capture.cancelled"), c.expected) << c.text;
}

TEST(StatePoisoned, NamesTheComponent) {
  EXPECT_EQ(state_poisoned_error("camera_manager.device_map"),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"camera_manager.device_map"}})");
}

}  // namespace
}  // namespace zanthore
