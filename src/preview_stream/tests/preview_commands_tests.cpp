// The preview commands in-process on the real bridge of the staged installation, with the demo
// scenarios' simulated cameras: a stream that ffmpeg reads at the camera's size, the camera busy
// while it runs, a restart on a new port, stops, overlapping starts, and a stalled camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/area_contexts.h"
#include "camera/camera_commands.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "preview_stream/preview_stream.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kCamera[] = "kelo_KC2401001";
constexpr char kOtherCamera[] = "kelo_KC2402002";

class PreviewCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO, 1);
    setenv("VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO, 1);
    // The simulator makes the control FIFO and reads it while the process runs.
    static TempDir control_dir;
    control_fifo() = control_dir.path() / "cameras.ctl";
    setenv("VREX_MVS_CONTROL", control_fifo().c_str(), 1);
  }
  static fs::path& control_fifo() {
    static fs::path fifo;
    return fifo;
  }

  void SetUp() override {
    state->camera_manager = CameraManager::create(bridge);
    add_camera_commands(table, state->camera_manager);
    add_preview_commands(table, [state = state] { return preview_stream_context(*state); });
    vrex::framework::Builder builder;
    builder.manage(state).invokeHandler(table.handler());
    app = std::make_unique<vrex::framework::TestApp>(std::move(builder));
    ASSERT_TRUE(call("list_devices").ok);
  }
  void TearDown() override {
    (void)preview_stream::stop_if_running(*state->preview_stream, "test_end");
    app.reset();
    state->camera_manager->shutdown();
    state->capture_pipeline->shutdown();
  }

  vrex::framework::InvokeResponse call(const std::string& command, const json& args = json::object()) {
    const auto outcome = app->host().invoke(command, vrex::framework::InvokePayload::fromJson(args.dump()), 30s);
    EXPECT_TRUE(outcome.answered) << command;
    return outcome.response;
  }
  json start(const std::string& device) {
    const auto response = call("start_preview_stream", {{"deviceId", device}});
    EXPECT_TRUE(response.ok) << response.body;
    return json::parse(response.body, nullptr, false);
  }
  bool leased(const std::string& device) { return state->camera_manager->camera_status(device)->busy; }
  // The simulator applies the FIFO's lines on a thread of its own, in order: a dump written after a
  // command shows that the command holds, so that no call of the test runs before it does.
  [[nodiscard]] bool simulate(const std::string& command) {
    const fs::path applied = dir.path() / "applied.json";
    fs::remove(applied);
    std::ofstream(control_fifo()) << command << "\ndump " << applied.string() << "\n" << std::flush;
    return vrex::testing::waitUntil([&] { return fs::exists(applied); }, 10s);
  }

  camera_bridge::BridgeLibrary bridge{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandTable table;
  std::unique_ptr<vrex::framework::TestApp> app;
  TempDir dir;
};

