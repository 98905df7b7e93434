// The video batch and the single-device capture against the stand-in bridge and a projector double
// on the session's queue: cameras that fail at the reservation, the channel probe or the 16 fps
// gate, recordings whose pattern never ends, thumbnails that fail, cancels, the preconditions of
// the single-device command and its image and video modes.
#include "capture_workflow/single_capture.h"
#include "capture_workflow/video_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/tests/batch_fixture.h"
#include "common/app_log.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using namespace workflow_testing;

// The data of every message with this action, in order.
std::vector<nlohmann::json> data_of(const std::vector<OutgoingMqttMessage>& messages, const std::string& action) {
  std::vector<nlohmann::json> found;
  for (const auto& message : messages) {
    if (message.action == action) found.push_back(message.data);
  }
  return found;
}

// Keeps one entry per message: a message without a device id shows up as "(none)" instead of being
// dropped. Comparing the list therefore checks the number and order of messages as well as their
// devices.
std::vector<std::string> device_ids_of(const std::vector<nlohmann::json>& data) {
  std::vector<std::string> ids;
  for (const auto& item : data) ids.push_back(item.value("device_id", "(none)"));
  return ids;
}

// Adds request builders, a background cancel and release checks to the projector fixture. The
// projector's message list and the log observer run through a whole test, so tests with several
// runs take a count beforehand or add up the earlier runs.
class VideoCapture : public ProjectorFixture {
 protected:
  BatchCaptureWorkflowRequest video_request(std::vector<std::string> devices, std::vector<std::int32_t> projectors) {
    auto req = request(std::move(devices), std::move(projectors));
    req.mode = "video";
    return req;
  }

  // The mode is passed on untouched, so tests can hand in blanks and capitals. A settle of 0
  // spares image runs a pause at each of their 24 patterns; the settle test overrides it.
  CaptureWorkflowRequest single(std::string mode, std::vector<std::int32_t> projectors) {
    CaptureWorkflowRequest req;
    req.mode = std::move(mode);
    req.user_id = user_;
    req.project_id = "p1";
    req.sampling_device_id = "cam-a";
    req.projector_ids = std::move(projectors);
    req.brightness = 0.8;
    req.fps = 30;
    req.width = 1920;
    req.height = 1080;
    req.channels = 1;
    req.image_pattern_settle_ms = 0;
    return req;
  }

  // Waits, on another thread, until `ready` holds, then requests the cancel; joined by the test.
  void cancel_when(std::function<bool()> ready) {
    // The predicate is moved into the thread because it outlives this call. Whatever the predicate
    // captures by reference must live until the join.
    canceller_ = std::thread([this, ready = std::move(ready)] {
      // If the condition does not come true in time, the thread ends without cancelling and the
      // test fails on its own expectations.
      if (!vrex::testing::waitUntil(ready, 300s)) return;
      // Stamped before the request, so the measured time covers the whole reaction to the cancel.
      cancelled_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
      (void)state_->capture_session->request_cancel();
    });
  }
  // How long ago the cancel was requested.
  std::chrono::steady_clock::duration since_cancel() const {
    // While no cancel has been stamped the stored count is 0 and the result is the time since the
    // clock's epoch.
    return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(cancelled_at_.load());
  }
  // Counts what has arrived up to now, over the whole test, which makes it usable as a polling
  // condition.
  std::size_t received(const std::string& action) {
    const auto messages = projector_.received();
    return std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.action == action; });
  }
  void TearDown() override {
    // gtest calls this after a failed ASSERT too. Destroying a std::thread that is still joinable
    // would terminate the test program.
    if (canceller_.joinable()) canceller_.join();
  }

  // Neither the camera nor the session stays taken.
  void expect_released(const std::string& device_id = "cam-a") {
    // Checks by taking: a camera lease or a session still held by the capture would make these
    // calls fail. The session is begun for an owner other than Manual, the one a single capture
    // runs under.
    EXPECT_TRUE(state_->camera_manager->acquire_lease(device_id, CameraLeaseOwner::preview).ok()) << device_id;
    EXPECT_TRUE(state_->capture_session->begin(CaptureSessionOwner::AutoExposure).ok());
  }

  LogObserver log_;
  // One thread is held at a time. Assigning a new one while the old is still joinable terminates
  // the program, so a test that cancels twice must join in between.
  std::thread canceller_;
  std::atomic<std::chrono::steady_clock::rep> cancelled_at_{0};
};

// --- the video batch -----------------------------------------------------------------------------

