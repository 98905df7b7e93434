// The image batch end to end: zanthore-cli from a copy of the staged installation in a folder of
// the test's own (the program's command table, two simulated industrial cameras behind the real
// bridge, the pipeline's encode and upload jobs), mosquitto, render-sim as the rendering
// application writing the scene file the cameras read, and the cloud stand-in taking the uploads.
// The disk pre-check runs in process, where the pipeline's free space can be given.
//
// Inside its lit region a camera sees 1 grey per ms of exposure from the scene and, under pattern
// i, 24 × (i + 1) / 24 more: at 10 ms the 24 frames of a projector read 20, 30, ..., 250.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "app/area_contexts.h"
#include "app/program_commands.h"
#include "camera/camera_manager.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/upload_job.h"
#include "cloud_standin.h"
#include "common/error_code.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "upload/upload_client.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/SimulatorFolder.h"
#include "vrex_testing/StageCopy.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/render_sim_workspace.h"
#include "zanthore_testing/video_probe.h"

namespace {

using namespace zanthore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr char kEmail[] = "operator@example.com";
constexpr char kUser[] = "u-e2e";
constexpr char kProject[] = "p-e2e";

const char* kScenario = R"({"cameras": [
  {"serial": "BE1", "transport": "gige", "pixel_formats": ["Mono8"], "width": 128, "height": 96,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 30, "min": 1, "max": 60},
   "scene_level": 1, "projector_level": 24, "lit_region": {"x": 32, "y": 24, "width": 64, "height": 48}},
  {"serial": "BE2", "transport": "gige", "pixel_formats": ["Mono8"], "width": 128, "height": 96,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 25, "min": 1, "max": 60},
   "scene_level": 1, "projector_level": 24, "lit_region": {"x": 16, "y": 16, "width": 64, "height": 48}}
]})";
const std::vector<std::string> kCameras{"kelo_BE1", "kelo_BE2"};
// A pixel well inside each camera's lit region.
const std::map<std::string, std::pair<int, int>> kLitPixel{{"kelo_BE1", {64, 48}}, {"kelo_BE2", {48, 40}}};

const fs::path kFolder = simulatorFolder("vrex-batch-e2e", kScenario);

cloud_standin::Config standin_config() {
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", kUser, "Operator", "operator"});
  return config;
}

// The outside world of one test: the broker, the cloud stand-in and render-sim with two projectors
// writing the scene file, and the page's requests of a project entered on them.
class BatchPeers : public ::testing::Test {
 protected:
  void start_render_sim() {
    std::error_code ignored;
    fs::remove(kFolder / "scene.json", ignored);
    sim_options_.port = broker_.port();
    sim_options_.username = "vrex-user";
    sim_options_.password = "vrex-secret";
    // The page enters the account's workspace: its user id is the business user.
    sim_options_.business_user = kUser;
    sim_options_.project = kProject;
    sim_options_.projector_ids = {1, 2};
    sim_options_.scene_file = kFolder / "scene.json";
    sim_ = std::make_unique<render_sim::RenderSim>(sim_options_);
    ASSERT_EQ(sim_->start(), std::nullopt);
  }
  void TearDown() override {
    if (sim_) sim_->stop();
  }

  // As the page calls them on entering a project: the camera list, the workspace, the cameras'
  // registration, the pipeline session.
  std::vector<std::pair<std::string, json>> entering_calls() {
    json devices = json::array();
    for (const auto& id : cameras_) {
      devices.push_back({{"deviceId", id}, {"deviceName", id}, {"ready", true}, {"initReady", true}});
    }
    return {{"list_devices", json::object()},
            {"enter_workspace_mqtt",
             {{"request",
               {{"businessUsername", sim_options_.business_user},
                {"projectId", sim_options_.project},
                {"brokerUri", broker_.url()},
                {"mqttUsername", sim_options_.username},
                {"mqttPassword", sim_options_.password},
                {"clientId", "vrex_3dmapping_pc_0_e2e"},
                {"deviceId", "e2e-pc"}}}}},
            {"set_sampling_devices_ready", {{"request", {{"devices", devices}}}}},
            {"set_pipeline_session",
             {{"request",
               {{"serverHost", standin_.apiUrl()},
                {"authToken", *standin_.issueToken(kEmail)},
                {"projectId", kProject},
                {"userId", kUser}}}}}};
  }

