// The camera commands through the dispatcher, as the page calls them, over the stand-in bridge:
// arguments read before any camera work, the answer forms, the defaults of the file commands, the
// device list closing vanished cameras, a leased camera, and a step that throws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "app/app_state.h"
#include "camera/camera_commands.h"
#include "camera/frame_images.h"
#include "camera/tests/camera_files_support.h"
#include "camera/tests/camera_test_support.h"
#include "common/error_code.h"
#include "common/json_writer.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using camera_files_test::envelope_of;
using camera_files_test::read_bytes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Commands run through a TestApp built over the same AppState that the fixture keeps, so a test
// can act on the camera manager directly, to take a lease or read a status, while the commands
// work on that same manager. The fake bridge below the manager scripts outcomes and records the
// calls that arrive, which lets a test show that a refusal came before any camera work.
class CameraCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the commands are added, because the next line hands over the manager that state
    // holds at that moment.
    state->camera_manager = CameraManager::create(bridge.library());
    add_camera_commands(table, state->camera_manager);
    vrex::framework::Builder builder;
    builder.manage(state).invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }

  void TearDown() override {
    // The app goes first, so no command can come in through it while the pipeline shuts down. The
    // fixture's own pointer keeps state alive for the next line.
    app.reset();
    state->capture_pipeline->shutdown();
  }

  // An unanswered command is recorded as a failure but does not stop the test; the response is
  // returned either way.
  vrex::framework::InvokeResponse call(const std::string& command, const std::string& args = "{}") {
    const auto outcome = app->invoke(command, args);
    EXPECT_TRUE(outcome.answered) << command;
    return outcome.response;
  }

  // Returns the raw JSON text, so a command without a result gives "null" and a path comes back
  // quoted. A failure here lets the test go on; callers that build on the step wrap the call in
  // ASSERT_EQ.
  std::string ok(const std::string& command, const std::string& args = "{}") {
    const auto response = call(command, args);
    EXPECT_TRUE(response.ok) << command << " " << args << ": " << response.body;
    return response.body;
  }

  // The body takes one of two forms: plain text, as for arguments that do not decode, or an
  // AppError envelope, whose code envelope_of takes out.
  std::string error(const std::string& command, const std::string& args = "{}") {
    const auto response = call(command, args);
    EXPECT_FALSE(response.ok) << command << " " << args << ": " << response.body;
    return response.body;
  }

  // Compares by prefix because calls are recorded with their arguments, as in
  // "vrex_set_resolution(1,1920,1080)".
  bool captured() {
    const auto calls = bridge.camera_calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("vrex_capture_frame"); });
  }

  // Declared before state, so it is destroyed after the fixture's reference to the manager that
  // was created over its library.
  FakeBridge bridge;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
  TempDir dir;
};

// The JSON text of a path, as the file commands answer it.
std::string json_path(const fs::path& path) { return json_string(path.string()); }

// The DC step of the first quantisation table: 255 at quality 1, 5 at 85, 1 at 100 (libjpeg's
// scaling of the standard luminance table, whose DC entry is 16).
int dc_quantizer(const fs::path& jpeg) {
  const auto bytes = read_bytes(jpeg);
  // Written as i + 5 < size so that bytes[i + 5] stays in range and a file of fewer than six bytes
  // skips the loop; size() - 5 would wrap around there.
  for (std::size_t i = 0; i + 5 < bytes.size(); ++i) {
    // FF DB opens a quantisation table segment. Two length bytes and one byte for precision and
    // table number follow, so the first table value, the DC step, lies five bytes after the FF.
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB) return bytes[i + 5];
  }
  // No expected step is negative, so a file without a table fails the comparison instead of
  // passing by chance.
  return -1;
}