TEST_F(VideoCapture, AnUnregisteredCameraFailsAndTheNextRecordsEveryProjector) {
  // Leaving cam-x out of the registration is what makes it the unknown device.
  register_cameras({"cam-b"});
  // The probe's frame, then the first projector's thumbnail fails.
  fake_.script("vrex_capture_frame", FakeOutcome{});
  // Scripted outcomes are used up one per call, in order. The probe takes the success, projector
  // 1's thumbnail this failure, and projector 2's thumbnail finds no script and succeeds. One more
  // frame taken before the recordings would shift the failure to the wrong call.
  fake_.script("vrex_capture_frame", FakeOutcome::failure(-5, "frame lost"));
  auto result = run_batch_capture_workflow(workflow(), runtime_, video_request({"cam-x", "cam-b"}, {1, 2}));
  // A camera that fails does not fail the batch; its error sits in its own device entry, in
  // request order.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->mode, "video");
  ASSERT_EQ(result->devices.size(), 2u);
  const auto& unknown = result->devices[0];
  EXPECT_TRUE(fails_with(*unknown.error, "capture.unknown_device", {{"device_id", "cam-x"}}));
  EXPECT_EQ(unknown.location_id, "");
  EXPECT_EQ(unknown.mode, "video");
  const auto& recorded = result->devices[1];
  ASSERT_FALSE(recorded.error) << *recorded.error;
  EXPECT_EQ(recorded.device_name, "Camera cam-b");
  EXPECT_TRUE(recorded.images.empty());
  EXPECT_TRUE(recorded.zips.empty());
  ASSERT_EQ(recorded.videos.size(), 2u);
  const std::string folder = user_ + "/p1/capture/cam-b/";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& video = recorded.videos[i];
    EXPECT_EQ(video.projector_id, static_cast<std::int32_t>(i + 1));
    // One location id serves both projectors, and the projector number in the path keeps their
    // files apart, for example p1/capture/cam-b/1/ and p1/capture/cam-b/2/ below the user's
    // folder.
    EXPECT_EQ(video.file_path, "vrex/3dmapping/" + folder + std::to_string(i + 1) + "/" + recorded.location_id + "/video.mp4");
    EXPECT_EQ(video.remote_file_name, video.file_path);
  }
  // The failed thumbnail leaves the record's paths empty, the other one is written at full size.
  EXPECT_EQ(recorded.videos[0].thumb_path, "");
  EXPECT_EQ(recorded.videos[0].remote_thumb_file_name, "");
  // The thumbnail path can be opened locally, while the remote name checked next is relative to
  // the upload root.
  EXPECT_TRUE(fs::exists(recorded.videos[1].thumb_path));
  EXPECT_EQ(recorded.videos[1].remote_thumb_file_name, "vrex/3dmapping/" + folder + "2/" + recorded.location_id + "/thumb.jpg");
  EXPECT_EQ(log_.messages_with("BatchCapture: video thumbnail skipped. device='cam-b', projector=1, error=").size(), 1u);
  EXPECT_EQ(log_.messages_with("BatchCapture: video camera open failed. device='cam-x'").size(), 1u);

  // Both units are stored encoded and name their thumbnail, the failed one too.
  const auto stored = units();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& unit : stored) {
    EXPECT_EQ(unit.state, PipelineUnitState::Encoded);
    EXPECT_EQ(unit.mode, "video");
    EXPECT_EQ(unit.device_name, "Camera cam-b");
    // A video unit has no raw frames behind it, so raw path, width and frame count stay empty or
    // zero. An image unit carries real values in these fields.
    EXPECT_EQ(unit.raw_path, "");
    EXPECT_EQ(unit.width, 0u);
    EXPECT_EQ(unit.expected_frame_count, 0u);
    EXPECT_EQ(unit.location_id, recorded.location_id);
    EXPECT_NE(unit.thumb_path, "");
    // The unit's local path is the remote name placed below the program's folder, so the two must
    // stay in step.
    EXPECT_EQ(unit.video_path, (exe_dir().value() / unit.remote_video_name).string());
  }
  // Queued for upload at once (no upload workers take them here).
  EXPECT_EQ(state_->capture_pipeline->waiting_upload_ids(),
            (std::vector<std::string>{stored[0].unit_id, stored[1].unit_id}));

  // Per projector: black, the sequence at 16 fps; at the end one white and the completion.
  const auto messages = settled();
  // Two blacks for one camera, one for each projector. The lists here name cam-b alone, so cam-x,
  // which was not reserved, caused no message.
  EXPECT_EQ(device_ids_of(data_of(messages, "start_gamma_black")), (std::vector<std::string>{"cam-b", "cam-b"}));
  const auto patterns = data_of(messages, "start_pattern");
  ASSERT_EQ(patterns.size(), 2u);
  // The whole object is compared, so an additional or missing key would fail as well.
  EXPECT_EQ(patterns[1], (nlohmann::json{{"brightness", 0.8}, {"delay", 0}, {"device_id", "cam-b"}, {"fps", 16.0},
                                         {"location_id", recorded.location_id}, {"projector_id", 2}}));
  EXPECT_EQ(device_ids_of(data_of(messages, "start_gamma_white")), (std::vector<std::string>{"cam-b"}));
  const nlohmann::json completed = {{"device_id", "cam-b"}, {"location_id", recorded.location_id}};
  EXPECT_EQ(data_of(messages, "capture_completed"), std::vector<nlohmann::json>{completed});

  // The recordings go below the program's folder at 16 fps with the request's size and the probed
  // channels; each is stopped once and its frame rate put back afterwards.
  const auto calls = fake_.camera_calls();
  // rfind with position 0 is a starts-with test; the rest of the logged call holds the arguments
  // checked below.
  const auto start = std::find_if(calls.begin(), calls.end(),
                                  [](const auto& call) { return call.rfind("vrex_start_recording_simple", 0) == 0; });
  ASSERT_NE(start, calls.end());
  EXPECT_NE(start->find("path=" + (exe_dir().value() / "vrex/3dmapping" / folder).string() + "1/"), std::string::npos)
      << *start;
  EXPECT_NE(start->find(",bitrate=0,fps=16,size=1920x1080,channels=1"), std::string::npos) << *start;
  EXPECT_EQ(count_calls(calls, "vrex_stop_recording"), 2u);
  // The restore has to be the very last camera call, which puts it after both stops.
  EXPECT_EQ(calls.back(), "vrex_set_fps(1,30)");
  const auto runtime = runtime_record();
  // Two cameras times two projectors make 4 units. The full command ends with the count at the
  // total although cam-x recorded nothing; the video step called directly, as in the progress test
  // below, stops at the units really recorded.
  EXPECT_EQ(runtime.capture_progress_total_units, 4u);
  EXPECT_EQ(runtime.capture_progress_completed_units, 4u);
}

