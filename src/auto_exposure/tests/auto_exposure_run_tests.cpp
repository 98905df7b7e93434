// The auto exposure run against the stand-in bridge and a projector double that answers the gamma
// requests through the MQTT routing, so the acknowledgement counters move as under the worker.
#include "auto_exposure/auto_exposure_run.h"
#include "auto_exposure/exposure_estimate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "auto_exposure/auto_exposure_commands.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "mqtt/mqtt_commands.h"
#include "mqtt/mqtt_routing.h"
#include "mqtt/mqtt_session.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/fake_bridge_control.h"

namespace {

using namespace zanthore;
using namespace zanthore::auto_exposure;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr double kDefaultExposure = 20.835;
// Short, but long enough for the double's thread on a busy machine.
const AutoExposureTimings kShortTimings{{1500ms, 5ms}, 1ms};

std::string listed(const std::vector<std::string>& ids) {
  Json devices = Json::array();
  for (const auto& id : ids) {
    devices.push_back({{"device_id", id},
                       {"device_name", "Camera " + id},
                       {"manufacturer", "Maker"},
                       {"plugin_id", "KeloCamera"},
                       {"bus_type", "gige"},
                       {"device_path", ""},
                       {"is_virtual", false}});
  }
  return devices.dump();
}

// Drains the session's queue on its own thread, keeps every request and acknowledges the gamma
// starts it is told to.
class ProjectorDouble {
 public:
  // `with_worker`: the session gets a stand-in for its worker, so that closing it stops and joins
  // one, as a session of the program does.
  ProjectorDouble(AppState& state, bool answer_black, bool answer_white, bool with_worker = false)
      : runtime_(*state.workspace_runtime) {
    auto [sender, receiver] = MqttOutgoingQueue::open();
    {
      auto slot = state.workspace_mqtt_session->lock().value();
      slot->emplace(std::move(sender), WorkspaceMqttSessionInfo{});
      if (with_worker) {
        slot->value().worker.emplace([stop = slot->value().stop] {
          while (!stop->load()) std::this_thread::sleep_for(1ms);
        });
      }
    }
    thread_ = std::thread([this, receiver = std::move(receiver), answer_black, answer_white]() mutable {
      while (!stop_) {
        auto received = receiver.receive_for(5ms);
        if (!received) {
          ++empty_polls_;
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(received.item->action, received.item->data);
        }
        if (on_request) on_request(received.item->action);
        if (received.item->action == "start_gamma_black" && answer_black) {
          mqtt_service::apply_gamma_black_ok(runtime_, "pc2app");
        } else if (received.item->action == "start_gamma_white" && answer_white) {
          mqtt_service::apply_gamma_white_ok(runtime_, "pc2app");
        }
      }
    });
  }
  ~ProjectorDouble() {
    stop_ = true;
    thread_.join();
  }

  // Called on the double's thread with each request's action, before it is answered; set before
  // the run begins.
  std::function<void(const std::string& action)> on_request;

