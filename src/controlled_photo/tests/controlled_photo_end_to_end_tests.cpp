// A remote photo session end to end: the workspace's MQTT worker against mosquitto runs the
// session's handler, render-sim's controlled-photo driver plays the rendering application, two
// simulated industrial cameras behind the staged bridge take the photos, and the pipeline encodes
// the units and uploads them to the in-process stand-in of the cloud service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "camera/camera_devices.h"
#include "capture_pipeline/disk_and_cache.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/upload_job.h"
#include "capture_workflow/capture_ids.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "cloud_standin.h"
#include "common/program_paths.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "controlled_photo/tests/photo_test_support.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "upload/upload_client.h"
#include "vrex_framework/Runtime.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/SimulatorFolder.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/ample_disk.h"
#include "zanthore_testing/render_sim_workspace.h"
#include "zanthore_testing/video_probe.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSerialA = "CP" + std::to_string(::getpid()) + "A";
const std::string kSerialB = "CP" + std::to_string(::getpid()) + "B";

// The cameras, and the scene they read, for the whole process.
const fs::path kFolder = simulatorFolder("vrex-controlled-photo-e2e", [] {
  json cameras = json::array();
  for (const auto& serial : {kSerialA, kSerialB}) {
    cameras.push_back({{"serial", serial}, {"transport", "gige"}, {"pixel_formats", {"Mono8"}}, {"width", 64},
                       {"height", 48}, {"exposure_us", {{"value", 10000}, {"min", 20}, {"max", 1000000}}},
                       {"frame_rate", {{"value", 30}, {"min", 1}, {"max", 1000}}}});
  }
  return json{{"cameras", cameras}}.dump();
}());

constexpr char kEmail[] = "operator@example.com";
constexpr char kProject[] = "controlled-photo";

cloud_standin::Config standin_config() {
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
  return config;
}

class ControlledPhotoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->camera_manager = CameraManager::create(bridge_);
    PipelineOptions options = PipelineOptions::in_program_folder(exe_dir().value());
    options.free_space = testing_support::ample_free_space;
    options.data_root = data_.path() / "pipeline";
    options.encode_job = capture_pipeline::encode::worker_job;
    options.upload_job = capture_pipeline::upload::worker_job;
    options.uploader = std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{10s, 10s});
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));
    state_->capture_pipeline->set_encode_services({nullptr, &runtime_, &bridge_});
    store_pipeline_session(*state_->capture_pipeline, workspace_pipeline_session());
  }

  // The pipeline session of the workspace the sim's broker session is: the units of its photos are
  // filed under that one alone.
  PipelineSession workspace_pipeline_session() {
    return {standin_.apiUrl(), *standin_.issueToken(kEmail), kProject,
            testing_support::render_sim_options(broker_, kProject, std::nullopt).business_user};
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state_), "test_end");
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline->set_encode_services({});
    state_->camera_manager->shutdown();
    std::error_code ignored;
    for (const auto& id : devices_) {
      fs::remove_all(exe_dir().value() / "vrex/3dmapping/controlled" / capture_workflow::sanitize_path_segment(id),
                     ignored);
    }
  }

  // As the page enters a project; the projector side stays from one entry to the next.
  void enter_workspace() {
    const render_sim::Options options = testing_support::render_sim_options(broker_, kProject, std::nullopt);
    if (!sim_) {
      sim_ = std::make_unique<render_sim::RenderSim>(options);
      ASSERT_EQ(sim_->start(), std::nullopt);
    }

    EnterWorkspaceMqttRequest request;
    request.business_username = options.business_user;
    request.project_id = options.project;
    request.broker_uri = broker_.url();
    request.mqtt_username = options.username;
    request.mqtt_password = SecretText{options.password};
    request.client_id = "client-cp";
    request.device_id = "device-cp";
    mqtt_service::EnterOptions enter;
    enter.controlled_photo = [this](const std::string& platform_id, const EnteredWorkspace& workspace) {
      return controlled_photo_capture::make_handler(
          controlled_photo_context(*state_, &runtime_, {}, platform_id, workspace));
    };
    const auto entered = mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(*state_), request, enter);
    ASSERT_TRUE(entered.ok()) << entered.error();

    // The core opens only cameras it has listed, as the page's device list does first.
    ASSERT_TRUE(camera_commands::list_sdk_devices(bridge_).ok());
    register_ready_cameras(*state_->sampling_devices, devices_, true);
  }

  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  vrex::framework::Runtime runtime_;
  TempDir data_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  cloud_standin::CloudStandin standin_{standin_config()};
  MosquittoBroker broker_;
  std::unique_ptr<render_sim::RenderSim> sim_;
  const std::vector<std::string> devices_{"kelo_" + kSerialA, "kelo_" + kSerialB};
};