// Each row breaks cam-a in one way and leaves cam-b alone, so every run also shows that the batch
// carries on after an early failure.
TEST_F(VideoCapture, ACameraFailsAtTheProbeOrTheGateBeforeAnyProjectorIsAsked) {
  struct Row {
    std::string name;
    std::function<void(FakeBridge&)> arrange;
    std::string code;
    Params params;
  };
  // The first frame is 4 × 2 pixels with 2 channels, 8 bytes a row and 16 in total. In the last
  // row an exposure of 70 ms allows 1000 / 70 = 14.286 frames a second, below the required 16,
  // whose longest exposure is 1000 / 16 = 62.5 ms.
  const std::vector<Row> rows = {
      {"two channels", [](FakeBridge& f) { f.push_frame(FrameInfo{4, 2, 2, 8, 1, 16}, 9); },
       "camera.unsupported_frame_channels", {{"channels", "2"}}},
      {"probe lost", [](FakeBridge& f) { f.script("vrex_capture_frame", FakeOutcome::failure(-5, "frame lost")); },
       "camera.frame_channel_probe_failed", {}},
      {"70 ms", [](FakeBridge& f) { f.script("vrex_get_exposure", FakeOutcome::value_of(70)); },
       "capture.exposure_too_high",
       {{"exposure_ms", "70.000"}, {"max_exposure_ms", "62.5"}, {"required_fps", "16"}, {"supported_fps", "14.286"}}},
  };
  register_cameras({"cam-a", "cam-b"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The projector's list is not cleared between rows. This count marks where the row's own
    // messages begin, and the erase below drops what came before.
    const std::size_t before = settled().size();
    fake_.clear_call_log();
    row.arrange(fake_);
    auto result = run_batch_capture_workflow(workflow(), runtime_, video_request({"cam-a", "cam-b"}, {1}));
    ASSERT_TRUE(result.ok()) << result.error();
    const auto& failed = result->devices[0];
    ASSERT_TRUE(failed.error);
    const auto error = parse_envelope(*failed.error);
    ASSERT_TRUE(error) << *failed.error;
    EXPECT_EQ(error->code(), row.code);
    // The lost probe has no expected parameters in its row, so there the code alone is compared.
    if (!row.params.empty()) {
      EXPECT_TRUE(fails_with(*failed.error, row.code, row.params));
    }
    EXPECT_EQ(failed.location_id, "");
    EXPECT_FALSE(result->devices[1].error);
    // No message for the failed camera; its frame rate was neither set nor restored.
    auto messages = settled();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before));
    // A message without a device id reads as an empty string here and passes.
    for (const auto& message : messages) EXPECT_NE(message.data.value("device_id", ""), "cam-a") << message.action;
    // The call log was cleared for this row, so the count covers this run alone.
    EXPECT_EQ(count_calls(fake_.camera_calls(), "vrex_set_fps"), 2u) << "16 and back, for cam-b only";
  }
  // The log spans the three rows, so one line means that the 70 ms row alone is reported as a gate
  // failure; the other two end at the probe.
  EXPECT_EQ(log_.messages_with("BatchCapture: video capture gate failed. device='cam-a'").size(), 1u);
}

