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
#include "app/area_contexts.h"
#include "auto_exposure/auto_exposure_commands.h"
#include "camera/camera_manager.h"
#include "capture_workflow/sampling_devices.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/SimulatorFolder.h"
#include "zanthore_testing/render_sim_workspace.h"
#include "zanthore_testing/own_pipeline_state.h"

namespace {

using namespace zanthore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Under white at brightness 0.8 a lit pixel gains 1 + 6.25 × 0.8 = 6 grey per ms, against 1 under
// black. The longest sample, 10 × 4.167 = 41.67 ms, then gives about 250 grey, which still fits in
// 8 bits; a higher projector level would saturate the last samples and bend the line. The two lit
// regions differ in place and size, so each camera needs its own mask.
const char* kScenario = R"({"cameras": [
  {"serial": "AE1", "transport": "gige", "pixel_formats": ["Mono8"], "width": 64, "height": 48,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 30, "min": 1, "max": 1000},
   "scene_level": 1, "projector_level": 6.25, "lit_region": {"x": 16, "y": 12, "width": 32, "height": 24}},
  {"serial": "AE2", "transport": "usb", "pixel_formats": ["Mono8"], "width": 64, "height": 48,
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "frame_rate": {"value": 30, "min": 1, "max": 1000},
   "scene_level": 1, "projector_level": 6.25, "lit_region": {"x": 8, "y": 8, "width": 40, "height": 30}}
]})";
// Each id is the scenario's serial behind the "kelo_" prefix. The order counts too: the first test
// compares the answer's cameras with this list index by index.
const std::vector<std::string> kCameras{"kelo_AE1", "kelo_AE2"};

// Both tests share this one folder, which is why SetUp clears the scene file out of it.
const fs::path kFolder = simulatorFolder("vrex-auto-exposure-e2e", kScenario);

