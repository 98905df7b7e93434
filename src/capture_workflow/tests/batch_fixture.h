// The fixture of the workflow tests on the stand-in bridge: two listed cameras, a pipeline with a
// session and no workers, a ready runtime record, and helpers to register cameras, build
// requests and read what the pipeline and the capture folder hold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "capture_workflow/tests/workflow_test_support.h"
#include "common/error_code.h"
#include "common/program_paths.h"
#include "vrex_framework/Runtime.h"
#include "vrex_testing/ChildProcess.h"
#include "zanthore_testing/ample_disk.h"
#include "zanthore_testing/fake_bridge_control.h"

namespace zanthore::workflow_testing {

namespace fs = std::filesystem;
using namespace capture_workflow;
using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline ::testing::AssertionResult fails_with(const std::string& text, const std::string& code, const Params& params = {}) {
  const auto error = parse_envelope(text);
  if (!error) return ::testing::AssertionFailure() << "not an envelope: " << text;
  if (error->code() != code || Params(error->params().begin(), error->params().end()) != params) {
    return ::testing::AssertionFailure() << "got " << text << ", expected " << code;
  }
  return ::testing::AssertionSuccess();
}

inline std::string listed(const std::vector<std::string>& ids) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& id : ids) {
    devices.push_back({{"device_id", id}, {"device_name", "Camera " + id}, {"manufacturer", "Maker"},
                       {"plugin_id", "KeloCamera"}, {"bus_type", "gige"}, {"device_path", ""}, {"is_virtual", false}});
  }
  return devices.dump();
}

inline std::size_t count_calls(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

class BatchFixture : public ::testing::Test {
 protected:
  BatchFixture() {
    state_->camera_manager = CameraManager::create(fake_.library());
    fake_.set("DEVICES_JSON", listed({"cam-a", "cam-b"}));
    const fs::path program_folder = exe_dir().value();
    PipelineOptions options = PipelineOptions::in_program_folder(program_folder);
    options.free_space = testing_support::ample_free_space;
    options.data_root = data_.path() / "pipeline";
    options.encode_workers = 0;
    options.upload_workers = 0;
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));
    // Stored without recovery: its orphan scan would walk the capture cache beside the test program,
    // which the tests running in parallel share.
    {
      auto pipeline_state = state_->capture_pipeline->lock_state();
      pipeline_state->session = PipelineSession{"https://api.example", "token", "p1", user_};
      pipeline_state->manifest.project_id = "p1";
    }
    // The projector double answers each step at once: a run waits for its answers with the
    // program's own time-out (10 s), which a busy machine's pauses stay well within. A check of
    // that time-out sets a short one of its own.
    change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& runtime) {
      runtime.pc_ready = true;
      runtime.projector_ids = {1, 2};
      runtime.refresh_can_start_active_capture();
    });
  }
  // The workflows' parts of the fixture's state, as a command call gets them.
  CaptureWorkflowContext workflow() { return capture_workflow_context(*state_); }

  ~BatchFixture() override {
    std::error_code ignored;
    fs::remove_all(exe_dir().value() / "vrex" / "3dmapping" / user_, ignored);
  }

  void register_cameras(const std::vector<std::string>& ids, std::optional<double> exposure = std::nullopt) {
    register_ready_cameras(*state_->sampling_devices, ids, false, exposure);
  }

  BatchCaptureWorkflowRequest request(std::vector<std::string> devices, std::vector<std::int32_t> projectors) {
    BatchCaptureWorkflowRequest request;
    request.device_ids = std::move(devices);
    request.projector_ids = std::move(projectors);
    request.mode = " Image ";
    request.user_id = user_;
    request.project_id = "p1";
    request.brightness = 0.8;
    request.width = 1920;
    request.height = 1080;
    request.image_pattern_settle_ms = 0;
    request.image_interval_ms = 0;
    return request;
  }

  WorkspaceMqttRuntime runtime_record() {
    auto guard = state_->workspace_runtime->lock();
    return **guard;
  }
  fs::path capture_folder() const { return exe_dir().value() / "vrex" / "3dmapping" / user_ / "p1" / "capture"; }
  static std::size_t files_below(const fs::path& folder) {
    std::size_t files = 0;
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(folder, ignored), end; it != end; it.increment(ignored)) {
      if (it->is_regular_file()) ++files;
    }
    return files;
  }
  std::vector<PipelineUnit> units() { return state_->capture_pipeline->lock_state()->manifest.units; }

  FakeBridge fake_;
  TempDir data_;
  TestState state_;
  const std::string user_ = "u-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  vrex::framework::Runtime runtime_;
};

// With a projector double answering on the session's queue.
class ProjectorFixture : public BatchFixture {
 protected:
  ProjectorFixture()
      : projector_(*state_, enter_test_session(*state_->workspace_mqtt_session, "Gige-TEST", {user_, "p1"})) {}

  // Every message queued so far, once the double has taken them all (called after a run ended).
  std::vector<OutgoingMqttMessage> settled() {
    EXPECT_TRUE(projector_.wait_drained()) << "the projector double did not take the queued messages within 10 s";
    return projector_.received();
  }
  std::vector<std::string> actions() {
    std::vector<std::string> lines;
    for (const auto& message : settled()) lines.push_back(message.action);
    return lines;
  }
  std::size_t count(const std::string& action) {
    const auto all = actions();
    return std::count(all.begin(), all.end(), action);
  }

  ProjectorDouble projector_;
};

}  // namespace zanthore::workflow_testing