  json batch_request(const std::vector<int>& projectors = {1, 2}) const {
    return {{"request",
             {{"deviceIds", cameras_}, {"mode", "image"}, {"userId", kUser}, {"projectId", kProject},
              {"projectorIds", projectors}, {"brightness", 0.8}, {"fps", 16}, {"width", kWidth}, {"height", kHeight},
              {"useHardwareEncoding", false}, {"imagePatternSettleMs", 150}, {"imageIntervalMs", 0}}}};
  }

  // The data of every message of this action render-sim received.
  std::vector<json> received(const std::string& action) {
    std::vector<json> found;
    for (const auto& message : sim_->received()) {
      if (message.value("action", "") == action) found.push_back(message.value("data", json::object()));
    }
    return found;
  }

  // The cameras the page registers and captures with.
  std::vector<std::string> cameras_ = kCameras;
  MosquittoBroker broker_;
  cloud_standin::CloudStandin standin_{standin_config()};
  render_sim::Options sim_options_;
  std::unique_ptr<render_sim::RenderSim> sim_;
};

// zanthore-cli answers calls in its own order: each answer is matched to its call by id, and the
// answers that came first are kept for their own wait.
class BatchThroughCli : public BatchPeers {
 protected:
  void SetUp() override {
    start_render_sim();
    cli_ = start_cli(stageCopy(VREX_STAGE_DIR, program_.path() / "app"));
    for (const auto& [command, args] : entering_calls()) {
      const json answer = await(send(command, args), 60s);
      ASSERT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    }
    // The projector side answers the registration's app_status with its projectors.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (await(send("workspace_mqtt_runtime", json::object()), 10s)["result"]["canStartActiveCapture"] == true) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "render-sim never reported ready";
  }
  void TearDown() override {
    if (cli_) {
      EXPECT_EQ(cli_->finish(), 0) << readFile(program_.path() / "stderr.txt").substr(0, 4000);
    }
    BatchPeers::TearDown();
  }

  // The copied zanthore-cli, started with this test's environment.
  virtual std::unique_ptr<LineSession> start_cli(const fs::path& cli) {
    return std::make_unique<LineSession>(cli, program_.path() / "stderr.txt", cli_env_);
  }

  int send(const std::string& command, const json& args) {
    const int id = ++last_id_;
    EXPECT_TRUE(cli_->send(json{{"id", id}, {"cmd", command}, {"args", args}}.dump()));
    return id;
  }
  // The answer to call `id`; null when it did not come in time.
  json await(int id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answers_.count(id)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json();
      const json line = json::parse(cli_->next_line(left), nullptr, false);
      if (line.is_object() && line.contains("id")) answers_[line["id"].get<int>()] = line;
    }
    return answers_[id];
  }
  bool answered(int id) const { return answers_.count(id) != 0; }

  // Every unit of the run uploaded (or one failed): the last pipeline status.
  json wait_uploaded(int units) {
    json status;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    do {
      std::this_thread::sleep_for(200ms);
      status = await(send("capture_pipeline_status", json::object()), 10s)["result"];
    } while ((status.value("uploaded", 0) < units || status.value("unregistered", 0) > 0) &&
             status.value("failed", 0) == 0 && std::chrono::steady_clock::now() < deadline);
    return status;
  }

  TempDir program_;
  std::map<std::string, std::string> cli_env_;  // beside what the test process has
  std::unique_ptr<LineSession> cli_;
  std::map<int, json> answers_;
  int last_id_ = 0;
};