  // The requests in order as "action device_id[ brightness]", once the double has taken every one
  // queued before the call: a poll that began after the call found the queue empty.
  std::vector<std::string> requests() {
    const std::uint64_t polls = empty_polls_;
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return empty_polls_ >= polls + 2; }))
        << "the projector double did not take the queued requests within 10 s";
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [action, data] : requests_) {
      std::string line = action + " " + data.value("device_id", "?");
      if (data.contains("brightness")) line += " " + data["brightness"].dump();
      lines.push_back(line);
    }
    return lines;
  }

 private:
  mqtt_service::RuntimeRecord& runtime_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> requests_;
  std::atomic<std::uint64_t> empty_polls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> each(const std::string& action, const std::vector<std::string>& ids,
                              const std::string& suffix = "") {
  std::vector<std::string> lines;
  for (const auto& id : ids) lines.push_back(action + " " + id + suffix);
  return lines;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class AutoExposureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.camera_manager = CameraManager::create(fake_.library());
    fake_.set("DEVICES_JSON", listed({"cam-a", "cam-b"}));
    register_ready({"cam-a", "cam-b"});
  }

  void register_ready(const std::vector<std::string>& ids) {
    auto map = state_.sampling_devices->lock();
    for (const auto& id : ids) {
      SamplingDevice record;
      record.device_id = id;
      record.device_name = "Camera " + id;
      record.ready = true;
      (*map)->insert_or_assign(id, record);
    }
  }

  std::optional<CameraSettings> stored_settings(const std::string& id) {
    return state_.sampling_devices->lock().value()->at(id).camera_settings;
  }

  // Frames in the order the run captures them: the probes, then per sample of each phase one per
  // camera still in. `fill(camera, phase, sample)` gives the grey of an 8 × 8 frame; sample -1 is
  // the probe; a camera whose capture is scripted to fail gets no frame.
  template <class Fill>
  void push_frames(const std::vector<std::string>& cameras, Fill fill, const std::string& failing = "",
                   int failing_white_sample = -1) {
    for (const auto& camera : cameras) fake_.push_frame(FrameInfo{8, 8, 1, 8, 0, 64}, fill(camera, 'p', -1));
    for (const char phase : {'b', 'w'}) {
      for (int sample = 0; sample < kSampleCount; ++sample) {
        for (const auto& camera : cameras) {
          if (camera == failing && phase == 'w' && sample >= failing_white_sample) continue;
          fake_.push_frame(FrameInfo{8, 8, 1, 8, 0, 64}, fill(camera, phase, sample));
        }
      }
    }
  }

  std::string run_log(double brightness, Result<std::vector<AutoExposureCameraResult>>& out) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    out = run_auto_exposure(auto_exposure_context(state_), brightness, kShortTimings);
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }

  bool leased(const std::string& id) {
    auto slot = state_.camera_manager->slot(id);
    return slot && slot.value()->fields.lock().value()->lease_owner.has_value();
  }

  FakeBridge fake_;
  AppState state_;
};

// Camera "cam-a" sees a lit scene: black k × 4 grey, white k × 25 grey at sample k (6 grey per ms
// under white), whose estimate is 8 steps; every other camera sees one flat grey throughout.
std::uint8_t lit_scene(const std::string& camera, char phase, int sample) {
  if (camera != "cam-a" || sample < 0) return 128;
  return static_cast<std::uint8_t>((sample + 1) * (phase == 'b' ? 4 : 25));
}

TEST_F(AutoExposureRun, EstimatesAppliesAndStoresOneExposurePerCamera) {
  ProjectorDouble projector(state_, true, true);
  push_frames({"cam-a", "cam-b"}, lit_scene);
  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  const std::string log = run_log(0.8, results);
  ASSERT_TRUE(results.ok()) << results.error() << "\n" << log;

  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].device_id, "cam-a");
  EXPECT_EQ((*results)[0].device_name, "Camera cam-a");
  EXPECT_NEAR((*results)[0].estimated_exposure_ms, 33.336, 1e-9);
  EXPECT_NEAR((*results)[0].fps, 1000 / 33.336, 1e-9) << "the stand-in reads back the rate set with it";
  // A scene the projectors do not light: the estimate fails and the default is applied silently.
  EXPECT_EQ((*results)[1].device_id, "cam-b");
  EXPECT_NEAR((*results)[1].estimated_exposure_ms, kDefaultExposure, 1e-9);
  EXPECT_EQ(log.find("[warn]"), std::string::npos) << log;

  const std::vector<std::string> both{"cam-a", "cam-b"};
  EXPECT_EQ(projector.requests(), joined({each("start_gamma_black", both), each("end_gamma_black", both),
                                          each("start_gamma_white", both, " 0.8"), each("end_gamma_white", both)}));
  const auto stored = stored_settings("cam-a");
  ASSERT_TRUE(stored);
  EXPECT_NEAR(stored->exposure_ms.value_or(0), 33.336, 1e-9);
  EXPECT_NEAR(stored->fps.value_or(0), 1000 / 33.336, 1e-9);
  EXPECT_NEAR(stored_settings("cam-b").value().exposure_ms.value_or(0), kDefaultExposure, 1e-9);
  EXPECT_FALSE(leased("cam-a"));
  EXPECT_FALSE(leased("cam-b"));
}