// The first row fails after the recording has started, the second when it is refused. Both must
// clean up alike: stop, white, no completion notice, and then the next camera.
TEST_F(VideoCapture, AProjectorStepThatFailsStopsTheRecordingWhitensAndTheNextCameraRecords) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Shortened so that the silent row fails quickly. It applies to cam-b as well, whose patterns
  // are answered in time.
  state_->capture_timings.pattern_end_timeout = 600ms;
  const std::vector<Row> rows = {
      {"no pattern end", [&] { projector_.silence("start_pattern"); },
       AppError("capture.pattern_end_timeout").with_param("projector_id", 1).to_envelope()},
      {"recording refused",
       [&] { fake_.script("vrex_start_recording_simple", FakeOutcome::failure(-2, "encoder refused")); }, ""},
  };
  register_cameras({"cam-a", "cam-b"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = settled().size();
    fake_.clear_call_log();
    row.arrange();
    // The stall lasts for cam-a only.
    std::thread release([&] {
      // The white for cam-a is the sign that its failure has been handled, so answering again from
      // then on lets cam-b's patterns end. The search starts at this row's messages, or the white
      // of the first row would end the wait at once in the second. The limit keeps the join from
      // blocking for good.
      vrex::testing::waitUntil(
          [&] {
            const auto messages = projector_.received();
            return std::any_of(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(), [](const auto& m) {
              return m.action == "start_gamma_white" && m.data.value("device_id", "") == "cam-a";
            });
          },
          20s);
      projector_.unsilence("start_pattern");
    });
    auto result = run_batch_capture_workflow(workflow(), runtime_, video_request({"cam-a", "cam-b"}, {1, 2}));
    release.join();
    ASSERT_TRUE(result.ok()) << result.error();
    const auto& failed = result->devices[0];
    ASSERT_TRUE(failed.error);
    // An empty expectation means that the exact text is not compared; the row still requires an
    // error.
    if (!row.error.empty()) {
      EXPECT_EQ(*failed.error, row.error);
    }
    EXPECT_TRUE(failed.videos.empty());
    EXPECT_EQ(result->devices[1].videos.size(), 2u);
    const auto calls = fake_.camera_calls();
    // The stop is called for cam-a even when its start was refused, so the count is the same in
    // both rows.
    EXPECT_EQ(count_calls(calls, "vrex_stop_recording"), 3u) << "once for cam-a, twice for cam-b";
    auto messages = settled();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before));
    // A failed camera gets its white but no completion notice, which the next check shows.
    EXPECT_EQ(device_ids_of(data_of(messages, "start_gamma_white")), (std::vector<std::string>{"cam-a", "cam-b"}));
    EXPECT_EQ(device_ids_of(data_of(messages, "capture_completed")), (std::vector<std::string>{"cam-b"}));
  }
  const auto failed_lines = log_.messages_with("BatchCapture: video device failed; retaining any partial files");
  ASSERT_EQ(failed_lines.size(), 2u);
  // The log line names the candidate file of projector 2 too, although the camera failed at
  // projector 1. One such line is written per row, and the first is checked in detail.
  const std::string names = "candidatePaths=[\"vrex/3dmapping/" + user_ + "/p1/capture/cam-a/1/loc_";
  EXPECT_NE(failed_lines[0].find(names), std::string::npos) << failed_lines[0];
  EXPECT_NE(failed_lines[0].find("/video.mp4\", \"vrex/3dmapping/" + user_ + "/p1/capture/cam-a/2/loc_"),
            std::string::npos) << failed_lines[0];
  // The stop delay follows only a pattern that ended: cam-b's four recordings in the two rows.
  EXPECT_EQ(log_.messages_with("CaptureWorkflow: waiting for recording stop after pattern end delay.").size(), 4u);
  // Only cam-b's units.
  for (const auto& unit : units()) EXPECT_EQ(unit.device_id, "cam-b");
}

