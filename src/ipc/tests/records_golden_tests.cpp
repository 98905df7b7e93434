// Golden table of the IPC records: JSON in -> record (written back) or the exact error text, and
// record -> the exact JSON the web page receives.
#include <gtest/gtest.h>

#include <cmath>

#include "ipc/camera_result_records.h"
#include "ipc/ipc_args.h"
#include "ipc/log_records.h"
#include "ipc/mqtt_records.h"
#include "ipc/pipeline_records.h"
#include "ipc/tests/record_test_support.h"
#include "ipc/workflow_records.h"

namespace zanthore {
namespace {

using testing_support::decode_as;
using testing_support::Decoder;

// Puts the bare value under a `mode` key and takes it as a command argument, so a failure carries
// the "invalid args `mode` for command" prefix that plain record rows lack. On success the result
// is the mode's name, not JSON: both `"all"` and `{"all":null}` give "ok all". The signature
// matches `Decoder`, which lets mode rows share the table with the records.
std::string decode_mode(const Json& value) {
  auto mode = take_arg<ClearCacheMode>(IpcPayload::from_json(Json{{"mode", value}}), "clear_capture_cache", "mode");
  return mode ? std::string("ok ") + std::string(clear_cache_mode_name(*mode)) : "err " + mode.error();
}

// `expected` is a `std::string` rather than a pointer, so a row can hold either a literal or a
// copy of one of the shared `k...Ok` texts.
struct DecodeRow {
  const char* name;
  Decoder decode;
  const char* input;
  std::string expected;
};

// Each constant fixes the record type of `decode_as` and leaves a plain function pointer. Rows for
// different records therefore have the same type and fit in one array.
constexpr auto batch = &decode_as<BatchCaptureWorkflowRequest>;
constexpr auto single = &decode_as<CaptureWorkflowRequest>;
constexpr auto ready = &decode_as<SetSamplingDevicesReadyRequest>;
constexpr auto mqtt = &decode_as<EnterWorkspaceMqttRequest>;
constexpr auto upload = &decode_as<UploadCaptureRequest>;
constexpr auto session = &decode_as<SetPipelineSessionRequest>;
constexpr auto log_request = &decode_as<FrontendLogRequest>;

// Shared by the object row and the array row of 12, which must decode to the same record. The mode
// keeps its spaces and capitals, so decoding neither trims nor folds case. `fps` is given as `16`
// and written as `16.0`, and `imageIntervalMs`, absent from the object input, is written as null.
// The object row's `channels`, `mqttDeviceId` and `samplingDeviceId` are not members of this
// record, so their odd values cause no error.
const std::string kBatchOk =
    R"(ok {"deviceIds":["a","b"],"mode":" VIDEO ","userId":"u","projectId":"p","projectorIds":[-1,2],"brightness":0.8,)"
    R"("fps":16.0,"width":1920,"height":1080,"useHardwareEncoding":false,"imagePatternSettleMs":9000,"imageIntervalMs":null})";
// The input names the device by `mqttDeviceId`, an alias that is accepted on reading but written
// back as `samplingDeviceId`. Giving both keys is a duplicate field even when the values are
// equal. This record has `channels` but no `imageIntervalMs`, the reverse of the batch request.
const std::string kSingleOk =
    R"(ok {"mode":"image","userId":"u","projectId":"p","samplingDeviceId":"cam","projectorIds":[1],"brightness":1.0,)"
    R"("fps":30.0,"width":640,"height":480,"channels":1,"useHardwareEncoding":true,"imagePatternSettleMs":null})";
// The password is written as null although the input holds text, so this output cannot be decoded
// back into the same request. The three optional members at the end are null whether the input
// omits them, as with `platformId`, or gives null, as with `appVersion`.
const std::string kMqttOk =
    R"(ok {"businessUsername":"biz","projectId":"p","brokerUri":"mqtts://b:8883","mqttUsername":"mu","mqttPassword":null,)"
    R"("clientId":"c","deviceId":"d","platformId":null,"deviceName":null,"appVersion":null})";
// The input gives the file entry as the array `[-1,"a.mp4","r/a.mp4"]` and the device by its
// alias. Both come back in object form under the main key names.
const std::string kUploadOk =
    R"(ok {"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","samplingDeviceId":"d","samplingDeviceName":"n",)"
    R"("captureTimestamp":"2024-01-05T01:30:15.042Z","files":[{"projectorId":-1,"localFilePath":"a.mp4","remoteFileName":"r/a.mp4"}]})";

// Inputs are parsed into `Json` before decoding, so these errors carry no line or column. Parsed
// objects are visited in key order, not text order: with `brokerUri` and `appVersion` both wrong,
// the error is about `appVersion`. A wrong type is also reported ahead of a missing field, and
// among missing fields the first declared one is named. An object may omit optional members, but
// an array must have the full length: the batch array of 11 fails although only the nullable last
// value is absent.
const DecodeRow kDecodeRows[] = {
    // Capture workflow and sampling devices.
    {"batch canonical with unknown channels and alias keys", batch,
     R"({"deviceIds":["a","b"],"mode":" VIDEO ","userId":"u","projectId":"p","projectorIds":[-1,2],"brightness":0.8,"fps":16,
        "width":1920,"height":1080,"useHardwareEncoding":false,"imagePatternSettleMs":9000,"channels":"x","mqttDeviceId":5,
        "samplingDeviceId":null})",
     kBatchOk},
    {"batch array form of 12", batch, R"([["a","b"]," VIDEO ","u","p",[-1,2],0.8,16,1920,1080,false,9000,null])",
     kBatchOk},
    {"batch array form of 11", batch, R"([["a","b"]," VIDEO ","u","p",[-1,2],0.8,16,1920,1080,false,9000])",
     "err invalid length 11, expected struct BatchCaptureWorkflowRequest with 12 elements"},
    {"batch projector id beyond i32", batch,
     R"({"deviceIds":[],"mode":"image","userId":"u","projectId":"p","projectorIds":[2147483648],"brightness":1,"fps":1,"width":1,"height":1,"useHardwareEncoding":false})",
     "err invalid value: integer `2147483648`, expected i32"},
    {"batch settle negative", batch,
     R"({"deviceIds":[],"mode":"image","userId":"u","projectId":"p","projectorIds":[],"brightness":1,"fps":1,"width":1,"height":1,"useHardwareEncoding":false,"imagePatternSettleMs":-1})",
     "err invalid value: integer `-1`, expected u64"},
    {"single with alias", single,
     R"({"mode":"image","userId":"u","projectId":"p","mqttDeviceId":"cam","projectorIds":[1],"brightness":1,"fps":30,"width":640,
        "height":480,"channels":1,"useHardwareEncoding":true,"imageIntervalMs":"ignored"})",
     kSingleOk},
    {"single with key and alias", single,
     R"({"mode":"image","userId":"u","projectId":"p","mqttDeviceId":"cam","samplingDeviceId":"cam","projectorIds":[1],"brightness":1,
        "fps":30,"width":640,"height":480,"channels":1,"useHardwareEncoding":true})",
     "err duplicate field `samplingDeviceId`"},
    {"single missing channels reported after present keys", single,
     R"({"mode":"image","userId":"u","projectId":"p","samplingDeviceId":"cam","projectorIds":[1],"brightness":1,"fps":30,"width":640,
        "height":480,"useHardwareEncoding":true})",
     "err missing field `channels`"},
    {"ready empty list", ready, R"({"devices":[]})", R"(ok {"devices":[],"capturePreparationSettings":null})"},
    {"ready empty object", ready, "{}", "err missing field `devices`"},
    {"ready item object and array forms", ready,
     R"({"devices":[{"deviceId":" a ","ready":true,"initReady":false},["b",null,false,true,{"exposureMs":8.5}]],
        "capturePreparationSettings":[400]})",
     R"(ok {"devices":[{"deviceId":" a ","deviceName":null,"ready":true,"initReady":false,"cameraSettings":null},)"
     R"({"deviceId":"b","deviceName":null,"ready":false,"initReady":true,"cameraSettings":{"exposureMs":8.5,"fps":null}}],)"
     R"("capturePreparationSettings":{"imagePatternSettleMs":400}})"},
    {"ready item array needs all five", ready, R"({"devices":[["b",null,false,true]]})",
     "err invalid length 4, expected struct SamplingCameraReadyItem with 5 elements"},
    {"ready item lacking ready and initReady", ready, R"({"devices":[{"deviceId":"a"}]})", "err missing field `ready`"},
    {"ready item as text", ready, R"({"devices":["a"]})",
     "err invalid type: string \"a\", expected struct SamplingCameraReadyItem"},
    {"ready camera settings as text", ready,
     R"({"devices":[{"deviceId":"a","ready":true,"initReady":true,"cameraSettings":"x"}]})",
     "err invalid type: string \"x\", expected struct CameraSettings"},
    {"preparation empty object", ready, R"({"devices":[],"capturePreparationSettings":{}})",
     "err missing field `imagePatternSettleMs`"},
    {"preparation fractional", ready, R"({"devices":[],"capturePreparationSettings":{"imagePatternSettleMs":250.5}})",
     "err invalid type: floating point `250.5`, expected u64"},
    {"preparation empty array", ready, R"({"devices":[],"capturePreparationSettings":[]})",
     "err invalid length 0, expected struct CapturePreparationSettings with 1 element"},
    {"preparation as number", ready, R"({"devices":[],"capturePreparationSettings":5})",
     "err invalid type: integer `5`, expected struct CapturePreparationSettings"},
    // Workspace MQTT.
    {"mqtt required only", mqtt,
     R"({"businessUsername":"biz","projectId":"p","brokerUri":"mqtts://b:8883","mqttUsername":"mu","mqttPassword":"s3cret",
        "clientId":"c","deviceId":"d","appVersion":null})",
     kMqttOk},
    {"mqtt optional of wrong type", mqtt,
     R"({"businessUsername":"biz","projectId":"p","brokerUri":"b","mqttUsername":"mu","mqttPassword":"s","clientId":"c","deviceId":"d","appVersion":7})",
     "err invalid type: integer `7`, expected a string"},
    {"mqtt smaller wrong key wins", mqtt, R"({"brokerUri":1,"appVersion":true})",
     "err invalid type: boolean `true`, expected a string"},
    {"mqtt first missing", mqtt, R"({"brokerUri":"b"})", "err missing field `businessUsername`"},
    {"mqtt key differing in case", mqtt,
     R"({"businessUsername":"biz","projectId":"p","BrokerUri":"b","mqttUsername":"mu","mqttPassword":"s","clientId":"c","deviceId":"d"})",
     "err missing field `brokerUri`"},
    {"mqtt array of 7", mqtt, R"(["biz","p","b","mu","s","c","d"])",
     "err invalid length 7, expected struct EnterWorkspaceMqttRequest with 10 elements"},
    {"mqtt array of 10", mqtt, R"(["biz","p","mqtts://b:8883","mu","s3cret","c","d",null,null,null])", kMqttOk},
    {"mqtt array of 11", mqtt, R"(["biz","p","b","mu","s","c","d",null,null,null,null])",
     "err invalid length 11, expected fewer elements in array"},
    {"mqtt password of wrong type hides its value", mqtt,
     R"({"businessUsername":"biz","projectId":"p","brokerUri":"b","mqttUsername":"mu","mqttPassword":987654,"clientId":"c","deviceId":"d"})",
     "err invalid type: integer, expected a string"},
    // Pipeline and upload.
    {"session canonical", session, R"({"serverHost":"h","authToken":"t","projectId":"p","userId":"u","extra":1})",
     R"(ok {"serverHost":"h","authToken":"t","projectId":"p","userId":"u"})"},
    {"session user null", session, R"({"serverHost":"h","authToken":"t","projectId":"p","userId":null})",
     "err invalid type: null, expected a string"},
    {"session as text", session, R"("x")", "err invalid type: string \"x\", expected struct SetPipelineSessionRequest"},
    {"upload with alias and array item", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","mqttDeviceId":"d","samplingDeviceName":"n",
        "captureTimestamp":"2024-01-05T01:30:15.042Z","files":[[-1,"a.mp4","r/a.mp4"]]})",
     kUploadOk},
    {"upload with key and alias", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","mqttDeviceId":"d","samplingDeviceId":"d",
        "samplingDeviceName":"n","captureTimestamp":"x","files":[]})",
     "err duplicate field `samplingDeviceId`"},
    {"upload item too short", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","samplingDeviceId":"d","samplingDeviceName":"n",
        "captureTimestamp":"x","files":[[1,"a.mp4"]]})",
     "err invalid length 2, expected struct UploadCaptureFileItem with 3 elements"},
    {"upload item as number", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","samplingDeviceId":"d","samplingDeviceName":"n",
        "captureTimestamp":"x","files":[1]})",
     "err invalid type: integer `1`, expected struct UploadCaptureFileItem"},
    {"upload files as object", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l","samplingDeviceId":"d","samplingDeviceName":"n",
        "captureTimestamp":"x","files":{}})",
     "err invalid type: map, expected a sequence"},
    {"upload missing device names the key", upload,
     R"({"serverHost":"h","authToken":"t","projectId":"p","locationId":"l"})", "err missing field `samplingDeviceId`"},
    {"mode all", &decode_mode, R"("all")", "ok all"},
    {"mode uploaded_only", &decode_mode, R"("uploaded_only")", "ok uploaded_only"},
    {"mode as map", &decode_mode, R"({"all":null})", "ok all"},
    {"mode as map uploaded_only", &decode_mode, R"({"uploaded_only":null})", "ok uploaded_only"},
    {"mode interrupted", &decode_mode, R"("interrupted")", "ok interrupted"},
    {"mode wrong case", &decode_mode, R"("All")",
     "err invalid args `mode` for command `clear_capture_cache`: unknown variant `All`, expected one of "
     "`uploaded_only`, `all`, `interrupted`"},
    {"mode map unknown key", &decode_mode, R"({"everything":null})",
     "err invalid args `mode` for command `clear_capture_cache`: unknown variant `everything`, expected one of "
     "`uploaded_only`, `all`, `interrupted`"},
    {"mode empty map", &decode_mode, "{}",
     "err invalid args `mode` for command `clear_capture_cache`: invalid value: map, expected map with a single key"},
    {"mode map of two", &decode_mode, R"({"all":null,"uploaded_only":null})",
     "err invalid args `mode` for command `clear_capture_cache`: invalid value: map, expected map with a single key"},
    {"mode map value", &decode_mode, R"({"all":1})",
     "err invalid args `mode` for command `clear_capture_cache`: invalid type: integer `1`, expected unit"},
    {"mode null", &decode_mode, "null",
     "err invalid args `mode` for command `clear_capture_cache`: invalid type: null, expected string or map"},
    {"mode array", &decode_mode, R"(["all"])",
     "err invalid args `mode` for command `clear_capture_cache`: invalid type: sequence, expected string or map"},
    // Log.
    {"log without source", log_request, R"({"level":"info","message":"m"})",
     R"(ok {"level":"info","message":"m","source":null})"},
    {"log source number", log_request, R"({"level":"info","message":"m","source":5})",
     "err invalid type: integer `5`, expected a string"},
    {"log missing both", log_request, R"({"source":"ui"})", "err missing field `level`"},
    {"log array of 2", log_request, R"(["info","m"])",
     "err invalid length 2, expected struct FrontendLogRequest with 3 elements"},
    {"log array of 3", log_request, R"(["info","m",null])", R"(ok {"level":"info","message":"m","source":null})"},
};