// Puts the page's commands on a test host over one shared state. A test calls enter_workspace
// first, which starts render-sim, joins the workspace and registers the cameras, and only then
// invokes the run.
class AutoExposureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    // A scene file left by the other test would let the cameras see a projector, and would break
    // the check that no file exists. The error_code overload keeps a failed removal from throwing.
    fs::remove(kFolder / "scene.json", ignored);
    state_->camera_manager = CameraManager::create(bridge_);
    // The context is built from the state at each command call, so it reflects what
    // enter_workspace has set up by then.
    add_auto_exposure_commands(table_, [state = state_] { return auto_exposure_context(*state); });
    add_sampling_device_commands(table_, [state = state_] { return capture_workflow_context(*state); });
    vrex::framework::Builder builder;
    builder.manage(state_);
    builder.invokeHandler(table_.handler());
    app_ = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }

  void TearDown() override {
    // The host goes first, so that no command can arrive while the session and the cameras under
    // it are shut down. The simulator is null when a test stopped before creating it.
    app_.reset();
    if (sim_) sim_->stop();
    (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state_), "test_end");
    state_->camera_manager->shutdown();
  }

  // render-sim on the broker, writing the scene file or not; then the workspace entered.
  void enter_workspace(bool scene_link) {
    // Without a scene path render-sim still takes part in the workspace, but the cameras have no
    // file to read the projectors' state from.
    const render_sim::Options options = testing_support::render_sim_options(
        broker_, "auto-exposure", scene_link ? std::optional(kFolder / "scene.json") : std::nullopt);
    sim_ = std::make_unique<render_sim::RenderSim>(options);
    ASSERT_EQ(sim_->start(), std::nullopt);
    const auto entered =
        testing_support::enter_render_sim_workspace(workspace_mqtt_context(*state_), broker_, options, "ae");
    ASSERT_TRUE(entered.ok()) << entered.error();

    // The page registers both cameras as ready.
    nlohmann::json devices = nlohmann::json::array();
    // Only the ready flag lets a camera into the run; initReady stays false to show that it is not
    // needed.
    for (const auto& id : kCameras)
      devices.push_back({{"deviceId", id}, {"deviceName", id}, {"ready", true}, {"initReady", false}});
    invoke("set_sampling_devices_ready", {{"request", {{"devices", devices}}}});
  }

  // A page command through the command table on the test host; its answer as JSON. The auto
  // exposure run takes seconds, which a busy machine may stretch.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    // The checks below are EXPECT and not ASSERT because a function that returns a value cannot
    // use ASSERT; a refused command gives a null JSON value.
    const auto outcome = app_->host().invoke(command, vrex::framework::InvokePayload::fromJson(args.dump()), 120s);
    EXPECT_TRUE(outcome.answered) << command;
    EXPECT_TRUE(outcome.response.ok) << command << ": " << outcome.response.body;
    return outcome.response.ok ? nlohmann::json::parse(outcome.response.body) : nlohmann::json{};
  }

  // The gamma requests render-sim received, as "action device_id[ brightness]".
  std::vector<std::string> gamma_requests() {
    std::vector<std::string> lines;
    for (const auto& message : sim_->received()) {
      const std::string action = message.value("action", "");
      if (action.find("gamma") == std::string::npos) continue;
      // A request without a device id shows up as "?", so it fails the comparison as readable text
      // instead of throwing.
      std::string line = action + " " + message["data"].value("device_id", "?");
      if (message["data"].contains("brightness")) line += " " + message["data"]["brightness"].dump();
      lines.push_back(line);
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the declarations run from what is used to what uses
  // it: the bridge outlives the state, and the broker outlives the simulator connected to it.
  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  std::shared_ptr<AppState> state_ = std::make_shared<testing_support::OwnPipelineState>();
  CommandTable table_;
  std::unique_ptr<vrex::framework::TestApp> app_;
  MosquittoBroker broker_;
  std::unique_ptr<render_sim::RenderSim> sim_;
};

// At 6 grey per ms the target of 200 is reached at 33.33 ms, and the nearest grid step is 8 ×
// 4.167 = 33.336 ms. The lit regions differ but the slope is the same, so both cameras must land
// on the same step.
TEST_F(AutoExposureEndToEnd, TheLitRegionUnderWhiteGivesEightStepsForEachCamera) {
  enter_workspace(true);
  const auto answer = invoke("estimate_exposure_and_apply", {{"brightness", 0.8}});
  ASSERT_EQ(answer["cameras"].size(), 2u) << answer.dump();
  const auto registry = invoke("sampling_devices_runtime", nlohmann::json::object());
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    const auto& result = answer["cameras"][i];
    SCOPED_TRACE(kCameras[i]);
    EXPECT_EQ(result["deviceId"], kCameras[i]);
    const double exposure = result["estimatedExposureMs"].get<double>();
    EXPECT_NEAR(exposure, 33.336, 0.001) << "8 × 4.167 ms, as the camera reads it back";
    const auto fps = state_->camera_manager->get_fps(kCameras[i]);
    ASSERT_TRUE(fps.ok()) << fps.error();
    EXPECT_NEAR(result["fps"].get<double>(), *fps, 0.01) << "the camera's own rate";
    // The page reads the applied values back as the camera's saved settings.
    nlohmann::json settings;
    // Looked up by id, so the registry's order does not matter. A camera that is missing leaves
    // the settings null, and the comparison below fails.
    for (const auto& device : registry["devices"]) {
      if (device["deviceId"] == kCameras[i]) settings = device["cameraSettings"];
    }
    EXPECT_EQ(settings, (nlohmann::json{{"exposureMs", result["estimatedExposureMs"]}, {"fps", result["fps"]}}))
        << registry.dump();
  }
  // Requests are only queued when published, so the command can answer before the last one has
  // travelled through the broker. Reading the list without this wait could find it short.
  ASSERT_TRUE(sim_->wait_for("end_gamma_white", 5s, 1)) << "the last request reached render-sim";
  // Black is started and ended on both cameras before white begins, and only the white start
  // carries the brightness.
  EXPECT_EQ(gamma_requests(),
            (std::vector<std::string>{"start_gamma_black kelo_AE1", "start_gamma_black kelo_AE2",
                                      "end_gamma_black kelo_AE1", "end_gamma_black kelo_AE2",
                                      "start_gamma_white kelo_AE1 0.8", "start_gamma_white kelo_AE2 0.8",
                                      "end_gamma_white kelo_AE1", "end_gamma_white kelo_AE2"}));
  // Ending white does not turn the scene back to black: the last state that was started remains.
  EXPECT_EQ(sim_->scene()["state"], "white");
}

// Black and white frames look alike here, so no lit part can be told apart and the estimate fails.
// The run still succeeds, with the default of 5 × 4.167 = 20.835 ms for each camera.
TEST_F(AutoExposureEndToEnd, WithoutTheSceneLinkEveryCameraGetsTheDefault) {
  enter_workspace(false);
  const auto answer = invoke("estimate_exposure_and_apply", {{"brightness", 0.8}});
  ASSERT_EQ(answer["cameras"].size(), 2u) << answer.dump();
  for (const auto& result : answer["cameras"]) {
    EXPECT_NEAR(result["estimatedExposureMs"].get<double>(), 20.835, 0.001) << result["deviceId"];
  }
  // Confirms the premise: the simulator wrote no scene, so the default did not come from a scene
  // that was read badly.
  EXPECT_FALSE(fs::exists(kFolder / "scene.json"));
}

}  // namespace
