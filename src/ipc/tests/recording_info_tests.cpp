/*
 * Checks how `RecordingInfo::from_json_text` turns recording statistics text into a record, and
 * which message and position it gives when it can't. Test texts are the bridge document itself, a
 * variant of it edited by `with`, or a short literal. `read` decodes the text and returns either
 * the record written back or the error, so one string comparison covers both outcomes. Successful
 * reads are compared with `kWritten`, because writing a record back changes the spelling of some
 * floats.
 */
#include "ipc/recording_info.h"

#include <gtest/gtest.h>

namespace zanthore {
namespace {

// What the bridge writes: thirteen members in field order, floats in printf %g form.
const std::string kBridgeDocument =
    R"({"status":1,"file_path":"C:/videos/a b.mp4","frame_count":120,"duration_ms":4000,"file_size_bytes":1048576,)"
    R"("current_fps":30,"dropped_frames":0,"error_message":"","encoding_backend":"libx264",)"
    R"("avg_frame_interval_ms":33.3333,"min_frame_interval_ms":1e-05,"max_frame_interval_ms":1e+06,)"
    R"("frame_interval_stddev_ms":0.5})";
// The same values as the bridge document after one read and write. Only the float spelling
// differs: `30` becomes `30.0`, `1e-05` becomes `0.00001` and `1e+06` becomes `1000000.0`, while
// `33.3333` and the integers keep their form.
const std::string kWritten =
    R"({"status":1,"file_path":"C:/videos/a b.mp4","frame_count":120,"duration_ms":4000,"file_size_bytes":1048576,)"
    R"("current_fps":30.0,"dropped_frames":0,"error_message":"","encoding_backend":"libx264",)"
    R"("avg_frame_interval_ms":33.3333,"min_frame_interval_ms":0.00001,"max_frame_interval_ms":1000000.0,)"
    R"("frame_interval_stddev_ms":0.5})";

// The bridge document with one member's text replaced (`from` -> `to`).
std::string with(std::string_view from, std::string_view to) {
  std::string text = kBridgeDocument;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// Success has no "ok " prefix here, unlike `decode_as`: a result starting with `{` is a record and
// one starting with "err " is a failure. The table below relies on that difference.
std::string read(const std::string& text) {
  auto record = RecordingInfo::from_json_text(text);
  return record ? to_json(*record) : "err " + record.error();
}

TEST(RecordingInfoReader, ReadsTheBridgeDocumentAndWritesItBackInOrder) {
  EXPECT_EQ(read(kBridgeDocument), kWritten);
  EXPECT_EQ(read("\n " + kBridgeDocument + "\n  \t"), kWritten);
  // Members in reverse order, with unknown members holding nested values.
  std::string reversed =
      R"({"extra":{"a":[1,{"b":null}],"c":"}"},)"
      R"("frame_interval_stddev_ms":0.5,"max_frame_interval_ms":1e+06,"min_frame_interval_ms":1e-05,)"
      R"("avg_frame_interval_ms":33.3333,"encoding_backend":"libx264","error_message":"",)"
      R"("dropped_frames":0,"current_fps":30,"file_size_bytes":1048576,"duration_ms":4000,)"
      R"("frame_count":120,"file_path":"C:/videos/a b.mp4","status":1,"more":[true,false,-1.5e3]})";
  EXPECT_EQ(read(reversed), kWritten);
  // The array form has no names, so its thirteen values must stand in field order. The integer
  // `30` is accepted for the float `current_fps`.
  const std::string array = R"([1,"C:/videos/a b.mp4",120,4000,1048576,30,0,"","libx264",33.3333,1e-05,1e+06,0.5])";
  EXPECT_EQ(read(array), kWritten);
}

TEST(RecordingInfoReader, FailsWithTheFirstProblemAndItsPosition) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A column is the number of characters consumed on the current line when the problem is noticed.
  // A missing field is known only at the closing brace: the bridge document has 314 characters,
  // and dropping the 11 of `"status":1,` gives column 303. A repeated key is reported at its
  // closing quote, column 75, before its wrongly typed value is looked at. A value of the wrong
  // type or range is reported at its last character, so `4294967296` ends at 151 but `-1` in the
  // same place at 143.
  const Case cases[] = {
      {"missing status at closing brace", with(R"("status":1,)", ""),
       "err missing field `status` at line 1 column 303"},
      {"missing reports declaration order", with(R"("status":1,"file_path":"C:/videos/a b.mp4",)", ""),
       "err missing field `status` at line 1 column 271"},
      {"missing later field", with(R"("encoding_backend":"libx264",)", ""),
       "err missing field `encoding_backend` at line 1 column 285"},
      {"duplicate before its value", with(R"("duration_ms":4000)", R"("frame_count":"x")"),
       "err duplicate field `frame_count` at line 1 column 75"},
      {"first wrong member in text order",
       with(R"("status":1,"file_path":"C:/videos/a b.mp4")", R"("file_path":5,"status":"s")"),
       "err invalid type: integer `5`, expected a string at line 1 column 14"},
      {"u32 too large", with(R"("dropped_frames":0)", R"("dropped_frames":4294967296)"),
       "err invalid value: integer `4294967296`, expected u32 at line 1 column 151"},
      {"u32 negative", with(R"("dropped_frames":0)", R"("dropped_frames":-1)"),
       "err invalid value: integer `-1`, expected u32 at line 1 column 143"},
      {"u64 negative", with(R"("frame_count":120)", R"("frame_count":-1)"),
       "err invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {"integer field written as float", with(R"("frame_count":120)", R"("frame_count":1.0)"),
       "err invalid type: floating point `1.0`, expected u64 at line 1 column 61"},
      {"null text", with(R"("error_message":"")", R"("error_message":null)"),
       "err invalid type: null, expected a string at line 1 column 163"},
      {"number out of range", with(R"("current_fps":30)", R"("current_fps":1e400)"),
       "err number out of range at line 1 column 126"},
      {"nan token", with(R"("current_fps":30)", R"("current_fps":nan)"), "err expected ident at line 1 column 123"},
      {"array of 12", R"([1,"p",1,1,1,30,0,"","x",1,1,1])",
       "err invalid length 12, expected struct RecordingInfo with 13 elements at line 1 column 31"},
      {"array of 14", R"([1,"p",1,1,1,30,0,"","x",1,1,1,1,1])", "err trailing characters at line 1 column 34"},
      {"array trailing comma", R"([1,"p",1,1,1,30,0,"","x",1,1,1,1,])", "err trailing comma at line 1 column 34"},
      {"empty array", "[]", "err invalid length 0, expected struct RecordingInfo with 13 elements at line 1 column 2"},
      {"empty text", "", "err EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n  ", "err EOF while parsing a value at line 2 column 2"},
      {"trailing characters", kBridgeDocument + "\n x", "err trailing characters at line 2 column 2"},
      {"not a record", R"("text")",
       "err invalid type: string \"text\", expected struct RecordingInfo at line 1 column 6"},
      {"status negative reads", with(R"("status":1)", R"("status":-1)"), "ok"},
      {"unterminated", kBridgeDocument.substr(0, 40), "err EOF while parsing a string at line 1 column 40"},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.text);
    // An expected text of plain "ok" asks only that a record came back. Searching backwards from
    // position 0 can match only at the start, so this is a prefix test for `{`.
    if (c.expected == "ok") EXPECT_EQ(got.rfind("{", 0), 0u) << c.name << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zanthore