TEST(RecordsGolden, DecodeEveryRecordOrFailWithItsText) {
  // The row name is attached to the comparison because the failing line is the same for the whole
  // table. A mismatch doesn't stop the loop, so one run shows all differing rows.
  for (const auto& row : kDecodeRows) EXPECT_EQ(row.decode(Json::parse(row.input)), row.expected) << row.name;
}

// The full text of a runtime record that nobody has filled in. Unset optional values are written
// as null instead of being left out, and empty lists as `[]`, so the key set is the same as in a
// filled record. It is both the expected text of the default row and the base that `replaced`
// edits, so a new field has to be added here in its written position.
const std::string kDefaultRuntime =
    R"({"pcReady":false,"pcReadySeq":0,"canStartActiveCapture":false,"projectorIds":[],"lastError":"",)"
    R"("lastPatternEndProjectorId":null,"lastPatternEndSeq":0,"lastGammaBlackOkSeq":0,"lastGammaWhiteOkSeq":0,)"
    R"("lastPatternExampleOkSeq":0,"lastPatternExampleOkProjectorIds":[],"lastPatternExampleOkIndex":null,)"
    R"("lastShowPatternByIndexOkSeq":0,"lastShowPatternByIndexOkIndex":null,"platformId":"","appVersion":"",)"
    R"("captureMode":"","controlledPhotoActive":false,"controlledPhotoPhase":"","controlledPhotoCurrentProjectorId":null,)"
    R"("controlledPhotoCurrentIndex":null,"controlledPhotoCapturedCount":0,"controlledPhotoExpectedCount":0,)"
    R"("controlledPhotoDeviceIds":[],"captureProgressActive":false,"captureProgressMode":"",)"
    R"("captureProgressCompletedUnits":0,"captureProgressTotalUnits":0,"captureProgressCurrentUnitStartedAtMs":null,)"
    R"("captureProgressPhase":"","encodingCompletedUnits":0,"encodingTotalUnits":0,"captureProgressLostDeviceIds":[]})";