// Calls the video step directly, without the surrounding command, to see the progress as the step
// itself leaves it.
TEST_F(VideoCapture, ProgressGrowsByOnePerRecordedProjectorAndAFailedCameraKeepsItsEarlierUnits) {
  register_cameras({"cam-a", "cam-b"});
  const auto req = video_request({"cam-a", "cam-b"}, {1, 2, 3});
  // Starts are used up in order: three for cam-a, the fourth for cam-b's projector 1, and the
  // fifth, for cam-b's projector 2, fails.
  for (int i = 0; i < 4; ++i) fake_.script("vrex_start_recording_simple", FakeOutcome{});
  fake_.script("vrex_start_recording_simple", FakeOutcome::failure(-2, "disk full"));
  // Sets up the progress record that the step then counts in, since the step is called here
  // without the command around it.
  ASSERT_TRUE(begin_capture_progress(workflow(), req));
  auto result = run_batch_video_workflow(workflow(), runtime_, req, "batch_test_1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->devices[0].error);
  EXPECT_EQ(result->devices[0].videos.size(), 3u);
  ASSERT_TRUE(result->devices[1].error);
  // The device entry shows no videos although projector 1 was recorded; that recording lives on as
  // a stored unit, counted at the end.
  EXPECT_TRUE(result->devices[1].videos.empty());
  const auto runtime = runtime_record();
  EXPECT_EQ(runtime.capture_progress_total_units, 6u);
  // Three projectors of cam-a and the first of cam-b. The failed second and the untried third of
  // cam-b add nothing, so the count stays at 4 of 6.
  EXPECT_EQ(runtime.capture_progress_completed_units, 3u + 1u);
  EXPECT_EQ(units().size(), 4u) << "cam-b's first projector stays queued";
}

// A cancel fails the whole command, unlike a camera error, which stays in the device entry and
// lets the batch go on.
TEST_F(VideoCapture, ACancelMidPatternStopsTheRecordingRestoresTheRateAndLeavesNoUnit) {
  register_cameras({"cam-a", "cam-b"});
  projector_.silence("start_pattern");
  // The first pattern request stays unanswered, so when it has arrived the run is waiting for the
  // pattern's end with the recording under way.
  cancel_when([&] { return received("start_pattern") == 1; });
  auto result = run_batch_capture_workflow(workflow(), runtime_, video_request({"cam-a", "cam-b"}, {1, 2}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), AppError("capture.cancelled").to_envelope());
  EXPECT_TRUE(units().empty());
  const auto calls = fake_.camera_calls();
  const auto stop = std::find(calls.begin(), calls.end(), "vrex_stop_recording(1)");
  ASSERT_NE(stop, calls.end());
  // The search starts at the stop, which proves the order: the frame rate goes back after the
  // recording has ended.
  EXPECT_NE(std::find(stop, calls.end(), "vrex_set_fps(1,30)"), calls.end());
  EXPECT_EQ(count_calls(calls, "vrex_stop_recording"), 1u);
  const auto messages = settled();
  // The single black shows that neither projector 2 nor cam-b was begun after the cancel.
  EXPECT_EQ(device_ids_of(data_of(messages, "start_gamma_black")), (std::vector<std::string>{"cam-a"}));
  // The device's own white, then the command's for every requested camera.
  EXPECT_EQ(device_ids_of(data_of(messages, "start_gamma_white")), (std::vector<std::string>{"cam-a", "cam-a", "cam-b"}));
  EXPECT_FALSE(runtime_record().capture_progress_active);
  expect_released();
}

// --- the single-device command ------------------------------------------------------------------

TEST_F(VideoCapture, SingleCapturePreconditionsRefuseInOrderBeforeAnythingIsPublished) {
  // Each row changes one thing in a request and runtime that would otherwise be accepted. The
  // change gets both, because some refusals depend on the request and others on the announced
  // state.
  struct Row {
    std::string name;
    std::function<void(CaptureWorkflowRequest&, WorkspaceMqttRuntime&)> change;
    std::string error;
    bool stale_not_ready = false;  // the flag still false while the last error is already blank
  };
  const std::string last_error = AppError("mqtt.connection_lost").to_envelope();
  // The first two rows also set a user id that would be refused, so getting the projector error
  // proves that the projector list is checked before the path segments.
  const std::vector<Row> rows = {
      {"no projectors", [](auto& r, auto&) { r.projector_ids.clear(); r.user_id = ".."; },
       AppError("capture.projector_queue_empty").to_envelope()},
      {"same projector twice", [](auto& r, auto&) { r.projector_ids = {2, 2}; r.user_id = ".."; },
       AppError("capture.projector_ids_duplicated").to_envelope()},
      {"user escapes", [](auto& r, auto&) { r.user_id = "a/../.."; },
       AppError("capture.invalid_path_segment").with_param("field", "userId").to_envelope()},
      {"project escapes", [](auto& r, auto&) { r.project_id = "..\\x"; },
       AppError("capture.invalid_path_segment").with_param("field", "projectId").to_envelope()},
      {"last error", [&](auto&, auto& rt) { rt.last_error = last_error; }, last_error},
      {"blank last error", [](auto&, auto& rt) { rt.last_error = " \t"; }, AppError("capture.state_not_allowed").to_envelope(),
       true},
      {"no projectors announced", [](auto&, auto& rt) { rt.projector_ids.clear(); },
       AppError("capture.projector_queue_empty").to_envelope()},
      {"pc not ready", [](auto&, auto& rt) { rt.pc_ready = false; }, AppError("capture.pc_not_ready").to_envelope()},
  };
  register_cameras({"cam-a"});
  // Two modes times eight rows give 16 runs, which shows that the refusals do not depend on the
  // mode.
  for (const std::string mode : {"image", "video"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(mode + ": " + row.name);
      auto req = single(mode, {1, 2});
      // The order matters: reset to a ready state, apply the row's change, then recompute the flag
      // from it. The stale flag is forced after the refresh, which would otherwise overwrite it.
      change_locked(*state_->workspace_runtime, [&](WorkspaceMqttRuntime& rt) {
        rt = WorkspaceMqttRuntime{};
        rt.pc_ready = true;
        rt.projector_ids = {1, 2};
        row.change(req, rt);
        rt.refresh_can_start_active_capture();
        if (row.stale_not_ready) rt.can_start_active_capture = false;
      });
      auto result = run_capture_workflow(workflow(), runtime_, req);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.error);
    }
  }
  // The runtime is made ready again, so that the cleared pipeline session is the one thing left to
  // refuse.
  change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& rt) {
    rt = WorkspaceMqttRuntime{};
    rt.pc_ready = true;
    rt.projector_ids = {1, 2};
    rt.refresh_can_start_active_capture();
  });
  state_->capture_pipeline->clear_session();
  EXPECT_EQ(run_capture_workflow(workflow(), runtime_, single("video", {1})).error(),
            AppError("pipeline.session_not_ready").to_envelope());
  // Nothing was cleared in between, so these two checks cover the 16 runs and the one after them.
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(count_calls(fake_.camera_calls(), "vrex_capture_frame"), 0u);
  expect_released();
}

