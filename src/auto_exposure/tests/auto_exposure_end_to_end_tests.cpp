// The auto exposure run end to end: the workspace's MQTT worker against mosquitto, render-sim as
// the rendering application writing its scene file, and two simulated industrial cameras behind
// the staged bridge that read that scene: every pixel gains 1 grey per ms of exposure, and the lit
// region 5 more under white at brightness 0.8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state.h"
#include "auto_exposure/auto_exposure_run.h"
#include "camera/camera_manager.h"
#include "mqtt/mqtt_worker.h"
#include "render_sim.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"

namespace {

using namespace zanthore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kScenario = R"({"cameras": [
  {"serial": "AE1", "transport": "gige", "pixel_formats": ["Mono8"], "width": 64, "height": 48,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 30, "min": 1, "max": 1000},
   "scene_level": 1, "projector_level": 6.25, "lit_region": {"x": 16, "y": 12, "width": 32, "height": 24}},
  {"serial": "AE2", "transport": "usb", "pixel_formats": ["Mono8"], "width": 64, "height": 48,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 30, "min": 1, "max": 1000},
   "scene_level": 1, "projector_level": 6.25, "lit_region": {"x": 8, "y": 8, "width": 40, "height": 30}}
]})";
const std::vector<std::string> kCameras{"kelo_AE1", "kelo_AE2"};

// The simulators read their variables when the bridge first enumerates, so both are fixed for the
// whole process: the scenario and the scene file lie in one folder of the process.
const fs::path kFolder = [] {
  const fs::path folder = fs::temp_directory_path() / ("vrex-auto-exposure-e2e-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "scenario.json") << kScenario;
  ::setenv("VREX_MVS_SCENARIO", (folder / "scenario.json").c_str(), 1);
  ::setenv("VREX_SIM_SCENE", (folder / "scene.json").c_str(), 1);
  return folder;
}();
const int kRemoveFolderAtExit = std::atexit([] {
  std::error_code ignored;
  fs::remove_all(kFolder, ignored);
});

class AutoExposureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove(kFolder / "scene.json", ignored);
    state_.camera_manager = CameraManager::create(bridge_);
    auto map = state_.sampling_devices->lock();
    for (const auto& id : kCameras) {
      SamplingDevice record;
      record.device_id = id;
      record.device_name = id;
      record.ready = true;
      (*map)->emplace(id, record);
    }
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    state_.workspace_mqtt_session.lock().value()->reset();
    state_.camera_manager->shutdown();
  }

  // render-sim on the broker, writing the scene file or not; then the workspace entered as the
  // session command does, with the state's own runtime record and registry.
  void enter_workspace(bool scene_link) {
    render_sim::Options options;
    options.port = broker_.port();
    options.username = "vrex-user";
    options.password = "vrex-secret";
    options.business_user = "tester";
    options.project = "auto-exposure";
    if (scene_link) options.scene_file = kFolder / "scene.json";
    sim_ = std::make_unique<render_sim::RenderSim>(options);
    ASSERT_EQ(sim_->start(), std::nullopt);

    auto [handshake_sender, handshake_receiver] = Channel<Result<void>>::open();
    auto [queue_sender, queue_receiver] = MqttOutgoingQueue::open();
    const WorkspaceMqttSessionInfo info{broker_.url(),
                                        render_sim::publish_topic(options),
                                        render_sim::subscribe_topic(options),
                                        "client-ae",
                                        "vrex-user",
                                        "device-ae",
                                        "platform-ae"};
    WorkspaceMqttSession session(queue_sender, info);
    mqtt_service::MqttWorkerConfig config{.handshake = std::move(handshake_sender),
                                          .outgoing = std::move(queue_receiver),
                                          .outgoing_sender = queue_sender,
                                          .info = info,
                                          .endpoint = {"127.0.0.1", broker_.port(), false},
                                          .extra_trust_anchor_pem = std::nullopt,
                                          .client_id = info.client_id,
                                          .user_name = "vrex-user",
                                          .password = "vrex-secret",
                                          .publish_topic = info.publish_topic,
                                          .subscribe_topic = info.subscribe_topic,
                                          .will_message = std::nullopt,
                                          .app_version = "1.0.0-test",
                                          .stop = session.stop,
                                          .runtime = state_.workspace_runtime,
                                          .sampling_devices = state_.sampling_devices,
                                          .controlled_photo = {},
                                          .log = {}};
    session.worker.emplace(mqtt_service::run_mqtt_worker, std::move(config));
    auto handshake = handshake_receiver.receive_for(10s);
    ASSERT_TRUE(handshake) << "no handshake";
    ASSERT_TRUE(handshake.item->ok()) << handshake.item->error();
    state_.workspace_mqtt_session.lock().value()->emplace(std::move(session));
  }

  // The gamma requests render-sim received, as "action device_id[ brightness]".
  std::vector<std::string> gamma_requests() {
    std::vector<std::string> lines;
    for (const auto& message : sim_->received()) {
      const std::string action = message.value("action", "");
      if (action.find("gamma") == std::string::npos) continue;
      std::string line = action + " " + message["data"].value("device_id", "?");
      if (message["data"].contains("brightness")) line += " " + message["data"]["brightness"].dump();
      lines.push_back(line);
    }
    return lines;
  }

  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  AppState state_;
  MosquittoBroker broker_;
  std::unique_ptr<render_sim::RenderSim> sim_;
};

TEST_F(AutoExposureEndToEnd, TheLitRegionUnderWhiteGivesEightStepsForEachCamera) {
  enter_workspace(true);
  const auto results = auto_exposure::run_auto_exposure(state_, 0.8);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 2u);
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    const auto& result = (*results)[i];
    SCOPED_TRACE(kCameras[i]);
    EXPECT_EQ(result.device_id, kCameras[i]);
    EXPECT_NEAR(result.estimated_exposure_ms, 33.336, 0.001) << "8 × 4.167 ms, as the camera reads it back";
    const auto fps = state_.camera_manager->get_fps(kCameras[i]);
    ASSERT_TRUE(fps.ok()) << fps.error();
    EXPECT_NEAR(result.fps, *fps, 0.01) << "the camera's own rate";
    const auto stored = state_.sampling_devices->lock().value()->at(kCameras[i]).camera_settings;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->exposure_ms, result.estimated_exposure_ms);
    EXPECT_EQ(stored->fps, result.fps);
  }
  ASSERT_TRUE(sim_->wait_for("end_gamma_white", 5s, 1)) << "the last request reached render-sim";
  EXPECT_EQ(gamma_requests(),
            (std::vector<std::string>{"start_gamma_black kelo_AE1", "start_gamma_black kelo_AE2",
                                      "end_gamma_black kelo_AE1", "end_gamma_black kelo_AE2",
                                      "start_gamma_white kelo_AE1 0.8", "start_gamma_white kelo_AE2 0.8",
                                      "end_gamma_white kelo_AE1", "end_gamma_white kelo_AE2"}));
  EXPECT_EQ(sim_->scene()["state"], "white");
}

TEST_F(AutoExposureEndToEnd, WithoutTheSceneLinkEveryCameraGetsTheDefault) {
  enter_workspace(false);
  const auto results = auto_exposure::run_auto_exposure(state_, 0.8);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 2u);
  for (const auto& result : *results) EXPECT_NEAR(result.estimated_exposure_ms, 20.835, 0.001) << result.device_id;
  EXPECT_FALSE(fs::exists(kFolder / "scene.json"));
}

}  // namespace