TEST_F(AutoExposureRun, BrightnessOutsideTheRangeIsRefusedBeforeAnythingIsTouched) {
  ProjectorDouble projector(state_, true, true);
  for (const double brightness : {0.19, 1.01, std::numeric_limits<double>::quiet_NaN()}) {
    fake_.clear_call_log();
    const auto results = run_auto_exposure(auto_exposure_context(state_), brightness, kShortTimings);
    ASSERT_FALSE(results.ok()) << brightness;
    EXPECT_EQ(results.error(), AppError("auto_exposure.brightness_out_of_range").to_envelope());
    EXPECT_TRUE(fake_.camera_calls().empty()) << brightness;
  }
  EXPECT_TRUE(projector.requests().empty());
  for (const double brightness : {0.2, 1.0}) {
    const auto results = run_auto_exposure(auto_exposure_context(state_), brightness, kShortTimings);
    EXPECT_TRUE(results.ok()) << brightness << ": " << results.error();
  }
}

TEST_F(AutoExposureRun, WithoutASessionTheFirstBlackRequestFailsAndNothingIsEnded) {
  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  run_log(0.8, results);
  ASSERT_FALSE(results.ok());
  EXPECT_TRUE(is_error_code(results.error(), "mqtt.session_inactive")) << results.error();
  EXPECT_FALSE(leased("cam-a")) << "the leases go with the run";
  // Selection probed each camera once; no sample was taken.
  EXPECT_EQ(fake_.calls("vrex_capture_frame"), 2);
}

TEST_F(AutoExposureRun, NoWhiteAcknowledgementEndsWhiteForEveryCameraAndTimesOut) {
  ProjectorDouble projector(state_, true, false);
  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  run_log(0.5, results);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error(),
            AppError("auto_exposure.mqtt_wait_timeout").with_param("action", "start_gamma_white_ok").to_envelope());
  const std::vector<std::string> both{"cam-a", "cam-b"};
  EXPECT_EQ(projector.requests(), joined({each("start_gamma_black", both), each("end_gamma_black", both),
                                          each("start_gamma_white", both, " 0.5"), each("end_gamma_white", both)}));
  EXPECT_FALSE(stored_settings("cam-a"));
  EXPECT_FALSE(leased("cam-b"));
}

TEST_F(AutoExposureRun, ACameraLeasedElsewhereOrUnregisteredIsLeftOutWithItsLine) {
  fake_.set("DEVICES_JSON", listed({"cam-a", "cam-b", "cam-x"}));
  ProjectorDouble projector(state_, true, true);
  auto other = state_.camera_manager->acquire_lease("cam-b", CameraLeaseOwner::preview);
  ASSERT_TRUE(other.ok());
  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  const std::string log = run_log(0.8, results);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].device_id, "cam-a");
  EXPECT_NE(log.find("[app] [warn] auto exposure excluded camera on open/connect: device_id='cam-b', error='" +
                     camera_manager::busy_error("cam-b", CameraLeaseOwner::preview) + "'."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[app] [warn] auto exposure skipped unregistered camera: device_id='cam-x'."), std::string::npos)
      << log;
  EXPECT_EQ(projector.requests(),
            joined({each("start_gamma_black", {"cam-a"}), each("end_gamma_black", {"cam-a"}),
                    each("start_gamma_white", {"cam-a"}, " 0.8"), each("end_gamma_white", {"cam-a"})}));
}

TEST_F(AutoExposureRun, ACaptureFailingAtTheThirdWhiteSampleGivesThatCameraTheDefault) {
  ProjectorDouble projector(state_, true, true);
  // Both cameras see the lit scene; cam-a's third white capture fails.
  auto both_lit = [](const std::string&, char phase, int sample) { return lit_scene("cam-a", phase, sample); };
  push_frames({"cam-a", "cam-b"}, both_lit, "cam-a", 2);
  const int captures_before_failure = 2 + 2 * kSampleCount + 2 * 2;  // probes, black, two white samples
  for (int i = 0; i < captures_before_failure; ++i) fake_.script("vrex_capture_frame", FakeOutcome{});
  fake_.script("vrex_capture_frame", FakeOutcome::failure(-2, "captureFrame returned false"));

  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  const std::string log = run_log(0.8, results);
  ASSERT_TRUE(results.ok()) << results.error() << "\n" << log;
  ASSERT_EQ(results->size(), 2u);
  EXPECT_NEAR((*results)[0].estimated_exposure_ms, kDefaultExposure, 1e-9);
  EXPECT_NEAR((*results)[0].fps, 1000 / kDefaultExposure, 1e-9);
  EXPECT_NEAR((*results)[1].estimated_exposure_ms, 33.336, 1e-9);
  EXPECT_NE(log.find("[app] [warn] auto exposure excluded camera on capture: device_id='cam-a', exposure_ms=12.501, "
                     "error='"),
            std::string::npos)
      << log;
  // The excluded camera is no longer asked for.
  EXPECT_EQ(projector.requests(),
            joined({each("start_gamma_black", {"cam-a", "cam-b"}), each("end_gamma_black", {"cam-a", "cam-b"}),
                    each("start_gamma_white", {"cam-a", "cam-b"}, " 0.8"), each("end_gamma_white", {"cam-b"})}));
}

TEST_F(AutoExposureRun, NoCameraThatTakesAnExposureFailsTheRun) {
  ProjectorDouble projector(state_, true, true);
  // The probes set their exposure; every later setting is refused, the default's too.
  fake_.script("vrex_set_exposure", FakeOutcome{});
  fake_.script("vrex_set_exposure", FakeOutcome{});
  for (int i = 0; i < 4; ++i) fake_.script("vrex_set_exposure", FakeOutcome::failure(-2, "exposure refused"));

  Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
  const std::string log = run_log(0.8, results);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error(), AppError("auto_exposure.all_cameras_failed").to_envelope());
  for (const char* id : {"cam-a", "cam-b"}) {
    EXPECT_NE(log.find(std::string("auto exposure excluded camera on set_exposure: device_id='") + id +
                       "', exposure_ms=4.167"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("auto exposure skip camera after capture failure: device_id='") + id),
              std::string::npos)
        << log;
  }
  // With both cameras out after the first black sample, white is never asked for.
  EXPECT_EQ(projector.requests(), each("start_gamma_black", {"cam-a", "cam-b"}));
}