TEST_F(CameraCommandsTest, ArgumentsThatDoNotDecodeAnswerTheArgumentErrorAndTouchNoCamera) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // Decoding does not convert: 5 is no string, 1 is no boolean, and 1920.0 is no i32 although it
  // is whole. For a value inside the request object the error names the argument `request`, not
  // the member. 256 fails here as out of range for u8, while 255 decodes and is clamped later, as
  // the thumbnail quality test shows.
  const Case cases[] = {
      {"connect_camera", "{}",
       "invalid args `deviceId` for command `connect_camera`: command connect_camera missing required key deviceId"},
      {"connect_camera", R"({"deviceId":5})",
       "invalid args `deviceId` for command `connect_camera`: invalid type: integer `5`, expected a string"},
      {"set_resolution", R"({"deviceId":"cam","width":1920.0,"height":1080})",
       "invalid args `width` for command `set_resolution`: invalid type: floating point `1920.0`, expected i32"},
      {"set_resolution", R"({"deviceId":"cam","width":1920})",
       "invalid args `height` for command `set_resolution`: command set_resolution missing required key height"},
      {"enable_auto_gain", R"({"deviceId":"cam","enable":1})",
       "invalid args `enable` for command `enable_auto_gain`: invalid type: integer `1`, expected a boolean"},
      {"save_thumbnail", R"({"request":{"deviceId":"cam","filePath":"/tmp/x.jpg","quality":256}})",
       "invalid args `request` for command `save_thumbnail`: invalid value: integer `256`, expected u8"},
      {"get_camera_status", R"({"deviceId":null})",
       "invalid args `deviceId` for command `get_camera_status`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.expected) << c.command << " " << c.args;
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  // The counterpart to the empty call list: with arguments that decode, the same command does
  // reach the bridge, so the list was empty because of the refusals. No connect_camera is needed
  // first.
  EXPECT_THAT(ok("set_resolution", R"({"deviceId":"cam","width":1920,"height":1080})"), "null");
  EXPECT_THAT(bridge.camera_calls(), Contains("vrex_set_resolution(1,1920,1080)"));
}

TEST_F(CameraCommandsTest, AnswerFormsFollowTheOperationsResults) {
  EXPECT_EQ(ok("connect_camera", R"({"deviceId":"cam"})"), "null");
  // The frame rate follows the exposure: 1000 / 20 ms gives 50 fps. Whole numbers keep their ".0"
  // in the answer.
  EXPECT_EQ(ok("set_exposure", R"({"deviceId":"cam","exposureMs":20})"), R"({"exposureMs":20.0,"fps":50.0})");
  // What the camera reads back is answered, not what was asked for (the first read is the
  // exposure before, kept to be put back on a refusal).
  bridge.script("vrex_get_exposure", FakeOutcome::value_of(20));
  // Scripted outcomes are used up one per call, in order. set_exposure has to consume all three
  // reads; one left over would turn up in the later get_exposure, which expects 20.0.
  bridge.script("vrex_get_exposure", FakeOutcome::value_of(25));
  bridge.script("vrex_get_exposure", FakeOutcome::value_of(25));
  // The rate is worked out from the exposure read back, 1000 / 25 = 40, and not from the 20 ms
  // asked for.
  EXPECT_EQ(ok("set_exposure", R"({"deviceId":"cam","exposureMs":20})"), R"({"exposureMs":25.0,"fps":40.0})");
  // JSON has no form for NaN or infinity, so both are answered as null and still count as success.
  bridge.script("vrex_get_fps", FakeOutcome::value_of(std::nan("")));
  EXPECT_EQ(ok("get_fps", R"({"deviceId":"cam"})"), "null");
  bridge.script("vrex_get_fps", FakeOutcome::value_of(INFINITY));
  EXPECT_EQ(ok("get_fps", R"({"deviceId":"cam"})"), "null");
  // With the scripted rates used up, the bridge gives its own value again: the 40 fps left by the
  // last set_exposure.
  EXPECT_EQ(ok("get_fps", R"({"deviceId":"cam"})"), "40.0");
  EXPECT_EQ(ok("set_gain", R"({"deviceId":"cam","gain":2.5})"), "null");
  EXPECT_EQ(ok("get_gain", R"({"deviceId":"cam"})"), "2.5");
  // 20.0 is the value last set on the bridge; the scripted 25s stood in for single reads and did
  // not change it.
  EXPECT_EQ(ok("get_exposure", R"({"deviceId":"cam"})"), "20.0");
  EXPECT_EQ(ok("set_resolution", R"({"deviceId":"cam","width":640,"height":480})"), "null");
  EXPECT_EQ(ok("get_resolution", R"({"deviceId":"cam"})"), R"({"width":640,"height":480})");
  EXPECT_EQ(ok("enable_auto_gain", R"({"deviceId":"cam","enable":true})"), "null");
  // Width 2, height 1, one channel, but a row step of 3: the row has one byte of padding. The
  // answer carries the whole buffer, so data has three entries for two pixels, and a reader must
  // go by step.
  bridge.push_frame(FrameInfo{2, 1, 1, 3, 77, 3}, 9);
  EXPECT_EQ(ok("capture_frame", R"({"deviceId":"cam"})"),
            R"({"width":2,"height":1,"channels":1,"step":3,"timestamp_us":77,"data":[9,9,9]})");
  const std::string video = (dir.path() / "videos/clip.mp4").string();
  EXPECT_EQ(ok("start_recording", R"({"deviceId":"cam","request":{"filePath":)" + json_string(video) +
                                      R"(,"useHardwareEncoding":false,"bitrateKbps":0,"fps":24,"width":640,"height":480,"channels":1}})"),
            "null");
  // Checks just the start of the answer; the remaining members are left open.
  EXPECT_THAT(ok("get_recording_info", R"({"deviceId":"cam"})"), HasSubstr(R"({"status":0,"file_path":"")"));
  EXPECT_EQ(ok("stop_recording", R"({"deviceId":"cam"})"), "null");
  // After the recording stops the camera is idle and has no busy owner, so a finished recording
  // leaves no lease behind.
  EXPECT_EQ(ok("get_camera_status", R"({"deviceId":"cam"})"),
            R"({"deviceId":"cam","connected":true,"lifecycle":"connected_idle","busy":false,"busyOwner":"","lastError":""})");
  EXPECT_EQ(ok("disconnect_camera", R"({"deviceId":"cam"})"), "null");
  // Blanks decode as a valid string, so this refusal comes from the camera code as an envelope and
  // not as the plain argument text.
  EXPECT_EQ(envelope_of(error("connect_camera", R"({"deviceId":"  "})")).first, "camera.device_id_missing");
}

TEST_F(CameraCommandsTest, ThumbnailQualityDefaultsAndClamps) {
  struct Case {
    const char* quality;  // the request's member, or empty for none
    int dc;               // the DC step of the written quality
  };
  // No quality means 85: the scale is 200 - 2 * 85 = 30, and (16 * 30 + 50) / 100 gives 5. Quality
  // 0 is raised to 1, where the step is capped at 255. 101 and 255 are lowered to 100, where the
  // step would be 0 and is held at 1.
  const Case cases[] = {{"", 5}, {R"(,"quality":0)", 255}, {R"(,"quality":100)", 1}, {R"(,"quality":101)", 1},
                        {R"(,"quality":255)", 1}};
  int n = 0;
  for (const auto& c : cases) {
    // A new name per case, so a step cannot be read from the file of the case before.
    const fs::path file = dir.path() / ("thumb" + std::to_string(n++) + ".jpg");
    EXPECT_EQ(ok("save_thumbnail", R"({"request":{"deviceId":"cam","filePath":)" + json_path(file) + c.quality + "}}"),
              json_path(file));
    EXPECT_EQ(dc_quantizer(file), c.dc) << c.quality;
  }
}

TEST_F(CameraCommandsTest, BlankOutputPathsAreRefusedBeforeAnyCapture) {
  const auto empty = AppError("app.output_path_empty").to_envelope();
  // In the raw string \t stays a JSON escape, so the decoded path holds a real tab between two
  // spaces. Tabs count as blank like spaces.
  EXPECT_EQ(error("save_thumbnail", R"({"request":{"deviceId":"cam","filePath":" \t "}})"), empty);
  // The request may also come as an array, its members taken by position: device id, then file
  // path. The blank check applies to that form too.
  EXPECT_EQ(error("save_frame_image", R"({"request":["cam","   "]})"), empty);
  EXPECT_EQ(error("create_image_zip", R"({"request":{"zipFilePath":"","files":["a.png"]}})"), empty);
  // Here the blank path is the source and the output is fine; the source gets the same error code.
  EXPECT_EQ(error("create_image_thumbnail", R"({"request":{"sourceFilePath":" ","thumbFilePath":"t.jpg"}})"), empty);
  // Checked after the four refusals together: the path is looked at before a frame is taken, so a
  // bad request costs no camera time.
  EXPECT_FALSE(captured());
}

TEST_F(CameraCommandsTest, SaveFrameImageWritesTheLumaPngAndAnswersItsPath) {
  // Four pixels of three channels take 12 bytes, the step is 16, and two rows make 32 bytes. Since
  // the channels are all 200, the luma is 200 as well, whatever the channel order.
  bridge.push_frame(FrameInfo{4, 2, 3, 16, 5, 32}, 200);
  // The folders images/p1 do not exist yet; the command has to make them before it writes.
  const fs::path png = dir.path() / "images/p1/001.png";
  EXPECT_EQ(ok("save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + json_path(png) + "}}"),
            json_path(png));
  auto image = camera_commands::decode_image_file(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->channels, 1u);
  EXPECT_THAT(image->pixels, ::testing::Each(200));

  // A frame the image check refuses stops at the first step: nothing is written.
  bridge.push_frame(FrameInfo{4, 2, 2, 8, 5, 16}, 1);
  // Two channels are neither grey nor colour, so the frame is refused after its capture but before
  // the file is written.
  const fs::path refused = dir.path() / "images/p1/002.png";
  EXPECT_EQ(envelope_of(error("save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + json_path(refused) +
                                                      "}}"))
                .first,
            "camera.unsupported_frame_channels");
  EXPECT_FALSE(fs::exists(refused));

  const fs::path zip = dir.path() / "out.zip";
  EXPECT_EQ(ok("create_image_zip", R"({"request":{"zipFilePath":)" + json_path(zip) + R"(,"files":[)" +
                                       json_path(png) + "]}}"),
            json_path(zip));
  // The output path is valid and already holds the archive just written, so the refusal can come
  // from nothing but the empty file list.
  EXPECT_EQ(envelope_of(error("create_image_zip", R"({"request":{"zipFilePath":)" + json_path(zip) + R"(,"files":[]}})"))
                .first,
            "camera.zip_input_empty");
}