// Takes the steps in turn: a device id of blanks counts as missing, a camera leased elsewhere is
// busy, and an unknown mode is noticed after the camera has been opened.
TEST_F(VideoCapture, SingleCaptureLeasesTheCameraBeforeItLooksAtTheMode) {
  register_cameras({"cam-a"});
  auto blank = single("video", {1});
  blank.sampling_device_id = "  ";
  EXPECT_EQ(run_capture_workflow(workflow(), runtime_, blank).error(),
            AppError("camera.device_id_missing").to_envelope());

  {
    // The lease is held in its own block so that it is gone before the next run needs the camera.
    auto preview = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::preview).value();
    EXPECT_TRUE(fails_with(run_capture_workflow(workflow(), runtime_, single("video", {1})).error(), "camera.busy",
                           {{"device_id", "cam-a"}, {"owner", "preview"}}));
  }
  fake_.clear_call_log();
  auto photo = run_capture_workflow(workflow(), runtime_, single(" Photo ", {1}));
  // The error carries the mode trimmed and in lower case: " Photo " comes back as "photo".
  EXPECT_EQ(photo.error(), AppError("capture.unsupported_mode").with_param("mode", "photo").to_envelope());
  EXPECT_EQ(count_calls(fake_.camera_calls(), "vrex_open_camera"), 1u) << "leased and opened first";
  EXPECT_TRUE(units().empty());
  EXPECT_TRUE(settled().empty());
  expect_released();
}

// Covers the settle time through its log line and two cancelled runs, then completes one image run
// and checks what it stores.
TEST_F(VideoCapture, SingleImageModeSettlesAsAskedAndSizesItsUnitsFromTheWarmUp) {
  register_cameras({"cam-a"});
  // Settle absent and 20000: the first settle is logged, then the run is cancelled.
  for (const auto& [settle, logged] : std::vector<std::pair<std::optional<std::uint64_t>, std::string>>{
           {std::nullopt, "300"}, {20000, "5000"}}) {
    // An absent settle becomes 300 ms and 20000 is capped at 5000, so the line shows the value
    // really used.
    const std::string line = "CaptureWorkflow: waiting for image pattern settle. durationMs=" + logged + ".";
    auto req = single("image", {1});
    req.image_pattern_settle_ms = settle;
    cancel_when([&] { return !log_.messages_with(line).empty(); });
    EXPECT_EQ(run_capture_workflow(workflow(), runtime_, req).error(), AppError("capture.cancelled").to_envelope());
    // In the second round the settle lasts 5 s, so returning within 3 s of the cancel means that
    // the sleep was cut short.
    EXPECT_LT(since_cancel(), 3s) << "the settle sleep notices the cancel";
    // Joined inside the loop for two reasons: the next round assigns a new thread, and the
    // predicate refers to this round's line.
    canceller_.join();
  }
  EXPECT_TRUE(units().empty());
  // Each cancelled run whitened its camera.
  EXPECT_EQ(device_ids_of(data_of(settled(), "start_gamma_white")), (std::vector<std::string>{"cam-a", "cam-a"}));

  // Settle 0, frames of 1280 × 720 against a request of 1920 × 1080.
  for (int i = 0; i < 3 + 24; ++i) fake_.push_frame(FrameInfo{1280, 720, 1, 1280, 1, 1280 * 720}, 7);
  // The 27 frames queued above cover the 24 patterns and the 3 frames taken ahead of them. The
  // mode again arrives with a blank and in capitals.
  auto req = single(" IMAGE", {4});
  auto result = run_capture_workflow(workflow(), runtime_, req);
  ASSERT_TRUE(result.ok()) << result.error();
  // At least one settle for each of the 24 patterns, logged even when it is 0.
  EXPECT_TRUE(log_.messages_with("CaptureWorkflow: waiting for image pattern settle. durationMs=0.").size() >= 24u);
  const auto stored = units();
  ASSERT_EQ(stored.size(), 1u);
  // The size follows the frames really delivered, not the 1920 × 1080 of the request.
  EXPECT_EQ(stored[0].width, 1280u);
  EXPECT_EQ(stored[0].height, 720u);
  EXPECT_EQ(stored[0].expected_frame_count, 24u);
  EXPECT_EQ(stored[0].device_name, "Camera cam-a");
  EXPECT_EQ(stored[0].state, PipelineUnitState::PendingEncode);
  // One byte for each pixel of one channel: 24 × 1280 × 720 = 22118400 bytes, with no header and
  // without the 3 earlier frames.
  EXPECT_EQ(fs::file_size(stored[0].raw_path), 24u * 1280 * 720);
  ASSERT_EQ(result->videos.size(), 1u);
  EXPECT_EQ(result->videos[0].file_path, stored[0].video_path);
  EXPECT_EQ(result->videos[0].thumb_path, stored[0].thumb_path);
  EXPECT_EQ(result->zips.size(), 1u);
  EXPECT_TRUE(result->images.empty());
  // No black frame, no interval, no completion notice; one white with the device.
  EXPECT_EQ(received("start_gamma_black"), 0u);
  EXPECT_EQ(received("capture_completed"), 0u);
  EXPECT_TRUE(log_.messages_with("CaptureWorkflow: waiting for image capture interval").empty());
  // Two whites from the cancelled runs and one from the successful run.
  EXPECT_EQ(device_ids_of(data_of(settled(), "start_gamma_white")),
            (std::vector<std::string>{"cam-a", "cam-a", "cam-a"}));
}