TEST_F(AutoExposureRun, SelectionFailuresEndTheRunBeforeAnyProjectorRequest) {
  ProjectorDouble projector(state_, true, true);
  struct Case {
    std::string devices_json;
    std::vector<std::string> ready;
    std::string code;
  };
  const Case cases[] = {
      {"[]", {"cam-a"}, "auto_exposure.no_camera_devices"},
      {listed({"cam-a"}), {}, "auto_exposure.no_ready_sampling_devices"},
      {listed({"cam-z"}), {"cam-a"}, "auto_exposure.no_supported_cameras"},
  };
  for (const auto& c : cases) {
    state_.sampling_devices->lock().value()->clear();
    register_ready(c.ready);
    fake_.set("DEVICES_JSON", c.devices_json);
    const auto results = run_auto_exposure(auto_exposure_context(state_), 0.8, kShortTimings);
    ASSERT_FALSE(results.ok()) << c.code;
    EXPECT_TRUE(is_error_code(results.error(), c.code)) << results.error();
  }
  // A camera whose probe frame cannot be read is unsupported.
  fake_.set("DEVICES_JSON", listed({"cam-a"}));
  register_ready({"cam-a"});
  fake_.push_frame(FrameInfo{8, 8, 2, 16, 0, 128}, 1);
  const auto results = run_auto_exposure(auto_exposure_context(state_), 0.8, kShortTimings);
  EXPECT_TRUE(is_error_code(results.error(), "auto_exposure.no_supported_cameras")) << results.error();
  EXPECT_TRUE(projector.requests().empty());
}

// Whatever ends a run in the middle of a phase, once the projectors received `action`: another
// page's entry (the claim renewed and the workspace's session replaced by the new project's, as an
// entry does), the run's own page leaving the workspace, or the program closing the session. The
// run ends at its next step; the phase under way is ended on the projectors it lit, through the
// session it began on (which the closing waits for), and nothing of it reaches the new project's
// projectors; no later phase, no exposure applied or stored, the leases given back.
class AutoExposureEndedOnItsWay : public AutoExposureRun {
 protected:
  enum class Ending { AnotherEntry, PageLeaves, SessionCloses };

  // The new project's session, stored by the entry that takes the workspace.
  struct NewProject {
    std::optional<MqttOutgoingQueue::Sender> sender;
    std::optional<MqttOutgoingQueue::Receiver> receiver;
    std::size_t sent() {
      std::size_t count = 0;
      while (receiver->receive_for(0ms)) ++count;
      return count;
    }
  };