TEST_F(CameraCommandsTest, CreateImageThumbnailSizes) {
  // A 40 x 30 source, smaller than the default size and of another shape than 3 x 1, so the cases
  // show both scaling up and stretching.
  bridge.push_frame(FrameInfo{40, 30, 1, 40, 5, 1200}, 90);
  const fs::path source = dir.path() / "source.png";
  ASSERT_EQ(ok("save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + json_path(source) + "}}"),
            json_path(source));
  struct Case {
    const char* size;
    std::uint32_t width;
    std::uint32_t height;
  };
  // Width and height are handled separately: a missing one becomes 640 or 480, and 0 is raised to
  // 1. With "width":0 alone the result is 1 x 480, so the aspect ratio is not kept.
  const Case cases[] = {{"", 640, 480}, {R"(,"width":0)", 1, 480}, {R"(,"width":3,"height":0)", 3, 1}};
  for (const auto& c : cases) {
    // The cases share one path, so from the second on the command must replace an existing
    // thumbnail; a stale file would show the wrong size.
    const fs::path thumb = dir.path() / "thumbs/t.jpg";
    EXPECT_EQ(ok("create_image_thumbnail", R"({"request":{"sourceFilePath":)" + json_path(source) +
                                               R"(,"thumbFilePath":)" + json_path(thumb) + c.size + "}}"),
              json_path(thumb));
    auto image = camera_commands::decode_image_file(thumb);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width) << c.size;
    EXPECT_EQ(image->height, c.height) << c.size;
  }
  // A missing source: its folder is made, as for any output path, and reading it fails in the step.
  const fs::path absent = dir.path() / "no/such/source.png";
  EXPECT_FALSE(error("create_image_thumbnail", R"({"request":{"sourceFilePath":)" + json_path(absent) +
                                                   R"(,"thumbFilePath":)" + json_path(dir.path() / "t2.jpg") + "}}")
                   .empty());
  EXPECT_TRUE(fs::is_directory(absent.parent_path()));
}

