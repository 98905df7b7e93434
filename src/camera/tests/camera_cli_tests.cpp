// The camera commands end to end: zanthore-cli, and the program headless, from a copy of the staged
// installation (real bridge, core and plug-ins) with the demo scenarios' simulated cameras, each
// command sent after the previous answer, as the page would call them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/StageCopy.h"
#include "zanthore_testing/demo_program_environment.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The staged program's files in a folder of the test's own.
fs::path install_copy(const fs::path& folder) { return stageCopy(VREX_STAGE_DIR, folder); }

// One call as a JSON line, its answer parsed; null when none came.
json call(LineSession& cli, int id, const std::string& command, const json& args) {
  const std::string answer = cli.exchange(json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  return answer.empty() ? json() : json::parse(answer, nullptr, false);
}

TEST(CameraCommandsCli, TheDemoCamerasAnswerThroughTheProgramsCommandTable) {
  TempDir dir;
  const fs::path install = fs::path(CAMERA_CLI_WORK_DIR) / std::to_string(getpid());
  fs::remove_all(install);
  LineSession cli(install_copy(install), dir.path() / "stderr.txt",
                  {{"VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO}, {"VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO}});

  const json devices = call(cli, 1, "list_devices", json::object());
  ASSERT_EQ(devices["ok"], true) << devices.dump();
  std::vector<std::string> ids;
  for (const auto& device : devices["result"]) ids.push_back(device["device_id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("usb_0", "kelo_KC2401001", "kelo_KC2402002"));

  const std::string camera = "kelo_KC2402002";
  const json exposure = call(cli, 2, "set_exposure", {{"deviceId", camera}, {"exposureMs", 20}});
  EXPECT_EQ(exposure.dump(), R"({"id":2,"ok":true,"result":{"exposureMs":20.0,"fps":50.0}})");
  EXPECT_EQ(call(cli, 3, "set_resolution", {{"deviceId", camera}, {"width", 640}, {"height", 480}})["result"], nullptr);

  const json frame = call(cli, 4, "capture_frame", {{"deviceId", camera}});
  ASSERT_EQ(frame["ok"], true) << frame.dump().substr(0, 300);
  EXPECT_EQ(frame["result"]["width"], 640);
  EXPECT_EQ(frame["result"]["height"], 480);
  EXPECT_EQ(frame["result"]["channels"], 3);
  EXPECT_EQ(frame["result"]["step"], 1920);
  EXPECT_EQ(frame["result"]["data"].size(), 921600u);

  const fs::path image = dir.path() / "images/p1/001.png";
  const json saved = call(cli, 5, "save_frame_image", {{"request", {{"deviceId", camera}, {"filePath", image.string()}}}});
  EXPECT_EQ(saved["result"], image.string()) << saved.dump();
  const fs::path zip = dir.path() / "out.zip";
  const json zipped =
      call(cli, 6, "create_image_zip", {{"request", {{"zipFilePath", zip.string()}, {"files", {image.string()}}}}});
  EXPECT_EQ(zipped["result"], zip.string()) << zipped.dump();
  EXPECT_EQ(call(cli, 7, "get_camera_status", {{"deviceId", camera}})["result"]["lifecycle"], "connected_idle");
  EXPECT_EQ(cli.finish(), 0);

  const auto listing = runChild("/usr/bin/unzip", {"-l", zip.string()}, dir.path());
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_THAT(listing.output, ::testing::HasSubstr("p1/001.png"));
  // The end of the input ran the program's clean-up.
  EXPECT_THAT(readFile(dir.path() / "stderr.txt"), ::testing::HasSubstr("Camera cleanup completed during window_close."));
  fs::remove_all(install);
}

// As the README shows it: started in the source folder with the scenarios named relative to it.
// The tool changes its working folder before the simulators read them, and still finds them.
TEST(CameraCommandsCli, ScenariosNamedRelativeToTheLaunchFolderGiveTheDemoCameras) {
  TempDir dir;
  const fs::path install = fs::path(CAMERA_CLI_WORK_DIR) / ("relative-" + std::to_string(getpid()));
  fs::remove_all(install);
  const fs::path tool = install_copy(install);
  std::ofstream(dir.path() / "input.jsonl") << R"({"id":1,"cmd":"list_devices"})" << "\n";
  const auto result = runChild("/bin/sh",
                               {"-c", "exec \"" + tool.string() + "\" < \"" + (dir.path() / "input.jsonl").string() +
                                          "\" 2>\"" + (dir.path() / "stderr.txt").string() + "\""},
                               VREX_SOURCE_DIR,
                               {{"VREX_MVS_SCENARIO", "camera_plugins/kelo/scenarios/demo.json"},
                                {"VREX_DSHOW_SCENARIO", "./camera_plugins/dunmore/scenarios/demo.json"}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const json answer = json::parse(result.output.substr(0, result.output.find('\n')), nullptr, false);
  ASSERT_EQ(answer["ok"], true) << result.output.substr(0, 300);
  std::vector<std::string> ids;
  for (const auto& device : answer["result"]) ids.push_back(device["device_id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("usb_0", "kelo_KC2401001", "kelo_KC2402002"))
      << readFile(dir.path() / "stderr.txt").substr(0, 2000);
  fs::remove_all(install);
}

// The staged program itself, headless, from a copy of the installation with the demo scenarios'
// cameras: each command one POST, as its page sends them.
class HeadlessCameras {
 public:
  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
  };

  explicit HeadlessCameras(const fs::path& install, const fs::path& folder)
      : program_(copy(install), folder / "stderr.txt", zanthore::testing_support::demo_program_environment(folder),
                 {"--headless", "--port", "0"}) {
    for (int line = 0; line < 20 && address_.empty(); ++line) {
      const std::string text = program_.next_line(std::chrono::seconds(60));
      if (text.empty()) break;
      if (text.starts_with("http://")) address_ = text;
    }
  }

  const std::string& address() const { return address_; }
  int stop() { return program_.stop(); }

  Answer post(const std::string& command, const json& args = json::object()) {
    const auto path_start = address_.find('/', std::string("http://").size());
    if (path_start == std::string::npos) return {};
    httplib::Client client(address_.substr(0, path_start));
    client.set_read_timeout(std::chrono::seconds(60));
    const auto answer = client.Post(address_.substr(path_start) + "__vrex/ipc/" + command, args.dump(), "application/json");
    if (!answer) return {};
    return {answer->status, answer->body};
  }

 private:
  static fs::path copy(const fs::path& install) {
    copyStaged(VREX_STAGE_DIR, install, {"ZanthoreCamera", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"});
    return install / "ZanthoreCamera";
  }

  LineSession program_;
  std::string address_;
};

// The demo's USB webcam once a frame has run its graph: each exposure it takes is set with the
// frame rate that follows from it (its exposure is a power of two of a second: 50 ms becomes
// 62.5 ms at 16 fps, 100 ms 125 ms at 8 fps), and a frame follows each. One whose frame rate it
// cannot run at (1/30 s becomes 1/32 s, which asks for 32 fps) is refused and leaves the camera as
// it was.
TEST(CameraCommandsHeadless, TheUsbWebcamTakesExposuresAfterAFrame) {
  TempDir dir;
  const fs::path install = fs::path(CAMERA_CLI_WORK_DIR) / ("headless-" + std::to_string(getpid()));
  fs::remove_all(install);
  HeadlessCameras program(install, dir.path());
  ASSERT_FALSE(program.address().empty()) << readFile(dir.path() / "stderr.txt").substr(0, 2000);
  const json camera{{"deviceId", "usb_0"}};
  const auto frame_follows = [&](const std::string& after) {
    const auto frame = program.post("capture_frame", camera);
    ASSERT_EQ(frame.status, 200) << after << ": " << frame.body.substr(0, 300);
    const json record = json::parse(frame.body, nullptr, false);
    EXPECT_EQ(std::make_pair(record["width"], record["height"]), std::make_pair(json(640), json(480))) << after;
  };
  ASSERT_EQ(program.post("list_devices").status, 200);
  ASSERT_EQ(program.post("connect_camera", camera).status, 200);
  frame_follows("the first frame");

  const struct {
    double asked;
    std::string answer;
  } exposures[] = {
      {50, R"({"exposureMs":62.5,"fps":16.0})"},
      {100, R"({"exposureMs":125.0,"fps":8.0})"},
      {500, R"({"exposureMs":500.0,"fps":2.0})"},
  };
  for (const auto& exposure : exposures) {
    const std::string asked = std::to_string(exposure.asked) + " ms";
    const auto set = program.post("set_exposure", {{"deviceId", "usb_0"}, {"exposureMs", exposure.asked}});
    EXPECT_EQ(set.status, 200) << asked << ": " << set.body;
    EXPECT_EQ(set.body, exposure.answer) << asked;
    frame_follows(asked);
  }

  const auto refused = program.post("set_exposure", {{"deviceId", "usb_0"}, {"exposureMs", 33.333}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("The camera refused the frame rate 32 fps"));
  EXPECT_EQ(program.post("get_exposure", camera).body, "500.0");
  EXPECT_EQ(program.post("get_fps", camera).body, "2.0");
  frame_follows("the refused exposure");
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(install);
}

}  // namespace

namespace {

// The preview through the program's command table: the URL zanthore-cli answers is read to the end
// of 30 frames by ffmpeg while the tool runs, and the camera is busy until the stream stops.
TEST(PreviewStreamCli, ADemoCamerasStreamReadsToTheEnd) {
  TempDir dir;
  const fs::path install = fs::path(CAMERA_CLI_WORK_DIR) / ("preview-" + std::to_string(getpid()));
  fs::remove_all(install);
  LineSession cli(install_copy(install), dir.path() / "stderr.txt",
                  {{"VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO}, {"VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO}});
  ASSERT_EQ(call(cli, 1, "list_devices", json::object())["ok"], true);
  const json started = call(cli, 2, "start_preview_stream", {{"deviceId", "kelo_KC2401001"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string url = started["result"]["url"];
  const auto read = runChild("/usr/bin/ffmpeg", {"-loglevel", "error", "-i", url, "-frames:v", "30", "-f", "null", "-"},
                             dir.path());
  EXPECT_EQ(read.exit_code, 0) << read.output;
  EXPECT_EQ(call(cli, 3, "capture_frame", {{"deviceId", "kelo_KC2401001"}})["ok"], false);
  EXPECT_EQ(call(cli, 4, "stop_preview_stream", json::object()).dump(), R"({"id":4,"ok":true,"result":null})");
  EXPECT_EQ(cli.finish(), 0);
  fs::remove_all(install);
}

}  // namespace