  // Ends the run as `ending` does, on the double's thread when it receives `action`.
  std::shared_ptr<NewProject> end_on(ProjectorDouble& projector, const std::string& action, Ending ending) {
    auto project = std::make_shared<NewProject>();
    auto [sender, receiver] = MqttOutgoingQueue::open();
    project->sender.emplace(std::move(sender));
    project->receiver.emplace(std::move(receiver));
    projector.on_request = [this, action, project, ending, done = false](const std::string& received) mutable {
      if (received != action || done) return;
      done = true;
      switch (ending) {
        case Ending::AnotherEntry: {
          auto held = claim_->hold(std::nullopt);
          held->renew();
          state_.workspace_mqtt_session->lock().value()->emplace(std::move(*project->sender),
                                                                 WorkspaceMqttSessionInfo{});
          break;
        }
        case Ending::PageLeaves: (void)state_.capture_session->request_workspace_close(); break;
        case Ending::SessionCloses:
          (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(state_), "window_close");
          break;
      }
    };
    return project;
  }

  std::shared_ptr<WorkspaceClaim> claim_ = std::make_shared<WorkspaceClaim>();
};

TEST_F(AutoExposureEndedOnItsWay, ThePhaseUnderWayIsEndedOnTheProjectorsItLitAndNothingMoreIsSent) {
  const std::vector<std::string> both{"cam-a", "cam-b"};
  const auto black = joined({each("start_gamma_black", both), each("end_gamma_black", both)});
  const auto black_and_white = joined({black, each("start_gamma_white", both, " 0.8"), each("end_gamma_white", both)});
  struct Row {
    const char* what;
    Ending ending;
    const char* on;
    bool answer_black;
    std::string code;
    std::vector<std::string> requests;
  };
  const Row rows[] = {
      // Found while waiting for black, which never comes.
      {"another entry, black", Ending::AnotherEntry, "start_gamma_black", false, "workspace.claim_lost", black},
      {"another entry, white", Ending::AnotherEntry, "start_gamma_white", true, "workspace.claim_lost",
       black_and_white},
      {"its page leaves, white", Ending::PageLeaves, "start_gamma_white", true, "workspace.left", black_and_white},
      {"the session closes, white", Ending::SessionCloses, "start_gamma_white", true, "mqtt.session_inactive",
       black_and_white},
  };
  // An acknowledgement waited for takes its whole time-out, which a busy machine's run stays well
  // clear of.
  AutoExposureTimings timings = kShortTimings;
  timings.ack.timeout = vrex::testing::roomFor(kShortTimings.ack.timeout);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ProjectorDouble projector(state_, row.answer_black, true, row.ending == Ending::SessionCloses);
    auto new_project = end_on(projector, row.on, row.ending);
    auto context = auto_exposure_context(state_);
    context.claim = ActClaim(claim_, claim_->current());
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<AutoExposureCameraResult>> results = fail("not run");
    {
      // As the command holds it, so that the page's leaving reaches the run.
      auto session = state_.capture_session->begin(CaptureSessionOwner::AutoExposure);
      ASSERT_TRUE(session.ok());
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      results = run_auto_exposure(context, 0.8, timings);
      const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
      EXPECT_EQ(log.find("closing the session anyway"), std::string::npos) << log;
    }
    ASSERT_FALSE(results.ok());
    EXPECT_EQ(results.error(), AppError(row.code).to_envelope());
    EXPECT_LT(std::chrono::steady_clock::now() - started, timings.ack.timeout)
        << "the run waited for an acknowledgement of the workspace it lost";
    EXPECT_EQ(projector.requests(), row.requests);
    EXPECT_EQ(new_project->sent(), 0u) << "the run reached the new project's projectors";
    EXPECT_FALSE(stored_settings("cam-a"));
    EXPECT_FALSE(stored_settings("cam-b"));
    EXPECT_FALSE(leased("cam-a"));
    EXPECT_FALSE(leased("cam-b"));
  }
}

// The page's command over the same stand-ins, through the command table on the test host.
class AutoExposureCommand : public AutoExposureRun {
 protected:
  void SetUp() override {
    AutoExposureRun::SetUp();
    // The command shares the state; the fixture's own is handed over as the program would.
    state_ptr_ = std::shared_ptr<AppState>(&state_, [](AppState*) {});
    state_.capture_timings.gamma_acknowledgement_timeout = kShortTimings.ack.timeout;
    add_auto_exposure_commands(table_, [state = state_ptr_] { return auto_exposure_context(*state); });
    vrex::framework::Builder builder;
    builder.invokeHandler(table_.handler());
    app_ = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }
  void TearDown() override { app_.reset(); }