// A FIFO, a folder or a device where a file command reads or writes a file is refused at once with
// a clear text: a FIFO used to hold the command (and its camera) for good, a device to swallow or
// feed bytes without end. Nothing is emptied or replaced.
TEST_F(CameraCommandsTest, FilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const fs::path fifo = dir.path() / "pipe";
  // Nothing has the other end open, so a plain blocking open of this FIFO would wait without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path png = dir.path() / "frame.png";
  // A real image made beforehand, so that in the output cases the source is good and the refusal
  // can come from the target alone.
  ASSERT_EQ(ok("save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + json_path(png) + "}}"),
            json_path(png));
  const fs::path regular_out = dir.path() / "out.bin";

  // The refusal is looked for as a part of the error text, so the wording around it may differ
  // between commands.
  struct Target {
    fs::path path;
    std::string refusal;
  };
  const auto not_regular = [](const fs::path& path) { return "not a regular file: " + path.string(); };
  // A folder gives the system's own wording, without the path; a FIFO or device gives the text
  // that names the path.
  const std::vector<Target> outputs{{fifo, not_regular(fifo)}, {folder, "Is a directory"}, {"/dev/null", not_regular("/dev/null")}};
  const std::vector<Target> inputs{{fifo, not_regular(fifo)}, {folder, "Is a directory"}, {"/dev/zero", not_regular("/dev/zero")}};

  struct Call {
    std::string command;
    std::string args;
    std::string refusal;
  };
  std::vector<Call> calls;
  // Five commands write a file, each tried against the three targets, and two commands read one,
  // each tried against the three sources: 15 + 6 = 21 calls.
  for (const auto& out : outputs) {
    const std::string path = json_path(out.path);
    calls.push_back({"save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + path + "}}", out.refusal});
    calls.push_back({"save_thumbnail", R"({"request":{"deviceId":"cam","filePath":)" + path + "}}", out.refusal});
    calls.push_back({"create_image_thumbnail",
                     R"({"request":{"sourceFilePath":)" + json_path(png) + R"(,"thumbFilePath":)" + path + "}}",
                     out.refusal});
    calls.push_back({"create_image_zip", R"({"request":{"zipFilePath":)" + path + R"(,"files":[)" + json_path(png) + "]}}",
                     out.refusal});
    calls.push_back({"start_recording",
                     R"({"deviceId":"cam","request":{"filePath":)" + path +
                         R"(,"useHardwareEncoding":false,"bitrateKbps":0,"fps":24,"width":640,"height":480,"channels":1}})",
                     out.refusal});
  }
  // Here the output is a path where a regular file may be made, so the source is what gets
  // refused.
  for (const auto& in : inputs) {
    const std::string path = json_path(in.path);
    calls.push_back({"create_image_thumbnail",
                     R"({"request":{"sourceFilePath":)" + path + R"(,"thumbFilePath":)" + json_path(regular_out) + "}}",
                     in.refusal});
    calls.push_back({"create_image_zip",
                     R"({"request":{"zipFilePath":)" + json_path(regular_out) + R"(,"files":[)" + path + "]}}",
                     in.refusal});
  }
  for (const auto& call : calls) {
    SCOPED_TRACE(call.command + " " + call.args);
    const auto start = std::chrono::steady_clock::now();
    const auto refused = error(call.command, call.args);
    // roomFor widens the five seconds where the test run needs more time, so a slow machine is not
    // taken for a blocked command.
    EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(5)));
    EXPECT_THAT(refused, HasSubstr(call.refusal));
  }
  // Writing a new file and renaming it over the target would turn the FIFO into a regular file;
  // the type shows that this did not happen. The empty folder shows that no partial output was
  // left inside it.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_empty(folder));
  const auto started = bridge.camera_calls();
  EXPECT_THAT(started, Not(Contains(::testing::StartsWith("vrex_start_recording")))) << "no recording started";
}