TEST_F(PreviewCommandsTest, AStreamFfmpegReadsAtTheCamerasSizeThenRestartsAndStops) {
  const auto frame = json::parse(call("capture_frame", {{"deviceId", kCamera}}).body);
  const int width = frame["width"];
  const int height = frame["height"];

  LogObserver start_log;
  const json info = start(kCamera);
  const std::string url = info["url"];
  const std::string port = std::to_string(info["port"].get<int>());
  // Each start serves under a random path of its own, which only the answer tells (never the log).
  std::smatch key;
  ASSERT_TRUE(std::regex_match(url, key, std::regex("http://127\\.0\\.0\\.1:" + port + "/([0-9a-f]{32})/preview\\.mjpeg")))
      << url;
  const std::string logged_url = "http://127.0.0.1:" + port + "/***/preview.mjpeg";
  EXPECT_THAT(start_log.messages_with("PreviewStream: started."),
              ::testing::ElementsAre("PreviewStream: started. deviceId=" + std::string(kCamera) + ", url='" +
                                     logged_url + "', fps=30, jpegQuality=75."));
  const auto stranger = runChild("/usr/bin/ffmpeg", {"-loglevel", "error", "-rw_timeout", "3000000", "-i",
                                                     "http://127.0.0.1:" + port + "/preview.mjpeg", "-frames:v", "1",
                                                     (dir.path() / "stranger.jpg").string()},
                                 dir.path());
  EXPECT_NE(stranger.exit_code, 0) << "the stream's public path of old is refused";
  EXPECT_THAT(stranger.output, ::testing::HasSubstr("404"));
  for (const auto& entry : start_log.entries()) {
    EXPECT_EQ(entry.message.find(key[1].str()), std::string::npos) << entry.message;
  }
  EXPECT_EQ(info["fps"], 30);
  EXPECT_EQ(info["jpegQuality"], 75);
  const auto read = runChild("/usr/bin/ffmpeg", {"-loglevel", "error", "-i", url, "-frames:v", "10",
                                                 (dir.path() / "f%02d.jpg").string()},
                             dir.path());
  ASSERT_EQ(read.exit_code, 0) << read.output;
  const auto probe = runChild("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                   "csv=p=0", (dir.path() / "f10.jpg").string()},
                              dir.path());
  EXPECT_EQ(probe.output, std::to_string(width) + "," + std::to_string(height) + "\n");

  // The stream holds the camera.
  EXPECT_EQ(call("capture_frame", {{"deviceId", kCamera}}).body,
            AppError("camera.busy").with_param("device_id", kCamera).with_param("owner", "preview").to_envelope());

  // A restart stops the old stream and listens on a new port.
  LogObserver log;
  const json again = start(kCamera);
  EXPECT_NE(again["port"], info["port"]);
  EXPECT_NE(again["url"].get<std::string>().find("/preview.mjpeg"), std::string::npos);
  EXPECT_EQ(again["url"].get<std::string>().find(key[1].str()), std::string::npos) << "a new key for each start";
  EXPECT_THAT(log.messages_with("PreviewStream: stopping."),
              ::testing::ElementsAre("PreviewStream: stopping. reason='restart', url='" + logged_url + "'."));

  // A local process that connects and says nothing does not hold the stop (it used to, for as long
  // as it liked).
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(again["port"].get<int>()));
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::this_thread::sleep_for(500ms);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stop_preview_stream").body, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, vrex::testing::roomFor(2500ms));
  ::close(silent);
  EXPECT_FALSE(leased(kCamera));
  EXPECT_EQ(call("stop_preview_stream").body, "null");
  EXPECT_EQ(log.messages_with("PreviewStream: stopping.").size(), 2u) << "a stop with nothing running logs nothing";
  EXPECT_TRUE(call("capture_frame", {{"deviceId", kCamera}}).ok);
  // Each stop told every page which stream went and why, whoever stopped it: a page that shows
  // it learns that it stopped.
  json told = json::array();
  for (const auto& event : app->host().events()) {
    if (event.event == "preview-stopped") told.push_back(json::parse(event.payload_json));
  }
  EXPECT_EQ(told, json::array({json{{"port", info["port"]}, {"reason", "restart"}},
                               json{{"port", again["port"]}, {"reason", "command"}}}));
}

TEST_F(PreviewCommandsTest, OverlappingStartsLeaveOneStream) {
  // One camera: the second lease is refused.
  {
    auto first = std::async(std::launch::async, [&] { return call("start_preview_stream", {{"deviceId", kCamera}}); });
    auto second = std::async(std::launch::async, [&] { return call("start_preview_stream", {{"deviceId", kCamera}}); });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_NE(a.ok, b.ok) << a.body << " / " << b.body;
    EXPECT_EQ((a.ok ? b : a).body,
              AppError("camera.busy").with_param("device_id", kCamera).with_param("owner", "preview").to_envelope());
  }
  ASSERT_EQ(call("stop_preview_stream").body, "null");

  // Two cameras: both start, one stream is left and the other camera is free again.
  auto first = std::async(std::launch::async, [&] { return call("start_preview_stream", {{"deviceId", kCamera}}); });
  auto second =
      std::async(std::launch::async, [&] { return call("start_preview_stream", {{"deviceId", kOtherCamera}}); });
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_TRUE(b.ok) << b.body;
  const auto running = preview_stream::running_device_id(*state->preview_stream);
  ASSERT_TRUE(running);
  EXPECT_TRUE(leased(*running));
  EXPECT_FALSE(leased(*running == kCamera ? kOtherCamera : kCamera));
}