  CaptureSessionOwner session_owner() { return state_.capture_session->state.lock().value()->owner; }

  std::shared_ptr<AppState> state_ptr_;
  CommandTable table_;
  std::unique_ptr<vrex::framework::TestApp> app_;
};

TEST_F(AutoExposureCommand, RefusesBadArgumentsAndBrightnessBeforeTouchingAnything) {
  ProjectorDouble projector(state_, true, true);
  fake_.clear_call_log();
  struct Row {
    const char* args;
    std::string error_start;
  };
  const Row rows[] = {
      {"{}", "invalid args `brightness` for command `estimate_exposure_and_apply`"},
      {R"({"brightness":"bright"})", "invalid args `brightness` for command `estimate_exposure_and_apply`"},
      {R"({"brightness":0.19})", AppError("auto_exposure.brightness_out_of_range").to_envelope()},
      {R"({"brightness":1.01})", AppError("auto_exposure.brightness_out_of_range").to_envelope()},
  };
  for (const Row& row : rows) {
    const auto outcome = app_->invoke("estimate_exposure_and_apply", row.args);
    ASSERT_TRUE(outcome.answered) << row.args;
    EXPECT_FALSE(outcome.response.ok) << row.args;
    EXPECT_TRUE(outcome.response.body.starts_with(row.error_start)) << row.args << ": " << outcome.response.body;
  }
  EXPECT_TRUE(fake_.camera_calls().empty());
  EXPECT_TRUE(projector.requests().empty());

  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle) << "a refused brightness never took the session";
}

TEST_F(AutoExposureCommand, HoldsTheCaptureSessionForTheRunAndGivesItBackOnEveryPath) {
  ProjectorDouble projector(state_, true, true);
  fake_.clear_call_log();
  {
    auto manual = state_.capture_session->begin(CaptureSessionOwner::Manual);
    ASSERT_TRUE(manual.ok());
    const auto busy = app_->invoke("estimate_exposure_and_apply", R"({"brightness":0.8})");
    EXPECT_EQ(busy.response.body, AppError("capture.session_busy").with_param("owner", "Manual").to_envelope());
    EXPECT_TRUE(fake_.camera_calls().empty());
  }

  // Another command sees the session held while the run goes on.
  std::atomic<bool> seen_held{false};
  std::atomic<bool> run_over{false};
  std::thread watcher([&] {
    vrex::testing::waitUntil(
        [&] {
          seen_held = seen_held || session_owner() == CaptureSessionOwner::AutoExposure;
          return seen_held || run_over;
        },
        60s);
  });
  const auto ran = app_->host().invoke("estimate_exposure_and_apply",
                                       vrex::framework::InvokePayload::fromJson(R"({"brightness":0.8})"), 60s);
  run_over = true;
  watcher.join();
  EXPECT_TRUE(ran.response.ok) << ran.response.body;
  EXPECT_TRUE(seen_held);
  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle);

  state_.sampling_devices->lock().value()->clear();
  const auto none_ready = app_->invoke("estimate_exposure_and_apply", R"({"brightness":0.8})");
  EXPECT_EQ(none_ready.response.body, AppError("auto_exposure.no_ready_sampling_devices").to_envelope());
  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle);
  EXPECT_EQ(projector.requests().size(), 8u) << "only the one run asked the projectors";
}

TEST_F(AutoExposureCommand, AnswersTheAppliedExposuresOfTheRun) {
  ProjectorDouble projector(state_, true, true);
  push_frames({"cam-a", "cam-b"}, lit_scene);
  testing::internal::CaptureStdout();
  const auto outcome = app_->host().invoke("estimate_exposure_and_apply",
                                           vrex::framework::InvokePayload::fromJson(R"({"brightness":0.8})"), 60s);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome.answered);
  ASSERT_TRUE(outcome.response.ok) << outcome.response.body;
  const Json body = Json::parse(outcome.response.body);
  ASSERT_EQ(body["cameras"].size(), 2u);
  EXPECT_EQ(body["cameras"][0]["deviceId"], "cam-a");
  EXPECT_EQ(body["cameras"][0]["deviceName"], "Camera cam-a");
  EXPECT_NEAR(body["cameras"][0]["estimatedExposureMs"].get<double>(), 33.336, 1e-9);
  EXPECT_NEAR(body["cameras"][0]["fps"].get<double>(), 1000 / 33.336, 1e-9);
  EXPECT_EQ(body["cameras"][1]["deviceId"], "cam-b");
  EXPECT_NEAR(body["cameras"][1]["estimatedExposureMs"].get<double>(), kDefaultExposure, 1e-9);
  EXPECT_EQ(projector.requests().size(), 8u);
}