TEST_F(CameraCommandsTest, ListDevicesDropsVirtualOnesAndClosesVanishedCameras) {
  ASSERT_EQ(ok("connect_camera", R"({"deviceId":"gone"})"), "null");
  ASSERT_EQ(ok("connect_camera", R"({"deviceId":"kept"})"), "null");
  // The listing fails first, while both cameras are open. It must not be taken for an empty list,
  // which would close them both.
  bridge.set("DEVICES_RC", "-5");
  bridge.set("DEVICES_ERROR", "enumeration failed");
  EXPECT_EQ(envelope_of(error("list_devices")).first, "bridge.call_failed_with_message");
  EXPECT_TRUE(state->camera_manager->camera_status("gone")->connected) << "a failed listing closes nothing";

  bridge.set("DEVICES_RC", "0");
  // "gone" is missing from this list, which is what marks it as vanished. "v" is present but
  // virtual, so it is dropped from the answer.
  bridge.set("DEVICES_JSON",
             R"([{"device_id":"kept","device_name":"K","manufacturer":"M","plugin_id":"KeloCamera","bus_type":"usb","device_path":"p","is_virtual":false},)"
             R"({"device_id":"v","device_name":"V","manufacturer":"M","plugin_id":"Dunmore","bus_type":"sw","device_path":"","is_virtual":true}])");
  EXPECT_EQ(ok("list_devices"),
            R"([{"device_id":"kept","device_name":"K","manufacturer":"M","plugin_id":"KeloCamera","bus_type":"usb","device_path":"p","is_virtual":false}])");
  // The slot outlives its camera, so the status still answers and tells why it closed. lastError
  // holds an envelope, itself JSON, as a string, hence the second round of escaping through
  // json_string.
  EXPECT_EQ(ok("get_camera_status", R"({"deviceId":"gone"})"),
            R"({"deviceId":"gone","connected":false,"lifecycle":"unavailable","busy":false,"busyOwner":"","lastError":)" +
                json_string(AppError("camera.device_unavailable").to_envelope()) + "}");
  EXPECT_TRUE(state->camera_manager->camera_status("kept")->connected);
}