// A cancel late in the run takes back the finished projectors too, both their units and their
// files on disk.
TEST_F(VideoCapture, ACancelInTheThirdProjectorRemovesEveryUnitAndWhitens) {
  register_cameras({"cam-a"});
  // The sixth pattern of the third projector stays unanswered until the cancel ends the run.
  projector_.answer_first("show_pattern_by_index", 48 + 5);
  // Two finished projectors make 2 × 24 = 48 patterns. With 53 answered, the 54th request is the
  // first to wait in vain, and its arrival triggers the cancel.
  cancel_when([&] { return received("show_pattern_by_index") >= 48 + 6; });
  auto result = run_capture_workflow(workflow(), runtime_, single("image", {1, 2, 3}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), AppError("capture.cancelled").to_envelope());
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(files_below(capture_folder()), 0u);
  // Three whites for the one camera, as many as the projectors the run reached.
  EXPECT_EQ(device_ids_of(data_of(settled(), "start_gamma_white")),
            (std::vector<std::string>{"cam-a", "cam-a", "cam-a"}));
  expect_released();
}

// Two runs in one test: the first completes, and the second fails at its second projector and
// shows what is kept.
TEST_F(VideoCapture, SingleVideoModeRecordsEveryProjectorAndATimeOutKeepsTheEarlierUnits) {
  register_cameras({"cam-a"});
  auto result = run_capture_workflow(workflow(), runtime_, single(" Video ", {3, 1}));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->mode, "video");
  ASSERT_EQ(result->videos.size(), 2u);
  // The results follow the order of the request, 3 before 1, and are not sorted.
  EXPECT_EQ(result->videos[0].projector_id, 3);
  EXPECT_EQ(result->videos[0].file_path, "vrex/3dmapping/" + user_ + "/p1/capture/cam-a/3/" + result->location_id + "/video.mp4");
  EXPECT_TRUE(fs::exists(result->videos[0].thumb_path));
  EXPECT_TRUE(result->zips.empty());
  EXPECT_TRUE(result->images.empty());
  EXPECT_EQ(received("start_gamma_white"), 0u) << "no white after a successful video run";
  EXPECT_EQ(received("capture_completed"), 0u);
  auto stored = units();
  ASSERT_EQ(stored.size(), 2u);
  // The single video command stores the bare device id as the name, where image mode and the batch
  // store "Camera cam-a" and the like.
  EXPECT_EQ(stored[0].device_name, "cam-a");
  EXPECT_EQ(stored[0].state, PipelineUnitState::Encoded);
  EXPECT_EQ(fake_.camera_calls().back(), "vrex_set_fps(1,30)");
  EXPECT_EQ(log_.messages_with("CaptureWorkflow: recording completed. context='device=cam-a, projector=3'").size(), 1u);

  // The second projector's sequence never ends.
  state_->capture_timings.pattern_end_timeout = 600ms;
  // The first run's two patterns are already counted, so the second run is measured from here.
  const std::size_t patterns_before = received("start_pattern");
  // Silence sets in once projector 5's request has arrived, so that the next one, for projector 6,
  // gets no answer.
  std::thread stall([&] {
    vrex::testing::waitUntil([&] { return received("start_pattern") == patterns_before + 1; }, 20s);
    projector_.silence("start_pattern");
  });
  auto timed_out = run_capture_workflow(workflow(), runtime_, single("video", {5, 6}));
  stall.join();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), AppError("capture.pattern_end_timeout").with_param("projector_id", 6).to_envelope());
  stored = units();
  // Two units from the first run and projector 5 from the second. A timeout keeps what was
  // finished, whereas a cancel removes it.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].projector_id, 5);
  EXPECT_EQ(received("start_gamma_white"), 0u);
  expect_released();
}