TEST_F(ControlledPhotoEndToEnd, TwoProjectorsOfThreePhotosBecomeFourUploadedPackages) {
  enter_workspace();
  render_sim::PhotoRun run;
  run.device_ids = devices_;
  run.projector_ids = {1, 2};
  run.photo_count = 3;
  const auto result = sim_->run_controlled_photo(run);
  ASSERT_TRUE(result.ok) << result.error;

  // start, six takes, stop: each answered with the request's msgId and status 0.
  ASSERT_EQ(result.replies.size(), 8u);
  const json& accepted = result.replies[0];
  EXPECT_EQ(accepted["action"], "start_photo_capture_ok");
  EXPECT_EQ(accepted["data"]["device_ids"], json(devices_));
  EXPECT_FALSE(accepted["data"].contains("status"));
  for (std::size_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(result.replies[i]["action"], "take_photo_ok");
    EXPECT_EQ(result.replies[i]["data"]["status"], 0) << result.replies[i].dump();
  }
  const json& stop = result.replies[7];
  EXPECT_EQ(stop["action"], "stop_photo_capture_ok");
  EXPECT_EQ(stop["data"]["status"], 0);
  EXPECT_EQ(stop["data"]["captured_counts"], json({6, 6}));

  // Both capture_completed arrive before the stop's reply.
  std::vector<std::string> order;
  for (const auto& message : sim_->received()) {
    const std::string action = message.value("action", "");
    if (action == "capture_completed") order.push_back(action + " " + message["data"].value("device_id", ""));
    if (action == "stop_photo_capture_ok") order.push_back(action);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"capture_completed " + devices_[0], "capture_completed " + devices_[1],
                                             "stop_photo_capture_ok"}));

  const auto runtime = mqtt_service::workspace_mqtt_runtime(workspace_mqtt_context(*state_)).value();
  EXPECT_EQ(runtime.controlled_photo_phase, "completed");
  EXPECT_EQ(runtime.capture_mode, "idle");

  ASSERT_TRUE(vrex::testing::waitUntil([&] { return state_->capture_pipeline->status().uploaded == 4; }, 60s))
      << "last error: " << state_->capture_pipeline->status().last_error;

  const auto results = controlled_photo_capture::controlled_photo_result(*state_->controlled_photo_results).value();
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(devices_[i]);
    EXPECT_EQ(results[i].device_id, devices_[i]);
    EXPECT_EQ(results[i].location_id, accepted["data"]["location_ids"][i]);
    ASSERT_EQ(results[i].files.size(), 2u);
    for (const CaptureOutputFile& file : results[i].files) {
      video_probe::expect_package_video(file.file_path, 64, 48, 3);
      const json manifest = json::parse(readFile(fs::path(file.file_path).parent_path() / "manifest.json"));
      EXPECT_EQ(manifest["format"], "vrex-controlled-photo-video-package");
    }
  }
  std::size_t stored_videos = 0;
  for (const auto& object : standin_.objects()) {
    if (object.name.starts_with("vrex/3dmapping/controlled/") && object.name.ends_with("/video.mp4")) ++stored_videos;
  }
  EXPECT_EQ(stored_videos, 4u);
}