TEST_F(CameraCommandsTest, ALeasedCameraIsBusyForEveryCameraCommand) {
  // Taking a lease does not open the camera: "cam" was not connected before, so its status says
  // connected false and busy true at once. The variable has to live to the end of the test, as
  // letting the lease go would free the camera.
  auto lease = state->camera_manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
  const std::string file = json_path(dir.path() / "f.png");
  const std::string video = json_path(dir.path() / "v.mp4");
  // The arguments are complete and well formed, so each command gets past decoding and the path
  // checks and is stopped by the lease itself.
  const std::pair<const char*, std::string> calls[] = {
      {"connect_camera", R"({"deviceId":"cam"})"},
      {"disconnect_camera", R"({"deviceId":"cam"})"},
      {"get_resolution", R"({"deviceId":"cam"})"},
      {"set_resolution", R"({"deviceId":"cam","width":640,"height":480})"},
      {"get_fps", R"({"deviceId":"cam"})"},
      {"set_fps", R"({"deviceId":"cam","fps":10})"},
      {"get_exposure", R"({"deviceId":"cam"})"},
      {"set_exposure", R"({"deviceId":"cam","exposureMs":10})"},
      {"get_gain", R"({"deviceId":"cam"})"},
      {"set_gain", R"({"deviceId":"cam","gain":1})"},
      {"enable_auto_gain", R"({"deviceId":"cam","enable":false})"},
      {"capture_frame", R"({"deviceId":"cam"})"},
      {"start_recording", R"({"deviceId":"cam","request":{"filePath":)" + video +
                              R"(,"useHardwareEncoding":false,"bitrateKbps":0,"fps":24,"width":64,"height":48,"channels":1}})"},
      {"stop_recording", R"({"deviceId":"cam"})"},
      {"get_recording_info", R"({"deviceId":"cam"})"},
      {"save_frame_image", R"({"request":{"deviceId":"cam","filePath":)" + file + "}}"},
      {"save_thumbnail", R"({"request":{"deviceId":"cam","filePath":)" + file + "}}"},
  };
  const auto busy = AppError("camera.busy").with_param("device_id", "cam").with_param("owner", "manual_capture");
  for (const auto& [command, args] : calls) EXPECT_EQ(error(command, args), busy.to_envelope()) << command;
  // The status is the one camera command here that answers during a lease, so the page can show
  // who holds the camera. The lifecycle takes the owner's name.
  EXPECT_EQ(ok("get_camera_status", R"({"deviceId":"cam"})"),
            R"({"deviceId":"cam","connected":false,"lifecycle":"manual_capture","busy":true,"busyOwner":"manual_capture","lastError":""})");
  // Not even connect_camera reached the bridge: the lease is checked before a camera is opened.
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
}

TEST_F(CameraCommandsTest, AStepThatThrowsAnswersTheRunTimesTextAndLeavesTheSlotPoisoned) {
  ASSERT_EQ(ok("connect_camera", R"({"deviceId":"cam"})"), "null");
  bridge.script("vrex_get_gain", FakeOutcome::throwing());
  const std::string panicked = error("get_gain", R"({"deviceId":"cam"})");
  // A pattern and not a fixed text, because the task number differs from run to run. The answer is
  // plain text and not an envelope, since the exception went past the command's own error
  // handling.
  EXPECT_TRUE(std::regex_match(panicked, std::regex(R"(task [0-9]+ panicked with message "vrex_get_gain threw")")))
      << panicked;
  const auto poisoned =
      AppError("internal.state_poisoned").with_param("component", "camera_manager.camera_slot").to_envelope();
  // The scripted throw is used up, so the bridge would answer this time; the refusal comes from
  // the slot, which stays poisoned after one exception.
  EXPECT_EQ(error("get_gain", R"({"deviceId":"cam"})"), poisoned);
  // Unlike with a lease, the status fails too, because it has to read the fields behind the
  // poisoned lock.
  EXPECT_EQ(error("get_camera_status", R"({"deviceId":"cam"})"), poisoned);
  // The process and the other cameras go on.
  EXPECT_EQ(ok("connect_camera", R"({"deviceId":"other"})"), "null");
}

}  // namespace
}  // namespace zanthore
