/*
 * Pins down how JSON becomes argument records and how records are written back, by comparing whole
 * result and failure texts. One table runs parsed Json values through a decoder chosen per row;
 * another group feeds raw text to record_from_json_text, whose failures also carry a position.
 * Further cases take arguments out of an IpcPayload, singly and as a tuple, and check the wrapping
 * put around a failure. The last tests cover escaping, float output, and the defaults and limits
 * of image quality and size. The tests share only constant tables, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ipc/camera_records.h"
#include "ipc/ipc_args.h"
#include "ipc/log_records.h"
#include "ipc/record_text.h"
#include "ipc/tests/record_test_support.h"

namespace zanthore {

// A record with the shape the rules must handle: an alias, texts, integers, a float, a list and
// optional fields.
struct ProbeRequest {
  std::string server_host;
  // Can arrive under the alias mqttDeviceId, but is written back as samplingDeviceId.
  std::string sampling_device_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // May be left out or null in the object form; both are written back as null.
  std::optional<std::uint32_t> count;
  double fps = 0;
  std::vector<std::string> tags;
};

// A specialization of Schema has to stand in the namespace of the primary template, so this one
// cannot move into the unnamed namespace below. It must also come before the first use of
// ProbeRequest as a record.
template <std::same_as<ProbeRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "ProbeRequest";
  // The order here is part of what the tests expect: it gives the slots of the array form, the
  // order of the written keys, the indexes field_index returns and which absent field is reported
  // first. A field added or moved changes those expectations, as well as the "7 elements" in the
  // length messages.
  static constexpr std::array fields{
      field<&R::server_host>("serverHost"),
      field<&R::sampling_device_id>("samplingDeviceId", "mqttDeviceId"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::count>("count"),
      field<&R::fps>("fps"),
      field<&R::tags>("tags"),
  };
};

// With just one field, this record brings out the singular "1 element" in the length message.
struct SingleField {
  std::int32_t value = 0;
};
template <std::same_as<SingleField> R>
struct Schema<R> {
  static constexpr std::string_view name = "SingleField";
  static constexpr std::array fields{field<&R::value>("value")};
};

namespace {

using testing_support::decode_as;
using testing_support::Decoder;

// One decoding case: decode is applied to the parsed input and must give exactly the expected
// text, "ok " and the record written back as JSON, or "err " and the message.
struct Row {
  const char* name;
  Decoder decode;
  const char* input;
  std::string expected;
};

// Shorthand for the decoder most rows use; rows for other records name theirs in full.
constexpr auto probe = &decode_as<ProbeRequest>;
// Shared by the rows whose inputs differ in form but mean the same record. It is the written form,
// not an input: an fps of 30 comes back as 30.0 and an absent count as null.
const std::string kProbeOk =
    R"(ok {"serverHost":"h","samplingDeviceId":"d","width":1920,"height":1080,"count":null,"fps":30.0,"tags":[]})";

// Several rows fix which of two faults is reported. With both width and height wrong, the message
// is about height's "b", though width is written and declared first; a wrong value that is present
// wins over an absent field; and in the array form ["h",1] fails on its second element before its
// length is looked at. Array slots are not shifted for a missing optional: in
// ["h","d",1920,1080,30,[]] the 30 lands in count, so fps meets the list and fails.
const Row kRows[] = {
    {"canonical", probe, R"({"serverHost":"h","samplingDeviceId":"d","width":1920,"height":1080,"fps":30,"tags":[]})",
     kProbeOk},
    {"any key order, unknown keys unseen", probe,
     R"({"tags":[],"zzz":{"width":"bad","x":[null]},"fps":30,"height":1080,"width":1920,"samplingDeviceId":"d","serverHost":"h","aaa":null})",
     kProbeOk},
    {"alias fills the field", probe,
     R"({"serverHost":"h","mqttDeviceId":"d","width":1920,"height":1080,"fps":30,"tags":[]})", kProbeOk},
    {"key and alias together", probe,
     R"({"serverHost":"h","mqttDeviceId":"d","samplingDeviceId":"d","width":1,"height":1,"fps":1,"tags":[]})",
     "err duplicate field `samplingDeviceId`"},
    {"key differing in case is unknown", probe,
     R"({"ServerHost":"h","samplingDeviceId":"d","width":1,"height":1,"fps":1,"tags":[]})",
     "err missing field `serverHost`"},
    {"smallest wrong key reported", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":"a","height":"b","fps":1,"tags":[]})",
     "err invalid type: string \"b\", expected i32"},
    {"present wrong key before absent field", probe,
     R"({"samplingDeviceId":"d","width":"a","height":1,"fps":1,"tags":[]})",
     "err invalid type: string \"a\", expected i32"},
    {"first absent field in declaration order", probe, R"({"tags":[]})", "err missing field `serverHost`"},
    {"integer as float", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1920.0,"height":1,"fps":1,"tags":[]})",
     "err invalid type: floating point `1920.0`, expected i32"},
    {"integer with exponent", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1.92e3,"height":1,"fps":1,"tags":[]})",
     "err invalid type: floating point `1920.0`, expected i32"},
    {"integer as text", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":"1920","height":1,"fps":1,"tags":[]})",
     "err invalid type: string \"1920\", expected i32"},
    {"i32 minimum", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":-2147483648,"height":1,"fps":1,"tags":[]})",
     R"(ok {"serverHost":"h","samplingDeviceId":"d","width":-2147483648,"height":1,"count":null,"fps":1.0,"tags":[]})"},
    {"i32 below minimum", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":-2147483649,"height":1,"fps":1,"tags":[]})",
     "err invalid value: integer `-2147483649`, expected i32"},
    {"u32 minus one", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"count":-1,"fps":1,"tags":[]})",
     "err invalid value: integer `-1`, expected u32"},
    {"u32 maximum", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"count":4294967295,"fps":1,"tags":[]})",
     R"(ok {"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"count":4294967295,"fps":1.0,"tags":[]})"},
    {"u32 two to the 32", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"count":4294967296,"fps":1,"tags":[]})",
     "err invalid value: integer `4294967296`, expected u32"},
    {"optional null", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1920,"height":1080,"count":null,"fps":30,"tags":[]})",
     kProbeOk},
    {"required text null", probe,
     R"({"serverHost":null,"samplingDeviceId":"d","width":1,"height":1,"fps":1,"tags":[]})",
     "err invalid type: null, expected a string"},
    {"float from boolean", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"fps":true,"tags":[]})",
     "err invalid type: boolean `true`, expected f64"},
    {"list not an array", probe, R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"fps":1,"tags":"x"})",
     "err invalid type: string \"x\", expected a sequence"},
    {"list item of wrong kind", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":1,"height":1,"fps":1,"tags":["a",5]})",
     "err invalid type: integer `5`, expected a string"},
    {"text escapes in message", probe,
     R"({"serverHost":"h","samplingDeviceId":"d","width":"a\"b\\c\nd","height":1,"fps":1,"tags":[]})",
     R"(err invalid type: string "a\"b\\c\nd", expected i32)"},
    {"array form", probe, R"(["h","d",1920,1080,null,30,[]])", kProbeOk},
    {"array form too short", probe, R"(["h","d"])",
     "err invalid length 2, expected struct ProbeRequest with 7 elements"},
    {"array form empty", probe, R"([])", "err invalid length 0, expected struct ProbeRequest with 7 elements"},
    {"array form too long", probe, R"(["h","d",1920,1080,null,30,[],1])",
     "err invalid length 8, expected fewer elements in array"},
    {"array form element fails first", probe, R"(["h",1])", "err invalid type: integer `1`, expected a string"},
    {"optional element needs its slot", probe, R"(["h","d",1920,1080,30,[]])",
     "err invalid type: sequence, expected f64"},
    {"record as text", probe, R"("x")", "err invalid type: string \"x\", expected struct ProbeRequest"},
    {"record as null", probe, "null", "err invalid type: null, expected struct ProbeRequest"},
    {"record as number", probe, "1.5", "err invalid type: floating point `1.5`, expected struct ProbeRequest"},
    {"single field array short", &decode_as<SingleField>, "[]",
     "err invalid length 0, expected struct SingleField with 1 element"},
    // Camera command records.
    {"thumbnail quality absent", &decode_as<SaveThumbnailRequest>, R"({"deviceId":"c","filePath":"t.jpg"})",
     R"(ok {"deviceId":"c","filePath":"t.jpg","quality":null})"},
    {"thumbnail quality 256", &decode_as<SaveThumbnailRequest>, R"({"deviceId":"c","filePath":"t.jpg","quality":256})",
     "err invalid value: integer `256`, expected u8"},
    {"thumbnail device before quality", &decode_as<SaveThumbnailRequest>,
     R"({"deviceId":1,"filePath":"t","quality":"q"})", "err invalid type: integer `1`, expected a string"},
    {"thumbnail array too short", &decode_as<SaveThumbnailRequest>, R"(["c","t"])",
     "err invalid length 2, expected struct SaveThumbnailRequest with 3 elements"},
    {"frame image array", &decode_as<SaveFrameImageRequest>, R"(["c","f.png"])",
     R"(ok {"deviceId":"c","filePath":"f.png"})"},
    {"frame image array long", &decode_as<SaveFrameImageRequest>, R"(["c","f","x"])",
     "err invalid length 3, expected fewer elements in array"},
    {"recording first missing", &decode_as<RecordingRequest>, R"({"bitrateKbps":1,"fps":30,"width":1,"height":1})",
     "err missing field `useHardwareEncoding`"},
    {"recording fps integer", &decode_as<RecordingRequest>,
     R"({"useHardwareEncoding":false,"bitrateKbps":0,"fps":30,"width":1920,"height":1080,"channels":1})",
     R"(ok {"filePath":null,"useHardwareEncoding":false,"bitrateKbps":0,"fps":30.0,"width":1920,"height":1080,"channels":1})"},
    {"zip empty list", &decode_as<CreateZipRequest>, R"({"zipFilePath":"a.zip","files":[]})",
     R"(ok {"zipFilePath":"a.zip","files":[]})"},
    {"camera settings empty", &decode_as<CameraSettings>, "{}", R"(ok {"exposureMs":null,"fps":null})"},
    {"camera settings text", &decode_as<CameraSettings>, R"({"exposureMs":"5"})",
     "err invalid type: string \"5\", expected f64"},
    {"image thumbnail width -1", &decode_as<CreateImageThumbnailRequest>,
     R"({"sourceFilePath":"a","thumbFilePath":"b","width":-1})", "err invalid value: integer `-1`, expected u32"},
    {"log request", &decode_as<FrontendLogRequest>, R"({"level":"warn","message":"m","source":null})",
     R"(ok {"level":"warn","message":"m","source":null})"},
};

TEST(RecordDecoding, FollowsTheRulesForEveryForm) {
  for (const auto& row : kRows) {
    // The input is parsed before decoding, so the expected messages here carry no line or column.
    // The row name is printed on a mismatch, as the rows share this one line.
    EXPECT_EQ(row.decode(Json::parse(row.input)), row.expected) << row.name;
  }
}

TEST(RecordDecoding, FieldIndexMapsKeysAndAliases) {
  // Key and alias give the same index, 1. That is how a reader that marks fields as seen by index
  // notices an object holding both.
  EXPECT_EQ(field_index<ProbeRequest>("mqttDeviceId"), 1u);
  EXPECT_EQ(field_index<ProbeRequest>("samplingDeviceId"), 1u);
  EXPECT_EQ(field_index<ProbeRequest>("tags"), 6u);
  // The lookup is case-sensitive, so a key differing only in case counts as unknown and is read
  // through.
  EXPECT_EQ(field_index<ProbeRequest>("Tags"), std::nullopt);
}

TEST(RecordText, ReadsAnyRecordStraightFromItsText) {
  // Success is shown by writing the record out again, so a case can also fail through a change in
  // to_json.
  const auto read = [](const std::string& text) {
    auto record = record_from_json_text<ProbeRequest>(text);
    return record ? "ok " + to_json(*record) : "err " + record.error();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The columns show when each check is made. A repeated field stops at the closing quote of its
  // second key, column 38, before the value is read, and is named as written, mqttDeviceId. An
  // absent field is noticed only at the closing brace, column 18 of {"serverHost":"h"}. A wrong
  // list element is reported at the list's closing bracket, column 11 of {"tags":[1]}, because a
  // field's value is read whole before it is decoded.
  const Case cases[] = {
      {"object with a list and an absent optional",
       R"({"serverHost":"h","mqttDeviceId":"d","width":1,"height":2,"fps":3,"tags":["a","b"]})",
       R"(ok {"serverHost":"h","samplingDeviceId":"d","width":1,"height":2,"count":null,"fps":3.0,"tags":["a","b"]})"},
      {"array form", R"(["h","d",1,2,5,3,[]])",
       R"(ok {"serverHost":"h","samplingDeviceId":"d","width":1,"height":2,"count":5,"fps":3.0,"tags":[]})"},
      {"key and alias together", R"({"samplingDeviceId":"d","mqttDeviceId":"d"})",
       "err duplicate field `mqttDeviceId` at line 1 column 38"},
      {"absent required field", R"({"serverHost":"h"})", "err missing field `samplingDeviceId` at line 1 column 18"},
      {"wrong element type in a list", R"({"tags":[1]})",
       "err invalid type: integer `1`, expected a string at line 1 column 11"},
      {"short array", R"(["h"])",
       "err invalid length 1, expected struct ProbeRequest with 7 elements at line 1 column 5"},
      {"not a record", "5", "err invalid type: integer `5`, expected struct ProbeRequest at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name;
}

TEST(CommandArguments, EveryFailureIsWrappedOnce) {
  // One payload serves both the failures and the successes below. Its width is a float where an
  // integer is asked for, force is null, and request lacks filePath. The line break inside the raw
  // string is plain white space between two members.
  const auto args = IpcPayload::from_json(Json::parse(R"({"mode":"all","deviceId":"c","force":null,"width":1920.0,
      "request":{"deviceId":"c"}})"));
  struct Case {
    // Holds its own string, because the Result each message is taken from is a temporary that ends
    // with the initialization of the table.
    std::string got;
    std::string expected;
  };
  // Each message starts with one "invalid args" prefix naming key and command, followed by the
  // cause. For the nested record the prefix names the argument, request, while the cause names the
  // field inside it, filePath. A payload that is an array, such as ["c"], has no keys and so
  // reports the key as missing, whereas a bytes payload has a cause of its own.
  const Case cases[] = {
      {take_arg<std::string>(IpcPayload::raw_bytes(), "list_devices", "deviceId").error(),
       "invalid args `deviceId` for command `list_devices`: command list_devices expected a value for key deviceId but "
       "the IPC call used a bytes payload"},
      {take_arg<std::string>(args, "clear_capture_cache", "absent").error(),
       "invalid args `absent` for command `clear_capture_cache`: command clear_capture_cache missing required key "
       "absent"},
      {take_arg<std::int32_t>(args, "set_resolution", "width").error(),
       "invalid args `width` for command `set_resolution`: invalid type: floating point `1920.0`, expected i32"},
      {from_command_arg<SaveFrameImageRequest>("save_frame_image", "request", args).error(),
       "invalid args `request` for command `save_frame_image`: missing field `filePath`"},
      {take_arg<std::string>(IpcPayload::from_json(Json::array({"c"})), "connect_camera", "deviceId").error(),
       "invalid args `deviceId` for command `connect_camera`: command connect_camera missing required key deviceId"},
  };
  // No case name is needed here, since the messages themselves name the command and the key.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // The top-level deviceId is taken, not the one inside request.
  EXPECT_EQ(*take_arg<std::string>(args, "connect_camera", "deviceId"), "c");
  // For an optional argument, null and a missing key both succeed with no value; the same missing
  // key fails above when a std::string is asked for.
  EXPECT_EQ(*take_arg<std::optional<bool>>(args, "clear_capture_cache", "force"), std::nullopt);
  EXPECT_EQ(*take_arg<std::optional<bool>>(args, "clear_capture_cache", "absent"), std::nullopt);
}

TEST(CommandArguments, AllAtOnceGiveOneTupleOrTheFirstFailure) {
  using Taken = Result<std::tuple<std::string, std::int32_t, std::optional<bool>>>;
  // Types and keys are paired by position: deviceId is the string, width the integer, force the
  // optional boolean. Reordering one list without the other would read a key as the wrong type.
  const auto take = [](const IpcPayload& payload) {
    return take_args<std::string, std::int32_t, std::optional<bool>>(payload, "set_resolution",
                                                                     {"deviceId", "width", "force"});
  };
  const auto shown = [](const Taken& taken) {
    if (!taken) return "err " + taken.error();
    const auto& [device, width, force] = *taken;
    // Keeps the three states of force apart: true, false and not given. Testing the optional alone
    // would show a given false as true.
    return fmt::format("ok {} {} {}", device, width, force ? (*force ? "true" : "false") : "none");
  };
  struct Case {
    std::string name;
    IpcPayload payload;
    std::string expected;
  };
  // Arguments are judged in the order of the key list. With {"width":"x"} both deviceId and width
  // are at fault, and the missing deviceId is the one reported. An optional argument may be
  // absent, but a present one must still have the right type: force given as 1 is refused, not
  // read as true.
  const Case cases[] = {
      {"all present", IpcPayload::from_json(Json::parse(R"({"deviceId":"c","width":640,"force":true})")),
       "ok c 640 true"},
      {"optional absent", IpcPayload::from_json(Json::parse(R"({"deviceId":"c","width":640})")), "ok c 640 none"},
      {"first missing key wins over a later wrong type", IpcPayload::from_json(Json::parse(R"({"width":"x"})")),
       "err invalid args `deviceId` for command `set_resolution`: command set_resolution missing required key "
       "deviceId"},
      {"wrong type after a good key", IpcPayload::from_json(Json::parse(R"({"deviceId":"c","width":1.5})")),
       "err invalid args `width` for command `set_resolution`: invalid type: floating point `1.5`, expected i32"},
      {"wrong type of the optional", IpcPayload::from_json(Json::parse(R"({"deviceId":"c","width":1,"force":1})")),
       "err invalid args `force` for command `set_resolution`: invalid type: integer `1`, expected a boolean"},
      {"bytes payload", IpcPayload::raw_bytes(),
       "err invalid args `deviceId` for command `set_resolution`: command set_resolution expected a value for key "
       "deviceId but the IPC call used a bytes payload"},
  };
  // Comparing the shown text checks the values and the failure message with a single expectation.
  for (const auto& c : cases) EXPECT_EQ(shown(take(c.payload)), c.expected) << c.name;
}

TEST(ResultWriting, EscapesTextsAndWritesFloatsInResultForm) {
  RecordingRequest request;
  request.file_path = std::string("a\"b\\c\nd\x01/\xE4\xB8\xAD");
  // 0.1 has no exact binary form, so this checks that the short decimal is written and not a long
  // run of digits.
  request.fps = 0.1;
  EXPECT_EQ(to_json(request),
            "{\"filePath\":\"a\\\"b\\\\c\\nd\\u0001/\xE4\xB8\xAD\",\"useHardwareEncoding\":false,\"bitrateKbps\":0,"
            "\"fps\":0.1,\"width\":0,\"height\":0,\"channels\":0}");
  // JSON has no infinity, so such a float is written as null, while the whole number 5.0 keeps its
  // fraction.
  EXPECT_EQ(to_json(CameraSettings{5.0, INFINITY}), R"({"exposureMs":5.0,"fps":null})");
}

TEST(CameraRecordDefaults, QualityAndSizeDefaults) {
  // Only an absent quality takes the default of 85. A given one is brought into range instead: 0
  // is raised to 1, 100 stays, and 200 is lowered to 100.
  EXPECT_EQ(effective_jpeg_quality(std::nullopt), 85);
  EXPECT_EQ(effective_jpeg_quality(0), 1);
  EXPECT_EQ(effective_jpeg_quality(100), 100);
  EXPECT_EQ(effective_jpeg_quality(200), 100);
  // The second argument counts only when no side is given. A given 0 is raised to 1, so a
  // thumbnail cannot end up without width or height, and 5000 passes unchanged: unlike quality, a
  // side is not cut to a small maximum.
  EXPECT_EQ(effective_thumbnail_side(std::nullopt, kDefaultThumbnailWidth), 640u);
  EXPECT_EQ(effective_thumbnail_side(0u, kDefaultThumbnailHeight), 1u);
  EXPECT_EQ(effective_thumbnail_side(5000u, kDefaultThumbnailHeight), 5000u);
}

}  // namespace
}  // namespace zanthore
