/*
 * Checks the JSON form of a unit record in both directions: a sample unit is written to text, that
 * text is edited or rearranged, and the strict reader must return an equal unit or one exact error
 * message. Reading takes two stages, the text parser and then the field decoders, and either can
 * refuse the input. Nearly all cases start from the same sample unit, so changing a field there
 * also changes the strings searched for here. The last test covers how a unit's id is joined and
 * how its state is named.
 */
#include "capture_pipeline/pipeline_unit.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture_pipeline/pipeline_store.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/strict_json.h"

namespace zanthore {
namespace {

// Reads one unit from a JSON text the way a manifest reader meets it.
Result<PipelineUnit> read_unit(std::string_view text) {
  // A key written twice has to be caught at this stage: a parsed object keeps one value per key,
  // so the field decoders could no longer see the repetition.
  auto value = parse_strict_json(text);
  if (!value) return fail(std::move(value).error());
  return PipelineUnit::from_json(*value);
}

std::string written(const PipelineUnit& unit) {
  std::string out;
  unit.write_json(out);
  return out;
}

// `text` with one member's text replaced (`from` -> `to`); by default the written sample unit.
std::string with(std::string_view from, std::string_view to,
                 std::string text = written(testing_support::sample_unit())) {
  // Only the first match is replaced, so a `from` of "{" hits the opening brace and puts new
  // members ahead of unitId. If nothing matches, the check fails and the text comes back
  // unchanged.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PipelineUnitRecord, EveryStateAndExtremeValueReadsBackEqual) {
  for (const auto state : kAllPipelineUnitStates) {
    PipelineUnit unit = testing_support::sample_unit();
    unit.state = state;
    unit.projector_id = -1;
    unit.attempts = std::numeric_limits<std::uint32_t>::max();
    // This is 4294967303; a reader that cut it to 32 bits would give 7.
    unit.raw_size = (std::uint64_t{1} << 32) + 7;
    unit.updated_at_ms = std::numeric_limits<std::uint64_t>::max();
    // One name holds a quote, a backslash, a line break, a control byte and a non-ASCII letter, so
    // both the escaped and the unescaped path of the text writer are used.
    unit.device_name = "Kamera \"links\"\\\n\x01 é";
    unit.error.clear();
    unit.remote_thumb_name.clear();
    // True for one state and false for the others, so both boolean values make the round trip.
    unit.device_location_synced = state == PipelineUnitState::Uploaded;
    auto back = read_unit(written(unit));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, unit) << pipeline_unit_state_json(state);
    // A copy shares nothing with its source.
    PipelineUnit copy = unit.clone();
    copy.error = "changed";
    EXPECT_TRUE(unit.error.empty());
  }
}

TEST(PipelineUnitRecord, WritesExactlyTheThirtyOneKeysInOrderPrettyAndWithoutNull) {
  const std::string text = written(testing_support::sample_unit());
  // The ordered parser keeps the members as they stand in the text; the library's default object
  // sorts its keys and would hide a wrong order.
  const auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) {
    keys.push_back(key);
    EXPECT_FALSE(value.is_null()) << key;
  }
  std::vector<std::string> expected;
  for (const auto& field : Schema<PipelineUnit>::fields) expected.emplace_back(field.key);
  // The count is pinned apart from the schema: a field added to the schema and the writer together
  // would still satisfy the comparison below, but fails here.
  EXPECT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(text.starts_with("{\n  \"unitId\": \"p1:u1:cam-1:2:L1:image\",\n  \"batchId\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"updatedAtMs\": 1736070615042\n}")) << text;
  // Nested one level deeper, as inside "units".
  std::string nested;
  // Level 2 puts the closing brace at 2 x 2 = 4 spaces and the members one level further in, at 6.
  // The opening brace itself is not indented, as it follows a key or a list's own indentation.
  testing_support::sample_unit().write_json(nested, 2);
  EXPECT_EQ(nested.substr(0, 12), "{\n      \"uni");
  EXPECT_EQ(nested.substr(nested.size() - 6), "\n    }");
}