TEST_F(BatchThroughCli, TwoCamerasAndTwoProjectorsGiveFourUploadedVideosOfThePatterns) {
  const int batch = send("run_batch_capture_workflow", batch_request());
  // Mid-batch, once the first camera frames are taken, the program still answers the page.
  ASSERT_TRUE(sim_->wait_for("show_pattern_by_index", 60s, 3)) << "the batch never reached its patterns";
  const json listed = await(send("list_devices", json::object()), 30s);
  EXPECT_FALSE(answered(batch)) << "list_devices was answered only after the batch";
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  std::vector<std::string> ids;
  for (const auto& device : listed["result"]) ids.push_back(device.value("device_id", ""));
  EXPECT_EQ(ids, kCameras) << listed.dump();

  const json result = await(batch, 300s);
  ASSERT_EQ(result["ok"], true) << result.dump();
  const json& devices = result["result"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << result.dump();
  std::vector<std::pair<std::string, json>> videos;
  for (const auto& device : devices) {
    ASSERT_FALSE(device.contains("error")) << device.dump();
    ASSERT_EQ(device["videos"].size(), 2u) << device.dump();
    for (const auto& video : device["videos"]) videos.emplace_back(device["deviceId"], video);
  }

  EXPECT_EQ(result["result"]["outcome"], "completed");

  // Every unit is encoded and uploaded, and none waits for a registration that failed.
  const json status = wait_uploaded(4);
  ASSERT_EQ(status["uploaded"], 4) << status.dump();
  ASSERT_EQ(status["unregistered"], 0) << status.dump();

  TempDir decoded;
  for (const auto& [device_id, video] : videos) {
    SCOPED_TRACE(video.dump());
    const fs::path file = video["filePath"].get<std::string>();
    EXPECT_EQ(file.string().rfind((program_.path() / "app").string(), 0), 0u) << "inside the program's folder";
    video_probe::expect_package_video(file, kWidth, kHeight, 24);
    // The lit region steps through the 24 pattern levels in order.
    const std::string grey = video_probe::decode_grey(file, decoded.path() / "frames.gray");
    ASSERT_EQ(grey.size(), static_cast<std::size_t>(kWidth * kHeight * 24));
    const auto [x, y] = kLitPixel.at(device_id);
    for (int frame = 0; frame < 24; ++frame) {
      const auto at = static_cast<std::size_t>(frame * kWidth * kHeight + y * kWidth + x);
      EXPECT_NEAR(static_cast<unsigned char>(grey[at]), 10 * (frame + 2), 4) << "frame " << frame;
    }
    fs::remove(decoded.path() / "frames.gray");
    EXPECT_TRUE(standin_.object(video["remoteFileName"])) << "the video at the stand-in";
    EXPECT_TRUE(standin_.object(video["remoteThumbFileName"])) << "the thumbnail at the stand-in";
  }

  // The projector side saw each projector's sequence and each camera's end.
  for (const int projector : {1, 2}) {
    SCOPED_TRACE(projector);
    std::vector<int> indexes;
    for (const auto& data : received("show_pattern_by_index")) {
      if (data.value("projector_id", 0) == projector) indexes.push_back(data.value("index", -1));
    }
    std::vector<int> expected(24);
    for (int i = 0; i < 24; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(indexes, expected);
  }
  const auto blacks = received("start_gamma_black");
  ASSERT_EQ(blacks.size(), 2u);
  for (const auto& data : blacks) EXPECT_EQ(data, json::object());
  const auto whites = received("start_gamma_white");
  ASSERT_EQ(whites.size(), 2u);
  for (const auto& data : whites) EXPECT_EQ(data, (json{{"brightness", 0.8}}));
  // One capture_completed per camera. Each camera's location is registered once, with the units
  // of both projectors, though the first projector's unit was uploaded while the second was still
  // being captured, and reported uploaded once.
  std::vector<std::string> captured;
  for (const auto& data : received("capture_completed")) captured.push_back(data.value("device_id", "?"));
  std::sort(captured.begin(), captured.end());
  EXPECT_EQ(captured, kCameras);
  std::map<std::string, std::string> locations;
  for (const auto& device : devices) locations[device["deviceId"]] = device["locationId"];
  // Each location is told to the projector side once it is registered: both are, by then.
  ASSERT_TRUE(sim_->wait_for("upload_completed", 10s, 1));
  std::map<std::string, std::vector<int>> registered;
  for (const auto& request : standin_.requests()) {
    if (request.path != "/api/project/device-location/add") continue;
    const json body = json::parse(request.body);
    ASSERT_FALSE(body["list"].empty()) << request.body;
    const std::string device = body["list"][0].value("deviceId", "?");
    EXPECT_TRUE(registered[device].empty()) << "a second registration of the location: " << request.body;
    for (const auto& item : body["list"]) {
      EXPECT_EQ(item.value("locationId", "?"), locations[device]) << request.body;
      registered[device].push_back(item.value("projectorId", -1));
    }
  }
  for (const auto& camera : kCameras) EXPECT_EQ(registered[camera], (std::vector<int>{1, 2})) << camera;
  std::vector<std::string> reported;
  for (const auto& data : received("upload_completed")) {
    const std::string device = data.value("device_id", "?");
    EXPECT_EQ(data.value("location_id", "?"), locations[device]) << data.dump();
    reported.push_back(device);
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, kCameras);
}

// The page's cancel beside a running batch, through zanthore-cli: the program answers at once,
// tells the projector side, the batch ends cancelled leaving no unit, and the next batch starts at
// once (and is cancelled in turn, its brightness of 0 sent as 1.0).
TEST_F(BatchThroughCli, CancelCurrentCaptureEndsTheRunningBatchAndTellsTheProjectors) {
  std::size_t patterns_before = 0;
  for (const json& brightness : {json(nullptr), json(0)}) {
    SCOPED_TRACE(brightness.dump());
    const int batch = send("run_batch_capture_workflow", batch_request());
    ASSERT_TRUE(sim_->wait_for("show_pattern_by_index", 60s, patterns_before + 2)) << "the batch never reached its patterns";
    const json args = brightness.is_null() ? json::object() : json{{"brightness", brightness}};
    const json cancelled = await(send("cancel_current_capture", args), 10s);
    ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
    EXPECT_EQ(cancelled["result"], "manual");
    const json ended = await(batch, 60s);
    ASSERT_EQ(ended["ok"], false) << ended.dump();
    EXPECT_TRUE(is_error_code(ended["error"].get<std::string>(), "capture.cancelled")) << ended.dump();
    const json status = await(send("capture_pipeline_status", json::object()), 10s)["result"];
    EXPECT_EQ(status["pendingEncode"], 0) << status.dump();
    EXPECT_EQ(status["pendingUpload"], 0) << status.dump();
    EXPECT_EQ(status["uploaded"], 0) << status.dump();
    patterns_before = received("show_pattern_by_index").size();
  }
  ASSERT_TRUE(sim_->wait_for("cancel_capture", 10s, 1));
  const auto notices = received("cancel_capture");
  ASSERT_EQ(notices.size(), 2u);
  for (const json& notice : notices) {
    std::vector<std::string> ids = notice.value("device_ids", std::vector<std::string>{});
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, kCameras) << notice.dump();
    EXPECT_EQ(notice.value("capture_type", ""), "manual");
    EXPECT_EQ(notice.value("reason", ""), "user_cancelled");
    EXPECT_EQ(notice.value("brightness", 0.0), 1.0);
  }
}

// Leaving the workspace (logging out, changing the project) while the second projector is
// captured and the service refuses uploads: leaving answers within its bound, the batch ends
// without being cancelled, the projector side gets what the batch sent and then the offline status
// but no cancel_capture (that would say the batch was discarded), and the first projector's units
// stay, to be uploaded after the next entry.
TEST_F(BatchThroughCli, LeavingMidBatchKeepsTheFinishedProjectorsUnitsForTheNextEntry) {
  cloud_standin::Fault refused;
  refused.route = "/api/common/oss/upload-url";
  refused.status = 503;
  standin_.addFault(refused);
  const int batch = send("run_batch_capture_workflow", batch_request());
  ASSERT_TRUE(sim_->wait_for("show_pattern_by_index", 120s, 25)) << "the batch never reached its second projector";

  const auto began = std::chrono::steady_clock::now();
  const json left = await(send("leave_workspace_mqtt", json::object()), 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(left["ok"], true) << left.dump();
  EXPECT_LT(took, mqtt_service::kLeaveCaptureWait) << "leaving waited for the batch's end";
  const json ended = await(batch, 30s);
  ASSERT_EQ(ended["ok"], false) << ended.dump();
  const std::string error = ended["error"].get<std::string>();
  EXPECT_FALSE(is_error_code(error, "capture.cancelled")) << error;
  EXPECT_NE(error.find("mqtt.session_inactive"), std::string::npos) << error;

  const auto heard = testing_support::heard_until_offline(*sim_, 10s);
  ASSERT_TRUE(heard.ok()) << heard.error();
  const auto actions = testing_support::actions_of(*heard);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "cancel_capture"), 0);
  EXPECT_GE(std::count(actions.begin(), actions.end(), "show_pattern_by_index"), 25);

  // The first projector's two units are encoded and wait, refused, for upload.
  json status;
  EXPECT_TRUE(vrex::testing::waitUntil(
      [&] {
        status = await(send("capture_pipeline_status", json::object()), 10s)["result"];
        return status.value("failed", 0) == 2;
      },
      120s))
      << status.dump();
  EXPECT_EQ(status["uploaded"], 0) << status.dump();
  EXPECT_EQ(status["pendingEncode"], 0) << "the open units are gone: " << status.dump();

  // The next entry; the operator retries what could not be uploaded.
  standin_.clearFaults();
  for (const auto& [command, args] : entering_calls()) {
    const json answer = await(send(command, args), 60s);
    ASSERT_EQ(answer["ok"], true) << command << ": " << answer.dump();
  }
  ASSERT_EQ(await(send("capture_pipeline_retry_all", json::object()), 10s)["ok"], true);
  status = wait_uploaded(2);
  EXPECT_EQ(status["uploaded"], 2) << status.dump();
  std::size_t videos = 0;
  for (const auto& object : standin_.objects()) {
    if (object.name.ends_with("/video.mp4")) ++videos;
  }
  EXPECT_EQ(videos, 2u);
}