// The command keeps the claim the page sent: another page's entry during the run ends it as lost,
// the black phase it began is ended on its projectors, and the page is not told of an exposure
// applied.
TEST_F(AutoExposureCommand, ARunWhoseWorkspaceAnotherEntryTookEndsAsLost) {
  const auto claim = std::make_shared<WorkspaceClaim>();
  const std::string_view checked[] = {"estimate_exposure_and_apply"};
  table_.check_claims(claim, checked);
  ProjectorDouble projector(state_, false, true);
  projector.on_request = [claim, taken = false](const std::string& action) mutable {
    if (action != "start_gamma_black" || taken) return;
    taken = true;
    claim->hold(std::nullopt)->renew();
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto outcome = app_->host().invoke(
      "estimate_exposure_and_apply", vrex::framework::InvokePayload::fromJson(R"({"brightness":0.8,"claim":1})"), 60s);
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.answered);
  EXPECT_EQ(outcome.response.body, AppError("workspace.claim_lost").to_envelope());
  EXPECT_NE(log.find("auto exposure ended: another entry or leaving replaced the workspace it began in"),
            std::string::npos)
      << log;
  EXPECT_EQ(projector.requests(),
            joined({each("start_gamma_black", {"cam-a", "cam-b"}), each("end_gamma_black", {"cam-a", "cam-b"})}));
  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle);
}

// The page's own leaving during the white phase: the leaving lets go of the page's claim while it
// waits, so that the run, which checks that claim at each step, ends at its next one with
// workspace.left and ends white on its projectors; the leaving answers well within the bound it
// would wait for a run that does not end, and the cameras are free.
TEST_F(AutoExposureCommand, ALeavingOfTheRunsOwnPageEndsItAtItsNextStepAndAnswersAtOnce) {
  const auto claim = std::make_shared<WorkspaceClaim>();
  add_mqtt_commands(
      table_, claim, [state = state_ptr_] { return workspace_mqtt_context(*state); },
      program_cleanup_steps(state_.camera_manager->bridge(), state_ptr_));
  const std::string_view checked[] = {"estimate_exposure_and_apply", "leave_workspace_mqtt"};
  table_.check_claims(claim, checked);
  ProjectorDouble projector(state_, true, true);
  std::promise<void> white;
  projector.on_request = [&white, seen = false](const std::string& action) mutable {
    if (action != "start_gamma_white" || seen) return;
    seen = true;
    white.set_value();
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto estimating = std::async(std::launch::async, [this] {
    return app_->host().invoke("estimate_exposure_and_apply",
                               vrex::framework::InvokePayload::fromJson(R"({"brightness":0.8,"claim":1})"), 60s);
  });
  const bool white_seen = white.get_future().wait_for(30s) == std::future_status::ready;
  const auto leaving_started = std::chrono::steady_clock::now();
  const auto left = app_->invoke("leave_workspace_mqtt", R"({"claim":1})");
  const auto leaving = std::chrono::steady_clock::now() - leaving_started;
  const auto outcome = estimating.get();
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(white_seen) << "the run did not reach its white phase within 30 s\n" << log;
  EXPECT_TRUE(left.response.ok) << left.response.body;
  EXPECT_LT(leaving, mqtt_service::kLeaveCaptureWait) << "the leaving waited out its bound for the run\n" << log;
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << log;
  EXPECT_EQ(outcome.response.body, AppError("workspace.left").to_envelope());
  EXPECT_NE(log.find("auto exposure ended: its page left the workspace; nothing applied."), std::string::npos) << log;
  const std::vector<std::string> both{"cam-a", "cam-b"};
  EXPECT_EQ(projector.requests(), joined({each("start_gamma_black", both), each("end_gamma_black", both),
                                          each("start_gamma_white", both, " 0.8"), each("end_gamma_white", both)}));
  EXPECT_EQ(claim->current(), 1u) << "a page's own leaving keeps its claim";
  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle);
  EXPECT_FALSE(leased("cam-a"));
  EXPECT_FALSE(leased("cam-b"));
  EXPECT_FALSE(stored_settings("cam-a"));
}