TEST(PipelineUnitRecord, ReaderRefusesWhatIsNotAUnitAndSkipsWhatIsUnknown) {
  const std::string all_states =
      "expected one of `capturing`, `pending_encode`, `encoding`, `encoded`, `uploading`, `uploaded`, "
      "`failed_encode`, `failed_upload`, `recording`";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as the sample unit
  };
  // The numbers sit just past their limits: 4294967296 is one more than a u32 holds, 2147483648
  // one more than an i32. 24.0 is refused although it is whole, because it is written as a
  // floating point number. Where two fields are missing, the nested `with` calls remove error
  // first and unitId second, yet unitId is reported, as it is declared earlier.
  const Case cases[] = {
      {"missing error", with(",\n  \"error\": \"\"", ""), "missing field `error`"},
      {"first missing in declaration order",
       with("\n  \"unitId\": \"p1:u1:cam-1:2:L1:image\",", "", with(",\n  \"error\": \"\"", "")),
       "missing field `unitId`"},
      {"null error", with("\"error\": \"\"", "\"error\": null"), "invalid type: null, expected a string"},
      {"null default text", with("\"remoteVideoUrl\": \"https://store.example/v?sig=1\"", "\"remoteVideoUrl\": null"),
       "invalid type: null, expected a string"},
      {"state twice, equal values", with("{", "{\"state\": \"encoded\", "), "duplicate field `state`"},
      {"unknown state", with("\"state\": \"encoded\"", "\"state\": \"queued\""),
       "unknown variant `queued`, " + all_states},
      {"enumerator name", with("\"state\": \"encoded\"", "\"state\": \"Uploaded\""),
       "unknown variant `Uploaded`, " + all_states},
      {"negative width", with("\"width\": 1280", "\"width\": -1"), "invalid value: integer `-1`, expected u32"},
      {"attempts 2^32", with("\"attempts\": 3", "\"attempts\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional frame count", with("\"frameCount\": 24", "\"frameCount\": 24.0"),
       "invalid type: floating point `24.0`, expected u32"},
      {"projector beyond i32", with("\"projectorId\": 2", "\"projectorId\": 2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"boolean as text", with("\"deviceLocationSynced\": false", "\"deviceLocationSynced\": \"false\""),
       "invalid type: string \"false\", expected a boolean"},
      {"not an object", "\"p1\"", "invalid type: string \"p1\", expected struct PipelineUnit"},
      {"unknown keys of every type",
       with("{", R"({"x": {"a": [1, {"b": null}]}, "y": [null, 1.5], "z": null, "w": -2.5e3, "v": "s", "u": true, )"),
       ""},
      {"unknown key repeated", with("{", R"({"note": 1, "note": 2, )"), "duplicate field `note`"},
  };
  for (const auto& c : cases) {
    auto unit = read_unit(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(unit) << c.name << ": " << unit.error();
      EXPECT_EQ(*unit, testing_support::sample_unit()) << c.name;
    } else {
      ASSERT_FALSE(unit) << c.name;
      // The text reader's own refusals say where they stopped; the field decoders do not.
      const std::string& error = unit.error();
      // Besides the exact message, only a position suffix is accepted, so a longer or different
      // message does not pass as a match.
      EXPECT_TRUE(error == c.error || error.starts_with(c.error + " at line ")) << c.name << ": " << error;
    }
  }
}