TEST_F(PreviewCommandsTest, AStalledCameraTimesOutAndLeavesItsLeaseFree) {
  ASSERT_TRUE(simulate("stall KC2401001")) << "the simulator did not stall the camera within 10 s";
  const auto start_time = std::chrono::steady_clock::now();
  const auto response = call("start_preview_stream", {{"deviceId", kCamera}});
  EXPECT_EQ(response.body,
            AppError("preview.first_frame_timeout").with_param("timeout_ms", "5000").to_envelope());
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 5s);
  EXPECT_FALSE(leased(kCamera));
  EXPECT_FALSE(preview_stream::running_device_id(*state->preview_stream));
  std::ofstream(control_fifo()) << "unstall KC2401001\n" << std::flush;
}

// A start that another entry overtook while it waited for its first image gives its stream up: the
// page is answered that it lost the workspace, and no stream holds the camera of the new entry.
TEST_F(PreviewCommandsTest, AStartOvertakenByAnotherEntryStopsTheStreamItStarted) {
  const std::string_view checked[] = {"start_preview_stream"};
  table.check_claims(state->workspace_claim, checked);
  ASSERT_TRUE(simulate("stall KC2401001")) << "the simulator did not stall the camera within 10 s";
  const ClaimNumber claim = state->workspace_claim->current();
  auto starting = std::async(std::launch::async, [&] {
    return call("start_preview_stream", {{"deviceId", kCamera}, {"claim", claim}});
  });
  const bool under_way = vrex::testing::waitUntil([&] { return leased(kCamera); }, 10s);
  state->workspace_claim->hold(std::nullopt)->renew();
  std::ofstream(control_fifo()) << "unstall KC2401001\n" << std::flush;
  ASSERT_TRUE(under_way) << "the start did not lease the camera";
  const auto response = starting.get();
  EXPECT_EQ(response.body, AppError("workspace.claim_lost").to_envelope());
  EXPECT_FALSE(preview_stream::running_device_id(*state->preview_stream));
  EXPECT_FALSE(leased(kCamera));
}

// A start under way when the workspace ends (a leave, the program's clean-up) stops there: it is
// answered workspace.left at its next look, long before its first image would have timed out, and
// leaves no stream and no lease behind.
TEST_F(PreviewCommandsTest, AStartUnderWayWhenTheWorkspaceEndsGivesItsCameraBackAtOnce) {
  ASSERT_TRUE(simulate("stall KC2401001")) << "the simulator did not stall the camera within 10 s";
  auto starting = std::async(std::launch::async, [&] { return call("start_preview_stream", {{"deviceId", kCamera}}); });
  const bool under_way = vrex::testing::waitUntil([&] { return leased(kCamera); }, 10s);
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(preview_stream::end_preview(*state->preview_stream, "leave"));
  const bool answered = starting.wait_for(10s) == std::future_status::ready;
  const auto answer_after = std::chrono::steady_clock::now() - ended_at;
  std::ofstream(control_fifo()) << "unstall KC2401001\n" << std::flush;
  ASSERT_TRUE(under_way) << "the start did not lease the camera";
  ASSERT_TRUE(answered) << "the start did not answer within 10 s of the workspace's end";
  EXPECT_EQ(starting.get().body, AppError("workspace.left").to_envelope());
  // The first image would have timed out 5 s after the lease.
  EXPECT_LT(answer_after, 4s);
  EXPECT_FALSE(preview_stream::running_device_id(*state->preview_stream));
  EXPECT_FALSE(leased(kCamera));
  // The next start is a new act: it runs.
  EXPECT_TRUE(start(kCamera).contains("port"));
}