// A camera unplugged in the middle of the run: the other camera finishes, and the run's result
// names the lost camera with a coded reason and does not read as a plain success.
class BatchWithACameraLost : public BatchThroughCli {
 protected:
  BatchWithACameraLost() { cli_env_["VREX_MVS_CONTROL"] = (program_.path() / "cameras.ctl").string(); }

  // A line to the simulated cameras' control FIFO, which the simulator made and reads.
  void control(const std::string& line) {
    const int fd = ::open(cli_env_["VREX_MVS_CONTROL"].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the simulator's control FIFO is open for reading";
    const std::string text = line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

TEST_F(BatchWithACameraLost, TheRunEndsNamingTheLostCameraAndItsReason) {
  const int batch = send("run_batch_capture_workflow", batch_request({1}));
  ASSERT_TRUE(sim_->wait_for("show_pattern_by_index", 60s, 4)) << "the batch never reached its fifth pattern";
  control("unplug BE2");

  const json result = await(batch, 300s);
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["result"]["outcome"], "partial") << result.dump();
  const json& devices = result["result"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << result.dump();
  EXPECT_FALSE(devices[0].contains("error")) << devices[0].dump();
  EXPECT_EQ(devices[0]["videos"].size(), 1u);

  const json& lost = devices[1];
  EXPECT_EQ(lost["deviceId"], "kelo_BE2");
  EXPECT_EQ(lost["locationId"], "");
  EXPECT_TRUE(lost["videos"].empty());
  ASSERT_TRUE(lost.contains("error")) << lost.dump();
  // The reason is a coded envelope the page words in its language, with the camera's own failure
  // (itself coded) inside.
  const auto reason = parse_envelope(lost["error"].get<std::string>());
  ASSERT_TRUE(reason) << lost.dump();
  EXPECT_EQ(reason->code(), "capture.frame_capture_failed") << lost.dump();
  EXPECT_EQ(reason->params().at("projector_id"), "1");
  EXPECT_GE(std::stoi(reason->params().at("index")), 4) << "lost after the fifth pattern was shown";
  const auto cause = parse_envelope(reason->params().at("error"));
  ASSERT_TRUE(cause) << "the camera's failure is coded too: " << lost.dump();
  EXPECT_EQ(cause->code(), "camera.disconnected") << "the bridge no longer lists it: " << lost.dump();

  // The lost camera's slot reads closed, and only the other camera's unit goes on to the cloud.
  const json status = await(send("get_camera_status", {{"deviceId", "kelo_BE2"}}), 10s);
  EXPECT_EQ(status["result"]["connected"], false) << status.dump();
  EXPECT_EQ(wait_uploaded(1)["uploaded"], 1);
  ASSERT_TRUE(sim_->wait_for("capture_completed", 10s)) << "the capture's end reached render-sim";
  std::vector<std::string> completed;
  for (const auto& data : received("capture_completed")) completed.push_back(data.value("device_id", "?"));
  EXPECT_EQ(completed, (std::vector<std::string>{"kelo_BE1"})) << "only the camera that finished";
}

// The program's pipeline folder (its store: manifests and index) on a tmpfs of 1 MiB of its own:
// the program runs in a user and mount namespace in which that tmpfs is mounted, which needs no
// privilege, and the test fills and frees it through the program's /proc/<pid>/root.
class BatchOnASmallStore : public BatchThroughCli {
 protected:
  void SetUp() override {
    const ChildResult probe =
        runChild("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/bin/true"}, program_.path(), {}, 30s);
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "this machine allows no user and mount namespace for the program's tmpfs: " << probe.output;
    }
    BatchThroughCli::SetUp();
  }

  std::unique_ptr<LineSession> start_cli(const fs::path& cli) override {
    const fs::path store = cli.parent_path() / "pipeline";
    fs::create_directories(store);
    const std::string mount_then_run = R"(mount -t tmpfs -o size=1m,mode=0700 tmpfs "$1" || exit 97; shift; exec "$@")";
    auto session =
        std::make_unique<LineSession>("/usr/bin/unshare", program_.path() / "stderr.txt", cli_env_,
                                      std::vector<std::string>{"--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                                               mount_then_run, "sh", store.string(), cli.string()});
    store_ = fs::path("/proc") / std::to_string(session->pid()) / "root" / store.relative_path();
    return session;
  }

  // Fills the store's tmpfs to its last byte.
  void fill_store() {
    std::ofstream filler(store_ / "filler", std::ios::binary);
    ASSERT_TRUE(filler) << "the program's store is not reachable at " << store_;
    const std::string chunk(64 * 1024, '\0');
    // At most 4 MiB: a tmpfs of 1 MiB is full long before.
    for (int i = 0; i < 64 && filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())); ++i) {
      filler.flush();
    }
    ASSERT_FALSE(filler) << "the store took 4 MiB: it is no tmpfs of 1 MiB";
  }
  void free_store() { fs::remove(store_ / "filler"); }

  fs::path store_;
};

// The store fills while the second projector's units of both cameras are captured, and is freed
// once the batch has answered. The capture ends with capture.spill_failed, as the store could not
// record it, but every unit whose frames were all written is kept: after a retry all four are
// uploaded and in the manifest, and each camera's location is registered, and announced, with
// both projectors' units.
TEST_F(BatchOnASmallStore, AFullStoreKeepsEveryUnitWhoseFramesWereWritten) {
  const int batch = send("run_batch_capture_workflow", batch_request());
  ASSERT_TRUE(sim_->wait_for("show_pattern_by_index", 120s, 25)) << "the batch never reached its second projector";
  fill_store();
  const json ended = await(batch, 300s);
  free_store();
  ASSERT_EQ(ended["ok"], false) << ended.dump();
  const std::string error = ended["error"].get<std::string>();
  EXPECT_TRUE(is_error_code(error, "capture.spill_failed")) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << "the full store ended it: " << error;

  const json retried = await(send("capture_pipeline_retry_all", json::object()), 10s);
  ASSERT_EQ(retried["ok"], true) << retried.dump();
  const json status = wait_uploaded(4);
  EXPECT_EQ(status["uploaded"], 4) << status.dump();
  EXPECT_EQ(status["unregistered"], 0) << status.dump();

  const json manifest = json::parse(readFile(store_ / ("manifest-" + std::string(kProject) + ".json")), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "the store's manifest reads";
  std::map<std::string, std::set<int>> stored;
  for (const json& unit : manifest["units"]) {
    EXPECT_EQ(unit["state"], "uploaded") << unit.dump();
    EXPECT_EQ(unit["deviceLocationSynced"], true) << unit.dump();
    stored[unit["deviceId"]].insert(unit["projectorId"].get<int>());
  }
  for (const auto& camera : kCameras) EXPECT_EQ(stored[camera], (std::set<int>{1, 2})) << camera;

  // Each location registered with both projectors' units (in one request or, when a unit's encoding
  // had failed on the full store, in two), and announced only as a location registered so.
  std::map<std::string, std::string> location_of;
  std::map<std::string, std::multiset<int>> registered;
  for (const auto& request : standin_.requests()) {
    if (request.path != "/api/project/device-location/add") continue;
    const json body = json::parse(request.body);
    for (const auto& item : body["list"]) {
      const std::string device = item.value("deviceId", "?");
      location_of.emplace(device, item.value("locationId", "?"));
      EXPECT_EQ(item.value("locationId", "?"), location_of[device]) << request.body;
      registered[device].insert(item.value("projectorId", -1));
    }
  }
  for (const auto& camera : kCameras) EXPECT_EQ(registered[camera], (std::multiset<int>{1, 2})) << camera;
  ASSERT_TRUE(sim_->wait_for("upload_completed", 10s, 1)) << "both locations announced";
  std::set<std::string> announced;
  for (const auto& data : received("upload_completed")) {
    const std::string device = data.value("device_id", "?");
    EXPECT_EQ(data.value("location_id", "?"), location_of[device]) << data.dump();
    announced.insert(device);
  }
  EXPECT_EQ(announced, (std::set<std::string>(kCameras.begin(), kCameras.end())));
}

// The store is full when the batch opens its units and is freed once the batch has answered: the
// batch ends with capture.spill_failed naming the full store, the units it could not record are no
// capture under way, so the pipeline reads idle (the page: 管线空闲) once the batch has answered, and
// the next batch is captured, uploaded and the store's only units.
TEST_F(BatchOnASmallStore, UnitsTheFullStoreCouldNotRecordLeaveThePipelineIdle) {
  fill_store();
  const json ended = await(send("run_batch_capture_workflow", batch_request({1})), 300s);
  free_store();
  ASSERT_EQ(ended["ok"], false) << ended.dump();
  const std::string error = ended["error"].get<std::string>();
  EXPECT_TRUE(is_error_code(error, "capture.spill_failed")) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << "the full store ended it: " << error;
  json status = await(send("capture_pipeline_status", json::object()), 10s)["result"];
  EXPECT_EQ(status["phase"], "idle") << status.dump();
  EXPECT_EQ(status["failed"], 0) << status.dump();

  const json next = await(send("run_batch_capture_workflow", batch_request({1})), 300s);
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["result"]["outcome"], "completed") << next.dump();
  status = wait_uploaded(2);
  EXPECT_EQ(status["uploaded"], 2) << status.dump();
  EXPECT_EQ(status["failed"], 0) << status.dump();
  EXPECT_TRUE(vrex::testing::waitUntil(
      [&] {
        status = await(send("capture_pipeline_status", json::object()), 10s)["result"];
        return status.value("phase", "") == "idle";
      },
      10s))
      << "the pipeline never went idle after the next batch: " << status.dump();

  const json manifest = json::parse(readFile(store_ / ("manifest-" + std::string(kProject) + ".json")), nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << "the store's manifest reads";
  std::set<std::string> stored;
  for (const json& unit : manifest["units"]) {
    EXPECT_EQ(unit["state"], "uploaded") << unit.dump();
    stored.insert(unit["deviceId"].get<std::string>());
  }
  EXPECT_EQ(manifest["units"].size(), 2u) << manifest.dump();
  EXPECT_EQ(stored, (std::set<std::string>(kCameras.begin(), kCameras.end())));
}

// The demo's two industrial cameras (their formats, light and gains; frames a quarter of the
// size): auto exposure brings each camera's lit region near the target grey, and the image capture
// that follows shows the 24 patterns as steps in the lit region, all of them below saturation.
class DemoCamerasThroughCli : public BatchThroughCli {
 protected:
  DemoCamerasThroughCli() {
    cameras_ = {"kelo_KC2401001", "kelo_KC2402002"};
    json scenario = json::parse(readFile(KELO_DEMO_SCENARIO));
    for (json& camera : scenario["cameras"]) {
      for (const char* side : {"width", "height"}) camera[side]["value"] = camera[side]["value"].get<int>() / 4;
      for (auto& [key, value] : camera["lit_region"].items()) value = value.get<int>() / 4;
    }
    std::ofstream(program_.path() / "demo-quarter.json") << scenario.dump();
    cli_env_["VREX_MVS_SCENARIO"] = (program_.path() / "demo-quarter.json").string();
    for (const json& camera : scenario["cameras"]) {
      const json& lit = camera["lit_region"];
      sizes_["kelo_" + camera["serial"].get<std::string>()] = {camera["width"]["value"].get<int>(),
                                                               camera["height"]["value"].get<int>()};
      lit_pixels_["kelo_" + camera["serial"].get<std::string>()] = {lit["x"].get<int>() + lit["width"].get<int>() / 2,
                                                                   lit["y"].get<int>() + lit["height"].get<int>() / 2};
    }
  }

  std::map<std::string, std::pair<int, int>> sizes_;
  std::map<std::string, std::pair<int, int>> lit_pixels_;
};

TEST_F(DemoCamerasThroughCli, AutoExposureThenAnImageCaptureShowsThePatternsBelowSaturation) {
  const json estimated = await(send("estimate_exposure_and_apply", {{"brightness", 1.0}}), 180s);
  ASSERT_EQ(estimated["ok"], true) << estimated.dump();
  ASSERT_EQ(estimated["result"]["cameras"].size(), 2u) << estimated.dump();
  for (const json& camera : estimated["result"]["cameras"]) {
    // Not the fall-back: the estimate found the lit region and fitted its grey.
    EXPECT_GT(camera["estimatedExposureMs"].get<double>(), 20.0) << camera.dump();
    EXPECT_LT(camera["estimatedExposureMs"].get<double>(), 62.5) << camera.dump();
  }

  const int batch = send("run_batch_capture_workflow", batch_request({1}));
  const json result = await(batch, 300s);
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["result"]["outcome"], "completed") << result.dump();
  ASSERT_EQ(wait_uploaded(2)["uploaded"], 2);

  TempDir decoded;
  for (const json& device : result["result"]["devices"]) {
    const std::string id = device["deviceId"];
    SCOPED_TRACE(id);
    ASSERT_EQ(device["videos"].size(), 1u) << device.dump();
    const auto [width, height] = sizes_.at(id);
    const std::string grey =
        video_probe::decode_grey(device["videos"][0]["filePath"].get<std::string>(), decoded.path() / (id + ".gray"));
    ASSERT_EQ(grey.size(), static_cast<std::size_t>(width * height * 24));
    const auto [x, y] = lit_pixels_.at(id);
    std::vector<int> levels;
    for (int frame = 0; frame < 24; ++frame) {
      levels.push_back(static_cast<unsigned char>(grey[static_cast<std::size_t>((frame * height + y) * width + x)]));
    }
    for (int frame = 1; frame < 24; ++frame) {
      EXPECT_GT(levels[frame], levels[frame - 1]) << "pattern " << frame << " is brighter than the one before";
    }
    EXPECT_LT(levels[23], 245) << "the brightest pattern is below saturation";
    EXPECT_NEAR(levels[23], 200, 25) << "the full pattern is the white auto exposure aimed at grey 200";
    EXPECT_GT(levels[23] - levels[0], 100) << "the patterns span a wide range of grey";
  }
}

// The disk pre-check against a pipeline whose volume has 64 MiB free, through the program's
// command table in process.
class BatchDiskCheck : public BatchPeers {
 protected:
  void SetUp() override {
    start_render_sim();
    state_->camera_manager = CameraManager::create(bridge_);
    PipelineOptions options = PipelineOptions::in_program_folder(program_.path());
    options.encode_job = capture_pipeline::encode::worker_job;
    options.upload_job = capture_pipeline::upload::worker_job;
    options.uploader = std::make_shared<upload::HttpPipelineUploader>();
    options.free_space = [](const fs::path&) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
      return std::pair<std::uint64_t, std::uint64_t>{64ull << 20, 1ull << 40};
    };
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));

    ShellServices services;
    services.bridge = &bridge_;
    add_program_commands(table_, std::move(services), state_);
    vrex::framework::Builder builder;
    builder.manage(state_);
    builder.invokeHandler(table_.handler());
    app_ = std::make_unique<vrex::framework::TestApp>(std::move(builder));
    for (const auto& [command, args] : entering_calls()) {
      const auto outcome = call(command, args);
      ASSERT_TRUE(outcome.answered && outcome.response.ok) << command << ": " << outcome.response.body;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!runtime().can_start_active_capture && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(runtime().can_start_active_capture) << "render-sim never reported ready";
  }
  void TearDown() override {
    app_.reset();
    BatchPeers::TearDown();
    (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state_), "test_end");
    state_->capture_pipeline->shutdown();
    state_->camera_manager->shutdown();
  }

  vrex::framework::TestHost::InvokeOutcome call(const std::string& command, const json& args) {
    return app_->host().invoke(command, vrex::framework::InvokePayload::fromJson(args.dump()), 60s);
  }
  WorkspaceMqttRuntime runtime() {
    auto guard = state_->workspace_runtime->lock();
    return **guard;
  }

  TempDir program_;
  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{VREX_STAGE_DIR}; }};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  CommandTable table_;
  std::unique_ptr<vrex::framework::TestApp> app_;
};