TEST(PipelineUnitRecord, ReaderTakesDefaultsAnyKeyOrderAndTheArrayForm) {
  Json object = Json::parse(written(testing_support::sample_unit()));
  // These four keys may be absent. The sample already has deviceLocationSynced at false, so for
  // that key the test shows only that its absence is accepted.
  for (const char* key : {"remoteVideoUrl", "remoteThumbUrl", "deviceLocationSynced", "updatedAtMs"}) object.erase(key);
  auto defaults = PipelineUnit::from_json(object);
  ASSERT_TRUE(defaults) << defaults.error();
  PipelineUnit expected = testing_support::sample_unit();
  expected.remote_video_url.clear();
  expected.remote_thumb_url.clear();
  expected.device_location_synced = false;
  expected.updated_at_ms = 0;
  EXPECT_EQ(*defaults, expected);

  // Keys in reverse order.
  const auto ordered = nlohmann::ordered_json::parse(written(testing_support::sample_unit()));
  std::string reversed = "{";
  std::vector<std::pair<std::string, std::string>> members;
  // `dump` gives each value as JSON text, quotes included, so it can be joined into the reversed
  // object without further escaping.
  for (const auto& [key, value] : ordered.items()) members.emplace_back(key, value.dump());
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it != members.rbegin()) reversed += ",";
    reversed += json_string(it->first) + ":" + it->second;
  }
  reversed += "}";
  auto back = read_unit(reversed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, testing_support::sample_unit());

  // The array form: all 31 values, or without the trailing defaulted one; a required one cut off fails.
  Json array = Json::array();
  // In the array form a value is known only by its position, so the values must follow the written
  // key order.
  for (const auto& [key, value] : ordered.items()) array.push_back(Json::parse(value.dump()));
  auto from_array = PipelineUnit::from_json(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, testing_support::sample_unit());
  // From 31 values to 30: updatedAtMs is cut off and falls back to 0. The second erase leaves 29
  // and removes a value without a default, which is refused.
  array.erase(array.size() - 1);
  ASSERT_TRUE(PipelineUnit::from_json(array));
  EXPECT_EQ(PipelineUnit::from_json(array)->updated_at_ms, 0u);
  array.erase(array.size() - 1);
  EXPECT_EQ(PipelineUnit::from_json(array).error(), "invalid length 29, expected struct PipelineUnit with 31 elements");
}

TEST(PipelineUnitRecord, ABrokenElementRefusesTheWholeList) {
  const std::string unit = written(testing_support::sample_unit());
  auto good = parse_strict_json("[" + unit + "," + unit + "]");
  ASSERT_TRUE(good);
  auto two = PipelineUnit::list_from_json_items(*good);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->size(), 2u);

  std::string broken = unit;
  // 13 is the length of the text `"width": 1280`, quotes and space included.
  broken.replace(broken.find("\"width\": 1280"), 13, "\"width\": \"wide\"");
  auto third_broken = parse_strict_json("[" + unit + "," + unit + "," + broken + "]");
  ASSERT_TRUE(third_broken);
  // The two good units before the broken one are not returned; the caller gets the element's error
  // alone.
  auto none = PipelineUnit::list_from_json_items(*third_broken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "invalid type: string \"wide\", expected u32");
}

TEST(PipelineUnitRecord, UnitIdJoinsItsSixParts) {
  EXPECT_EQ(pipeline_unit_id("p1", "u1", "cam-1", 2, "L1", "image"), "p1:u1:cam-1:2:L1:image");
  EXPECT_EQ(pipeline_unit_id("p1", "u1", "cam-1", -3, "L1", "image"), "p1:u1:cam-1:-3:L1:image");
  // Parts are joined as they are: a colon inside a part is not escaped and empty parts leave two
  // colons side by side, so an id is for comparing, not for splitting back into parts.
  EXPECT_EQ(pipeline_unit_id("p:1", "", "cam", 0, "", "video"), "p:1::cam:0::video");
  EXPECT_EQ(pipeline_unit_state_enumerator(PipelineUnitState::FailedUpload), "FailedUpload");
  EXPECT_EQ(pipeline_unit_state_json(PipelineUnitState::FailedUpload), "failed_upload");
}

}  // namespace
}  // namespace zanthore