TEST(AppliedCameraResult, TakesTheReadBackOrDerivesItFromTheAppliedExposure) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const CameraDevice device{"cam-a", "Camera A", "", "", "", "", false};
  struct Case {
    std::optional<double> exposure, fps;
    double expected_exposure, expected_fps;
  };
  const Case cases[] = {
      {20.8, 48.0, 20.8, 48.0},
      {std::nullopt, std::nullopt, 20.835, 1000 / 20.835},
      {kNaN, 0.0, 20.835, 1000 / 20.835},
      {std::nullopt, 30.0, 20.835, 30.0},
  };
  for (const auto& c : cases) {
    const auto result = applied_camera_result(device, 20.835, c.exposure, c.fps);
    EXPECT_EQ(result.device_id, "cam-a");
    EXPECT_EQ(result.device_name, "Camera A");
    EXPECT_DOUBLE_EQ(result.estimated_exposure_ms, c.expected_exposure);
    EXPECT_DOUBLE_EQ(result.fps, c.expected_fps);
  }
}

}  // namespace

// A preview is handed over only when it shows a camera the run takes: the record holds the
// camera's "preview" lease, as a running stream does, so a preview left running would keep that
// camera out of the run.
TEST_F(AutoExposureCommand, StopsAPreviewOfAReadyCameraAndKeepsOneOfAnotherCamera) {
  ProjectorDouble projector(state_, true, true);
  struct Row {
    const char* previewed;
    bool stopped;
  };
  for (const Row row : {Row{"cam-a", true}, Row{"cam-c", false}}) {
    SCOPED_TRACE(row.previewed);
    {
      auto lease = state_.camera_manager->acquire_lease(row.previewed, CameraLeaseOwner::preview).value();
      state_.preview_stream->lock().value()->emplace(PreviewStream{
          .device_id = row.previewed,
          .url = std::string("http://127.0.0.1:0/") + row.previewed,
          .lease = std::move(lease),
          .stop_flag = std::make_shared<std::atomic<bool>>(false),
          .capture_thread = std::nullopt,
          .server_thread = std::nullopt,
          .on_stopped = {},
      });
    }
    push_frames({"cam-a", "cam-b"}, lit_scene);
    LogObserver log;
    testing::internal::CaptureStdout();
    const auto outcome = app_->host().invoke("estimate_exposure_and_apply",
                                             vrex::framework::InvokePayload::fromJson(R"({"brightness":0.8})"), 60s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.response.ok) << outcome.response.body;
    const Json body = Json::parse(outcome.response.body);
    ASSERT_EQ(body["cameras"].size(), 2u);
    EXPECT_NEAR(body["cameras"][0]["estimatedExposureMs"].get<double>(), 33.336, 1e-9) << "cam-a was in the run";

    const auto stopping = log.messages_with("PreviewStream: stopping.");
    const auto kept = preview_stream::running_device_id(*state_.preview_stream);
    if (row.stopped) {
      // The log never shows the stream's path, which is its key.
      EXPECT_EQ(stopping, std::vector<std::string>{"PreviewStream: stopping. reason='auto_exposure_handoff', "
                                                   "url='http://127.0.0.1:0/***/preview.mjpeg'."});
      EXPECT_EQ(kept, std::nullopt);
    } else {
      EXPECT_TRUE(stopping.empty());
      EXPECT_EQ(kept, std::optional<std::string>("cam-c"));
      EXPECT_TRUE(leased("cam-c"));
      ASSERT_TRUE(preview_stream::stop_if_running(*state_.preview_stream, "test").ok());
    }
    EXPECT_FALSE(leased(row.previewed));
  }
}

TEST_F(AutoExposureCommand, APoisonedPreviewLockEndsTheCommandAsThatComponent) {
  ProjectorDouble projector(state_, true, true);
  fake_.clear_call_log();
  state_.preview_stream->poison_for_testing();
  const auto outcome = app_->invoke("estimate_exposure_and_apply", R"({"brightness":0.8})");
  EXPECT_EQ(outcome.response.body, state_poisoned_error("auto_exposure.preview_stream"));
  EXPECT_TRUE(fake_.camera_calls().empty());
  EXPECT_TRUE(projector.requests().empty());
  EXPECT_EQ(session_owner(), CaptureSessionOwner::Idle);
}