// The default record's text with some members replaced.
std::string replaced(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // Changes are applied one after another to the caller's copy, each to the first match in the
  // text as it stands after the earlier ones. A `from` text therefore has to be specific enough to
  // find its own member first.
  for (const auto& [from, to] : changes) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // `std::string::replace` throws when the position is past the end. With this check a text that
    // isn't found is recorded as a failure and the remaining changes are still applied.
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Only the two main paths depend on the projector: `output(3)` gives `/d/p3.mp4` and `u/p/r3.mp4`,
// while the thumbnail paths are the same for all projectors. A negative number would show up in
// the paths too.
CaptureOutputFile output(std::int32_t projector) {
  return {projector, "/d/p" + std::to_string(projector) + ".mp4", "u/p/r" + std::to_string(projector) + ".mp4",
          "/d/t.jpg", "u/p/t.jpg"};
}

// `got` is already JSON text when the row is built, so records of unrelated types can share one
// array without a function pointer as in `DecodeRow`.
struct WriteRow {
  const char* name;
  std::string got;
  std::string expected;
};

TEST(RecordsGolden, WriteEveryResultInItsFixedForm) {
  // The two devices differ in the last member. An empty `error` leaves the key out of the JSON
  // altogether, whereas other empty optionals, such as `cameraSettings`, are written as null.
  // `failed` has the key after its three empty lists.
  BatchCaptureDeviceResult succeeded{"cam1", "Cam 1", "loc1", "image", {output(3)}, {}, {output(3)}, std::nullopt};
  BatchCaptureDeviceResult failed{"cam2", "cam2", "", "image",
                                  {},     {},     {}, std::string("batch workflow did not produce a device result")};

  WorkspaceMqttRuntime runtime;
  runtime.projector_ids = {-1};
  runtime.last_pattern_example_ok_index = 4;
  runtime.controlled_photo_device_ids = {"a"};

  // This value doesn't fit in 32 bits, so the row also shows that the time is kept and written in
  // full, as an integer without exponent or fraction.
  runtime.capture_progress_current_unit_started_at_ms = 1704418215042;
  // Each change includes the key, since `null` and `[]` occur several times in the default text.
  // `"lastPatternExampleOkIndex":null` becomes 4 while `lastShowPatternByIndexOkIndex` stays null.
  // The unchanged remainder shows that setting these four fields affects no others.
  const std::string runtime_expected =
      replaced(kDefaultRuntime, {{R"("projectorIds":[])", R"("projectorIds":[-1])"},
                                 {R"("lastPatternExampleOkIndex":null)", R"("lastPatternExampleOkIndex":4)"},
                                 {R"("controlledPhotoDeviceIds":[])", R"("controlledPhotoDeviceIds":["a"])"},
                                 {R"("captureProgressCurrentUnitStartedAtMs":null)",
                                  R"("captureProgressCurrentUnitStartedAtMs":1704418215042)"}});

  // The sizes agree with each other: a step of 2 is width 2 times 1 channel, and the data holds
  // step times height, 2 bytes. The values 0 and 255 are the ends of the byte range.
  CapturedFrame frame{2, 1, 1, 2, 5, {0, 255}};

  // These texts are what the page parses, so key spelling and order count as much as the values.
  // Most records use camelCase keys, but the diagnostics report and the frame use snake_case, as
  // in `last_error` and `timestamp_us`. Floats keep a fraction, so 20 is written as `20.0`, and a
  // NaN `fps` becomes null because JSON has no such number. An error that itself contains JSON is
  // written as a string with its quotes escaped, not as a nested object.
  const WriteRow rows[] = {
      {"batch result: succeeded without error key, failed with it last, the outcome after the devices",
       to_json(BatchCaptureWorkflowResult{"b1", "image", {succeeded, failed}, "partial"}),
       R"({"batchId":"b1","mode":"image","devices":[)"
       R"({"deviceId":"cam1","deviceName":"Cam 1","locationId":"loc1","mode":"image",)"
       R"("videos":[{"projectorId":3,"filePath":"/d/p3.mp4","remoteFileName":"u/p/r3.mp4","thumbPath":"/d/t.jpg","remoteThumbFileName":"u/p/t.jpg"}],)"
       R"("images":[],"zips":[{"projectorId":3,"filePath":"/d/p3.mp4","remoteFileName":"u/p/r3.mp4","thumbPath":"/d/t.jpg","remoteThumbFileName":"u/p/t.jpg"}]},)"
       R"({"deviceId":"cam2","deviceName":"cam2","locationId":"","mode":"image","videos":[],"images":[],"zips":[],)"
       R"("error":"batch workflow did not produce a device result"}],"outcome":"partial"})"},
      {"single result lists in order", to_json(CaptureWorkflowResult{"b", "l", "video", {}, {{1, 2, "f", "r"}}, {}}),
       R"({"batchId":"b","locationId":"l","mode":"video","videos":[],"images":[{"projectorId":1,"index":2,"filePath":"f","remoteFileName":"r"}],"zips":[]})"},
      {"sampling runtime, entry without settings",
       to_json(SamplingDevicesRuntime{
           "pid",
           "0.1.17",
           "idle",
           {{"a", "a", true, false, std::nullopt, "idle", "0.1.17", ""},
            {"b", "B", false, true, CameraSettings{8.334, std::nullopt}, "pc_photo", "0.1.17", "x"}}}),
       R"({"platformId":"pid","appVersion":"0.1.17","captureMode":"idle","devices":[)"
       R"({"deviceId":"a","deviceName":"a","ready":true,"initReady":false,"cameraSettings":null,"captureMode":"idle","appVersion":"0.1.17","lastError":""},)"
       R"({"deviceId":"b","deviceName":"B","ready":false,"initReady":true,"cameraSettings":{"exposureMs":8.334,"fps":null},"captureMode":"pc_photo","appVersion":"0.1.17","lastError":"x"}]})"},
      {"empty registry", to_json(SamplingDevicesRuntime{}),
       R"({"platformId":"","appVersion":"","captureMode":"","devices":[]})"},
      {"preparation settings", to_json(CapturePreparationSettings{300}), R"({"imagePatternSettleMs":300})"},
      {"default runtime record", to_json(WorkspaceMqttRuntime{}), kDefaultRuntime},
      {"runtime record with values", to_json(runtime), runtime_expected},
      {"session info", to_json(WorkspaceMqttSessionInfo{"b", "s", "p", "c", "u", "d", "pid"}),
       R"({"brokerUri":"b","subscribeTopic":"s","publishTopic":"p","clientId":"c","mqttUsername":"u","deviceId":"d","platformId":"pid"})"},
      {"identity", to_json(WorkspaceMqttIdentity{"c", "d", "p"}),
       R"({"clientId":"c","deviceId":"d","platformId":"p"})"},
      {"upload result with one failure",
       to_json(UploadCaptureResult{
           {}, {{-1, "a.mp4", "r/a.mp4", 2003, "vrexerr:{\"code\":\"upload.put_failed\",\"params\":{}}"}}}),
       R"({"uploadedFiles":[],"failedFiles":[{"projectorId":-1,"localFilePath":"a.mp4","remoteFileName":"r/a.mp4","errorCode":2003,)"
       R"("error":"vrexerr:{\"code\":\"upload.put_failed\",\"params\":{}}"}]})"},
      {"upload result uploaded", to_json(UploadCaptureResult{{{1, "a", "r", "https://s/put?sig=1"}}, {}}),
       R"({"uploadedFiles":[{"projectorId":1,"localFilePath":"a","remoteFileName":"r","uploadUrl":"https://s/put?sig=1"}],"failedFiles":[]})"},
      {"upload progress", to_json(UploadProgress{}),
       R"({"active":false,"completed":false,"totalFiles":0,"uploadedFiles":0,"currentFile":"","lastErrorCode":0,"lastError":""})"},
      {"diagnostics empty",
       to_json(DiagnosticsReport{"/opt/zc/ZanthoreCamera", "/opt/zc", {"/opt/zc"}, {}, {}, {}, ""}),
       R"({"current_exe":"/opt/zc/ZanthoreCamera","current_dir":"/opt/zc","resource_dirs":["/opt/zc"],"plugin_dirs":[],)"
       R"("plugin_files":[],"devices":[],"last_error":""})"},
      {"diagnostics with file and device",
       to_json(DiagnosticsReport{
           "e", "d", {}, {"p"}, {{"p/x.so", true}}, {{"1", "Cam", "M", "Kelo", "usb", "/dev/x", false}}, "e"}),
       R"({"current_exe":"e","current_dir":"d","resource_dirs":[],"plugin_dirs":["p"],"plugin_files":[{"path":"p/x.so","exists":true}],)"
       R"("devices":[{"device_id":"1","device_name":"Cam","manufacturer":"M","plugin_id":"Kelo","bus_type":"usb","device_path":"/dev/x","is_virtual":false}],)"
       R"("last_error":"e"})"},
      {"preview info", to_json(PreviewStreamInfo{"http://127.0.0.1:45123/preview.mjpeg", 45123, 15, 80}),
       R"({"url":"http://127.0.0.1:45123/preview.mjpeg","port":45123,"fps":15,"jpegQuality":80})"},
      {"auto exposure floats", to_json(AutoExposureResult{{{"a", "A", 8.334, NAN}, {"b", "B", 20, 16}}}),
       R"({"cameras":[{"deviceId":"a","deviceName":"A","estimatedExposureMs":8.334,"fps":null},)"
       R"({"deviceId":"b","deviceName":"B","estimatedExposureMs":20.0,"fps":16.0}]})"},
      {"no controlled photo results", to_json(std::vector<ControlledPhotoResult>{}), "[]"},
      {"controlled photo results", to_json(std::vector<ControlledPhotoResult>{{"a", "A", "l", {output(1)}}}),
       R"([{"deviceId":"a","deviceName":"A","locationId":"l","files":[{"projectorId":1,"filePath":"/d/p1.mp4",)"
       R"("remoteFileName":"u/p/r1.mp4","thumbPath":"/d/t.jpg","remoteThumbFileName":"u/p/t.jpg"}]}])"},
      {"empty device list", to_json(std::vector<CameraDevice>{}), "[]"},
      {"slot without lease", to_json(CameraSlotStatus{"cam", false, "closed", false, "", ""}),
       R"({"deviceId":"cam","connected":false,"lifecycle":"closed","busy":false,"busyOwner":"","lastError":""})"},
      {"slot leased by preview", to_json(CameraSlotStatus{"cam", true, "preview", true, "preview", ""}),
       R"({"deviceId":"cam","connected":true,"lifecycle":"preview","busy":true,"busyOwner":"preview","lastError":""})"},
      {"resolution", CameraResolution::to_json(1920, -1), R"({"width":1920,"height":-1})"},
      {"2x1 frame", to_json(frame), R"({"width":2,"height":1,"channels":1,"step":2,"timestamp_us":5,"data":[0,255]})"},
      {"empty frame", to_json(CapturedFrame{}),
       R"({"width":0,"height":0,"channels":0,"step":0,"timestamp_us":0,"data":[]})"},
  };
  // All records were written while the array was built; only the comparison happens here, and it
  // goes on after a mismatch.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

// Compares the written bytes of a large frame with a list built independently, one number at a
// time. The 70000 bytes become a much longer text, as each takes one to three digits plus a
// separator. A byte lost, repeated or wrongly separated anywhere in it would show.
TEST(RecordsGolden, FrameDataCoversEveryByteValueAcrossStagingBlocks) {
  CapturedFrame frame;
  frame.data.resize(70000);
  std::string expected = "[";
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    // Since 7 and 256 have no common factor, any 256 consecutive indexes give each byte value
    // once. The sequence runs 0, 7, 14 up to 252 at index 36, then wraps to 3 at index 37, so
    // numbers of different lengths are mixed throughout.
    frame.data[i] = static_cast<std::uint8_t>(i * 7 % 256);
    if (i) expected += ',';
    expected += std::to_string(frame.data[i]);
  }
  expected += ']';
  const std::string json = to_json(frame);
  // The key with its quotes and colon is 7 characters long, so the comparison starts at the
  // opening bracket. It runs to the end of the text, and the added `}` means that `data` must be
  // the last member.
  EXPECT_EQ(json.substr(json.find("\"data\":") + 7), expected + "}");
  // The text reads back as the same bytes.
  EXPECT_EQ(Json::parse(json)["data"].get<std::vector<std::uint8_t>>(), std::vector<std::uint8_t>(frame.data.begin(), frame.data.end()));
}

// Covers the two ways text leaves a decoded request: the error when decoding fails and the JSON
// when it succeeds. Neither may contain the password, yet the decoded request must still hold it
// for use in the connection.
TEST(RecordsGolden, MqttPasswordNeverLeavesTheRequest) {
  const auto payload = IpcPayload::from_json(Json::parse(
      R"({"request":{"businessUsername":"biz","projectId":"p","brokerUri":"b","mqttUsername":"mu","mqttPassword":"hunter2-secret",
          "clientId":"c","deviceId":5}})"));
  // The payload nests the record under `request`, the argument name passed here, and the error is
  // prefixed with that name and the command. Comparing the whole message, not just searching it,
  // rules out any extra text from the other members.
  auto failed = from_command_arg<EnterWorkspaceMqttRequest>("enter_workspace_mqtt", "request", payload);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "invalid args `request` for command `enter_workspace_mqtt`: invalid type: integer `5`, expected a string");

  // The same members without the outer `request` key, as this call takes the record's object
  // directly. The device id is now text, so decoding succeeds.
  auto request = from_json_object<EnterWorkspaceMqttRequest>(Json::parse(
      R"({"businessUsername":"biz","projectId":"p","brokerUri":"b","mqttUsername":"mu","mqttPassword":"hunter2-secret","clientId":"c","deviceId":"d"})"));
  // Stops the test on failure, because the lines below read through `request`, which holds a
  // record only on success.
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->mqtt_password.value, "hunter2-secret");
  // Looks for just the first part of the password, so a shortened or partly masked copy in the
  // output would fail too.
  EXPECT_EQ(to_json(*request).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace zanthore