TEST_F(BatchDiskCheck, TooLittleFreeSpaceEndsTheCommandBeforeAnyMessageCameraOrUnit) {
  const auto batch = call("run_batch_capture_workflow", batch_request());
  ASSERT_TRUE(batch.answered);
  ASSERT_FALSE(batch.response.ok);
  const auto error = parse_envelope(batch.response.body);
  ASSERT_TRUE(error) << batch.response.body;
  EXPECT_EQ(error->code(), "pipeline.disk_low_space");
  EXPECT_EQ(error->params().at("available_gib"), "0.1") << batch.response.body;

  // Nothing reached the projector side but the program's status.
  std::this_thread::sleep_for(300ms);
  for (const auto& message : sim_->received()) EXPECT_EQ(message.value("action", ""), "app_status") << message.dump();
  EXPECT_TRUE(state_->capture_pipeline->lock_state()->manifest.units.empty());
  EXPECT_FALSE(runtime().capture_progress_active);
  for (const auto& id : kCameras) {
    const auto status = call("get_camera_status", {{"deviceId", id}});
    EXPECT_EQ(json::parse(status.response.body)["connected"], false) << status.response.body;
  }
  // The refusal left the capture session free for the next start.
  EXPECT_TRUE(state_->capture_session->begin(CaptureSessionOwner::Manual).ok());
}

}  // namespace