// The SDK keeps the last frame of a camera that went away; the preview notices that no new frame
// comes and the camera's status reads lost within a few seconds, then connected again once the
// camera is back and delivering.
TEST_F(PreviewCommandsTest, AnUnpluggedCameraReadsLostWhileItsPreviewRuns) {
  start(kCamera);
  const auto status = [&] { return json::parse(call("get_camera_status", {{"deviceId", kCamera}}).body); };
  const auto wait_for = [&](bool connected, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (status()["connected"] != connected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return status();
  };
  EXPECT_EQ(status()["connected"], true);

  std::ofstream(control_fifo()) << "unplug KC2401001\n" << std::flush;
  const auto unplugged = std::chrono::steady_clock::now();
  const json lost = wait_for(false, 60s);
  EXPECT_EQ(lost["connected"], false) << lost.dump();
  EXPECT_LE(std::chrono::steady_clock::now() - unplugged, vrex::testing::roomFor(6s)) << "within a few seconds";
  EXPECT_EQ(lost["lifecycle"], "lost") << lost.dump();
  EXPECT_TRUE(is_error_code(lost["lastError"].get<std::string>(), "camera.device_unavailable")) << lost.dump();
  EXPECT_EQ(lost["busyOwner"], "preview") << "the preview keeps the camera for its return";

  std::ofstream(control_fifo()) << "replug KC2401001\n" << std::flush;
  const json back = wait_for(true, 60s);
  EXPECT_EQ(back["connected"], true) << back.dump();
  EXPECT_NE(back["lifecycle"], "lost") << back.dump();
  EXPECT_EQ(back["lastError"], "") << back.dump();

  // Stopped while the camera is away: nobody watches its frames any more, and the status no longer
  // claims to know.
  std::ofstream(control_fifo()) << "unplug KC2401001\n" << std::flush;
  EXPECT_EQ(wait_for(false, 60s)["lifecycle"], "lost");
  EXPECT_TRUE(call("stop_preview_stream").ok);
  EXPECT_NE(status()["lifecycle"], "lost") << status().dump();
  std::ofstream(control_fifo()) << "replug KC2401001\n" << std::flush;
}

// A preview left on a camera that went away looks for it about once a second, as the camera's
// reconnects are paced: the SDK is asked a few times a second at most (the simulator counts every
// call it gets), the process spends next to no processor time (it spent a sixth of a core turning
// the SDK's last frame into JPEGs and retrying reads), and the camera is picked up again once back.
TEST_F(PreviewCommandsTest, AnUnpluggedCameraCostsAlmostNothingUntilItIsBack) {
  const auto sdk_calls = [&] {
    const fs::path dump = dir.path() / "state.json";
    fs::remove(dump);
    std::ofstream(control_fifo()) << "dump " << dump.string() << "\n" << std::flush;
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return fs::exists(dump); }, 10s)) << "no dump within 10 s";
    const json state = json::parse(readFile(dump), nullptr, false);
    std::map<std::string, long> calls;
    for (const auto& camera : state["cameras"]) {
      if (camera["name"] != "KC2401001") continue;
      for (const auto& [op, count] : camera["calls"].items()) calls[op] = count.get<long>();
    }
    return std::make_pair(std::chrono::steady_clock::now(), calls);
  };
  const auto status = [&] { return json::parse(call("get_camera_status", {{"deviceId", kCamera}}).body); };
  start(kCamera);
  std::ofstream(control_fifo()) << "unplug KC2401001\n" << std::flush;
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return status()["connected"] == false; }, 10s))
      << "the camera did not read lost within 10 s: " << status().dump();
  std::this_thread::sleep_for(2s);  // past the first, quicker retries

  const auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu();
  const auto [from, before] = sdk_calls();
  std::this_thread::sleep_for(4s);
  const auto [to, after] = sdk_calls();
  const double cpu_seconds = cpu() - cpu_before;
  const double seconds = std::chrono::duration<double>(to - from).count();
  std::string rates;
  double most = 0;
  for (const auto& [op, count] : after) {
    const double rate = (count - (before.count(op) ? before.at(op) : 0)) / seconds;
    if (rate > 0) rates += fmt::format("{} {:.1f}/s; ", op, rate);
    most = std::max(most, rate);
  }
  EXPECT_LE(most, 3.0) << "calls per second while the camera is away: " << rates;
  EXPECT_LT(cpu_seconds / seconds, 0.05) << cpu_seconds << " s of processor time in " << seconds << " s";

  std::ofstream(control_fifo()) << "replug KC2401001\n" << std::flush;
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return status()["connected"] == true; }, 10s))
      << "the camera was not picked up again within 10 s: " << status().dump();
}

}  // namespace
}  // namespace zanthore