// Leaving the workspace in the middle of a session whose first unit is finished but could not be
// uploaded yet (the service refuses): leaving answers at once, the projector side gets every reply
// and then the offline status but no cancel_capture (the session's finished unit is not
// discarded), and the finished unit is uploaded after the next entry.
TEST_F(ControlledPhotoEndToEnd, LeavingMidSessionKeepsTheFinishedUnitForTheNextEntry) {
  cloud_standin::Fault refused;
  refused.route = "/api/common/oss/upload-url";
  refused.status = 503;
  standin_.addFault(refused);
  enter_workspace();
  const std::string device = devices_[0];
  std::map<std::string, std::size_t> replies;
  const auto send = [&](const std::string& action, const json& data) {
    sim_->publish(action, data);
    ASSERT_TRUE(sim_->wait_for(action + "_ok", 15s, replies[action]++)) << action << " got no reply";
  };
  send("start_photo_capture",
       {{"device_ids", {device}}, {"projector_count", 2}, {"photo_count", 2}, {"imagePatternSettleMs", 0}});
  send("take_photo", {{"device_ids", {device}}, {"projector_id", 1}, {"index", 0}});
  send("take_photo", {{"device_ids", {device}}, {"projector_id", 1}, {"index", 1}});  // the first unit is full
  send("take_photo", {{"device_ids", {device}}, {"projector_id", 2}, {"index", 0}});  // the second one open
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return state_->capture_pipeline->status().failed == 1; }, 60s))
      << "the finished unit did not fail its upload: " << state_->capture_pipeline->status().last_error;

  const auto began = std::chrono::steady_clock::now();
  const auto left = mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(*state_),
                                                       program_cleanup_steps(bridge_, state_));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_LT(took, mqtt_service::kLeaveCaptureWait) << "leaving waited for the session's end";

  // The finished unit stays, the open one is gone, and the capture session is free.
  auto units = state_->capture_pipeline->lock_state()->manifest.units;
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].projector_id, 1);
  EXPECT_EQ(units[0].state, PipelineUnitState::FailedUpload);
  EXPECT_TRUE(fs::exists(units[0].video_path));
  EXPECT_TRUE(capture_workflow::wait_until_idle(*state_->capture_session, 0ms));

  // The replies, then the offline status; nothing that says the session was discarded.
  const auto heard = testing_support::heard_until_offline(*sim_, 10s);
  ASSERT_TRUE(heard.ok()) << heard.error();
  const auto actions = testing_support::actions_of(*heard);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "cancel_capture"), 0);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "take_photo_ok"), 3);

  // The next entry; the operator retries what could not be uploaded.
  standin_.clearFaults();
  enter_workspace();
  store_pipeline_session(*state_->capture_pipeline, workspace_pipeline_session());
  ASSERT_TRUE(state_->capture_pipeline->retry_all().ok());
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return state_->capture_pipeline->status().uploaded == 1; }, 60s))
      << "last error: " << state_->capture_pipeline->status().last_error;
  EXPECT_TRUE(standin_.object(units[0].remote_video_name)) << "the video at the stand-in";
  ASSERT_TRUE(sim_->wait_for("upload_completed", 10s)) << "the new session reported no upload";
}

// The disk pre-check of a start writes its probe file into the program's folder. A link there is
// not written through and a FIFO nobody reads does not hold the worker: each start is answered,
// and the program's clean-up (what SIGTERM runs) ends the workspace session.
TEST_F(ControlledPhotoEndToEnd, ALinkOrAFifoAtTheProbesNameHoldsUpNeitherAStartNorTheProgramsEnd) {
  enter_workspace();
  const fs::path probe = exe_dir().value() / pipeline_store::probe_file_name();
  const fs::path target = data_.path() / "elsewhere.txt";
  std::ofstream(target) << "kept";
  struct Row {
    std::string name;
    std::function<bool()> plant;
  };
  const std::vector<Row> rows = {
      {"a link to another file",
       [&] {
         std::error_code error;
         fs::create_symlink(target, probe, error);
         return !error;
       }},
      {"a FIFO nobody reads", [&] { return ::mkfifo(probe.c_str(), 0600) == 0; }},
  };
  std::size_t answered = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.plant()) << probe;
    sim_->publish(
        "start_photo_capture",
        {{"device_ids", {devices_[0]}}, {"projector_count", 1}, {"photo_count", 1}, {"imagePatternSettleMs", 0}});
    const auto start = sim_->wait_for("start_photo_capture_ok", 30s, answered);
    if (!start) {
      ADD_FAILURE() << "the projector side got no answer to the start within 30 s";
      break;
    }
    ++answered;
    EXPECT_FALSE(start->at("data").contains("status")) << start->dump();
    EXPECT_EQ(readFile(target), "kept");
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe, error))) << "something is left at " << probe;
    sim_->publish("stop_photo_capture", {{"status", 0}});
    ASSERT_TRUE(sim_->wait_for("stop_photo_capture_ok", 30s, answered - 1)) << "the stop got no answer within 30 s";
  }

  auto cleanup = std::async(std::launch::async,
                            [this] { shutdown_cleanup(program_cleanup_steps(bridge_, state_), "window_close"); });
  const bool ended = cleanup.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the program's clean-up did not end within 30 s";
  if (!ended) {
    // Lets a writer held in the FIFO's open go, so that the test ends; it is read until then.
    const int reader = ::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    cleanup.wait();
    if (reader >= 0) ::close(reader);
  }
  std::error_code ignored;
  fs::remove(probe, ignored);
}

}  // namespace
}  // namespace zanthore