// The first run is held in its unanswered pattern, so the session is surely taken when the second
// one asks for it.
TEST_F(VideoCapture, ASecondSingleCaptureWhileOneRunsIsRefusedAndTheFirstIsCancelled) {
  register_cameras({"cam-a"});
  projector_.silence("start_pattern");
  std::thread first_run([&] {
    auto first = run_capture_workflow(workflow(), runtime_, single("video", {1}));
    EXPECT_EQ(first.error(), AppError("capture.cancelled").to_envelope());
  });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return received("start_pattern") == 1; }, 20s));
  // The refusal names the owner of the running session, not the camera, although both runs ask for
  // cam-a.
  EXPECT_TRUE(fails_with(run_capture_workflow(workflow(), runtime_, single("video", {2})).error(),
                         "capture.session_busy", {{"owner", "Manual"}}));
  // The page's cancel finds the manual capture.
  EXPECT_EQ(controlled_photo_capture::cancel_local_capture(controlled_photo_context(*state_),
                                                           *state_->workspace_mqtt_session, std::nullopt)
                .value(),
            "manual");
  // The white and the removal of the unit belong to the cancelled run, so they are checked after
  // its thread has ended.
  first_run.join();
  // The cancelled run whitens its camera and keeps nothing.
  EXPECT_EQ(device_ids_of(data_of(settled(), "start_gamma_white")), (std::vector<std::string>{"cam-a"}));
  EXPECT_TRUE(units().empty());
  expect_released();
}

// The page's command through the command table: the alias of the device id, and malformed
// requests refused before any camera or projector is touched.
TEST_F(VideoCapture, TheSingleCaptureCommandReadsItsRequestAndRefusesMalformedOnes) {
  register_cameras({"cam-a"});
  CommandTable table;
  add_single_capture_commands(table, workflow_contexts(state_.state));
  vrex::framework::Builder builder;
  builder.manage(state_.state).invokeHandler(table.handler());
  vrex::framework::TestApp app(std::move(builder));
  // The device id is given under mqttDeviceId here; the success below shows that this key is
  // accepted in place of samplingDeviceId.
  const nlohmann::json request = {{"mode", "video"},     {"userId", user_},       {"projectId", "p1"},
                                  {"mqttDeviceId", "cam-a"}, {"projectorIds", {2}}, {"brightness", 0.5},
                                  {"fps", 16},           {"width", 640},          {"height", 480},
                                  {"channels", 1},       {"useHardwareEncoding", false}};
  // The command runs a whole recording with the doubles before it answers, hence the long limit.
  const auto answer = app.host().invoke("run_capture_workflow",
                                        vrex::framework::InvokePayload::fromJson(nlohmann::json{{"request", request}}.dump()), 60s);
  ASSERT_TRUE(answer.answered);
  ASSERT_TRUE(answer.response.ok) << answer.response.body;
  const auto body = nlohmann::json::parse(answer.response.body);
  EXPECT_EQ(body["mode"], "video");
  ASSERT_EQ(body["videos"].size(), 1u);
  EXPECT_EQ(body["videos"][0]["projectorId"], 2);
  // A list without entries is sent as an empty array, not as null and not left out.
  EXPECT_EQ(body["zips"], nlohmann::json::array());

  // Counted after the good run, so that the last check can show that the refused requests
  // published nothing more.
  const std::size_t published = settled().size();
  auto both_keys = request;
  // Both names for the device id together are refused, even though they hold the same value.
  both_keys["samplingDeviceId"] = "cam-a";
  auto fractional = request;
  fractional["width"] = 640.5;
  // Four ways to be malformed: no request at all, a request that is not an object, the doubled
  // device id and a fractional width.
  for (const std::string& bad : {std::string(R"({})"), std::string(R"({"request":"video"})"),
                                nlohmann::json{{"request", both_keys}}.dump(), nlohmann::json{{"request", fractional}}.dump()}) {
    const auto refused = app.invoke("run_capture_workflow", bad);
    // A refusal still has to be answered; an unanswered call would leave the page waiting.
    ASSERT_TRUE(refused.answered) << bad;
    EXPECT_FALSE(refused.response.ok) << bad;
  }
  EXPECT_EQ(settled().size(), published);
}

}  // namespace
}  // namespace zanthore
