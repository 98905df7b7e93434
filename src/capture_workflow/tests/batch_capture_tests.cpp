// The batch capture against the stand-in bridge and a projector double on the session's queue:
// camera reservation and the 16 fps gate, the request's checks and the progress, and the image
// body with cameras that fail, projectors that stall, a cancel and the workspace closing.
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/single_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "camera/camera_commands.h"
#include "capture_workflow/tests/batch_fixture.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/program_paths.h"
#include "preview_stream/preview_stream.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/fake_bridge_control.h"

namespace zanthore {
namespace {

using namespace workflow_testing;

// --- reservation and video preparation ---------------------------------------------------------

using CameraReservation = BatchFixture;

// At 16 frames a second one frame lasts 1000 / 16 = 62.5 ms, the longest exposure allowed. 62.6 ms
// would give 1000 / 62.6 = 15.974 frames, the supported_fps expected in the first row. Zero,
// negative and NaN exposures get a code of their own, because no rate can be worked out from them.
TEST_F(CameraReservation, TheSixteenFpsGateRefusesLongOrUnusableExposuresWithoutTouchingTheCamera) {
  register_cameras({"cam-a"});
  auto lease = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::manual_capture).value();
  ASSERT_TRUE(lease.ensure_connected());
  struct Row {
    double exposure;
    std::string code;
    Params params;
  };
  const std::vector<Row> rows = {
      {62.6, "capture.exposure_too_high",
       {{"exposure_ms", "62.600"}, {"max_exposure_ms", "62.5"}, {"required_fps", "16"}, {"supported_fps", "15.974"}}},
      {0, "capture.exposure_invalid", {{"exposure_ms", "0.000"}, {"required_fps", "16"}}},
      {-3, "capture.exposure_invalid", {{"exposure_ms", "-3.000"}, {"required_fps", "16"}}},
      {kNaN, "capture.exposure_invalid", {{"exposure_ms", "NaN"}, {"required_fps", "16"}}},
  };
  for (const Row& row : rows) {
    fake_.script("vrex_get_exposure", FakeOutcome::value_of(row.exposure));
    // Cleared for each row, so the count below sees the calls of this one preparation and not
    // those of connecting the camera.
    fake_.clear_call_log();
    auto prepared = prepare_video_capture(lease);
    ASSERT_FALSE(prepared.ok()) << row.exposure;
    EXPECT_TRUE(fails_with(prepared.error(), row.code, row.params));
    // A refusal must come before any setting is written, or a camera that was turned down would be
    // left with a changed frame rate.
    const auto calls = fake_.camera_calls();
    EXPECT_EQ(count_calls(calls, "vrex_set_"), 0u) << row.exposure;
  }
  // The limit itself is still accepted: exactly 62.5 ms passes and records at 16.
  fake_.script("vrex_get_exposure", FakeOutcome::value_of(62.5));
  auto prepared = prepare_video_capture(lease);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(prepared->container_fps, 16);
}

// Dropping the prepared value writes the saved frame rate back, but only if it differs noticeably
// from 16. A saved 16.1 is 0.1 away and is left alone, 16.3 is 0.3 away and is restored. When the
// rate could not be read, there is nothing to go back to and no call is made.
TEST_F(CameraReservation, TheFrameRateIsRestoredOnlyWhenItWasReadAndFarFromSixteen) {
  register_cameras({"cam-a"});
  auto lease = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::manual_capture).value();
  ASSERT_TRUE(lease.ensure_connected());
  struct Row {
    std::optional<double> saved;
    bool restored;
  };
  for (const Row& row : std::vector<Row>{{16.1, false}, {16.3, true}, {30, true}, {std::nullopt, false}}) {
    fake_.script("vrex_get_exposure", FakeOutcome::value_of(20));
    fake_.script("vrex_get_fps", row.saved ? FakeOutcome::value_of(*row.saved) : FakeOutcome::failure(-1, "no fps"));
    {
      auto prepared = prepare_video_capture(lease);
      ASSERT_TRUE(prepared.ok()) << prepared.error();
      // Cleared while the preparation is still alive. The end of this block drops it, so the log
      // then holds just what the drop itself did, without the writes made while preparing.
      fake_.clear_call_log();
    }
    const auto calls = fake_.camera_calls();
    EXPECT_EQ(count_calls(calls, "vrex_set_fps"), row.restored ? 1u : 0u) << row.saved.value_or(-1);
    if (row.restored) {
      // The restore has to carry the saved rate itself, 30 or 16.3, and be the last call the
      // camera gets.
      EXPECT_EQ(calls.back(), std::string("vrex_set_fps(1,") + (row.saved == 30 ? "30" : "16.3") + ")");
    }
  }
}

// The preparation succeeds even if the camera will not run at 16; the container then takes the
// rate read back from the camera, so that playing time still matches recording time. If that rate
// cannot be read or is NaN, 16 is the fallback.
TEST_F(CameraReservation, ACameraRefusingSixteenRecordsAtItsReadBackRate) {
  register_cameras({"cam-a"});
  auto lease = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::manual_capture).value();
  ASSERT_TRUE(lease.ensure_connected());
  for (const auto& [read_back, container] : std::vector<std::pair<FakeOutcome, double>>{
           {FakeOutcome::value_of(25), 25}, {FakeOutcome::failure(-1, "unreadable"), 16}, {FakeOutcome::value_of(kNaN), 16}}) {
    fake_.script("vrex_get_exposure", FakeOutcome::value_of(20));
    fake_.script("vrex_get_fps", FakeOutcome::value_of(25));
    fake_.script("vrex_set_fps", FakeOutcome::failure(-1, "16 is not offered"));
    // Scripted answers are used up in order: the first vrex_get_fps gives the rate to save, the
    // second, after the refused write, the rate read back. Swapping the two script lines would
    // test something else.
    fake_.script("vrex_get_fps", read_back);
    auto prepared = prepare_video_capture(lease);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->container_fps, container);
  }
  // A camera that takes 16 but clamps it to its own floor refuses it just the same.
  LogObserver log;
  // No failure is scripted for the write here, so it is accepted and the read-back alone decides.
  // 25 is far from 16 and becomes the container rate; 16.1 is close enough to count as 16.
  for (const auto& [read_back, container] : std::vector<std::pair<double, double>>{{25, 25}, {16.1, 16}}) {
    fake_.script("vrex_get_exposure", FakeOutcome::value_of(20));
    fake_.script("vrex_get_fps", FakeOutcome::value_of(30));
    fake_.script("vrex_get_fps", FakeOutcome::value_of(read_back));
    auto prepared = prepare_video_capture(lease);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->container_fps, container) << read_back;
  }
  // The observer was created after the first loop, so its refusals are not counted. Of the two
  // rows above, the one reading back 25 warns and the one reading back 16.1 does not, which makes
  // exactly one message.
  EXPECT_EQ(log.messages_with("CaptureWorkflow: camera rejected the structured-light pattern fps; recording the "
                              "container at the camera frame rate instead. deviceId=cam-a, patternFps=16, "
                              "cameraFps=25.000.")
                .size(),
            1u);
  // The supported rate in the text follows from the exposure: 1000 / 20 ms = 50. The read-back is
  // logged as it came, 16.1, next to the container's 16.
  EXPECT_EQ(log.messages_with("CaptureWorkflow: video capture prepared. deviceId=cam-a, patternFps=16, containerFps=16, "
                              "cameraFpsReadback=Some(16.1), exposureMs=20.000, maxSupportedFps=50.000.")
                .size(),
            1u);
  // The text helpers behind these messages: a whole rate keeps its ".0", a missing one reads None,
  // and an infinite number is written as a word instead of digits.
  EXPECT_EQ(optional_fps_text(16.0), "Some(16.0)");
  EXPECT_EQ(optional_fps_text(std::nullopt), "None");
  EXPECT_EQ(float_text_fixed3(-std::numeric_limits<double>::infinity()), "-inf");
}

// Compares the time the frames fill at 16 a second with the measured time, allowing 10 percent
// either way. For 10 s, 176 frames fill 11 s and 144 fill 9 s, both accepted; 177 and 143 are just
// outside and warn. No frames in no time is not a mismatch.
TEST_F(CameraReservation, RecordingDiagnosticsCompareTheFramesWithTheWallClockAndNeverFail) {
  register_cameras({"cam-a"});
  auto lease = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::manual_capture).value();
  ASSERT_TRUE(lease.ensure_connected());
  struct Row {
    std::uint64_t frames;
    std::chrono::nanoseconds wall;
    bool mismatch;
  };
  for (const Row& row : std::vector<Row>{{160, 10s, false}, {176, 10s, false}, {177, 10s, true}, {144, 10s, false},
                                         {143, 10s, true}, {0, 0s, false}}) {
    // The reported duration stays at 9990 ms in all rows, so the changing verdict can come only
    // from the frame count and the wall clock.
    fake_.set("RECORDING_INFO_JSON", nlohmann::json{{"status", 0}, {"file_path", "v.mp4"}, {"frame_count", row.frames},
                                                    {"duration_ms", 9990}, {"file_size_bytes", 1}, {"current_fps", 16.5},
                                                    {"dropped_frames", 2}, {"error_message", ""},
                                                    {"encoding_backend", "libx264"}, {"avg_frame_interval_ms", 0},
                                                    {"min_frame_interval_ms", 0}, {"max_frame_interval_ms", 0},
                                                    {"frame_interval_stddev_ms", 0}}
                                         .dump());
    // A new observer for each row keeps the expected counts at one; a shared one would add up the
    // messages of earlier rows.
    LogObserver log;
    log_recording_diagnostics(lease, 16, row.wall, "device=cam-a, projector=2");
    const std::string wall_ms = std::to_string(row.wall.count() / 1000000);
    EXPECT_EQ(log.messages_with("CaptureWorkflow: recording completed. context='device=cam-a, projector=2', frames=" +
                                std::to_string(row.frames) + ", durationMs=9990, wallClockMs=" + wall_ms +
                                ", effectiveFps=16.500, targetFps=16.000, droppedFrames=2, backend='libx264'.")
                  .size(),
              1u)
        << row.frames;
    EXPECT_EQ(log.messages_with("CaptureWorkflow: recording duration mismatch. context='device=cam-a, projector=2'").size(),
              row.mismatch ? 1u : 0u)
        << row.frames;
  }
  LogObserver log;
  // With the statistics unreadable the function still returns normally and logs one line with what
  // it knows without the camera: the wall clock and the target rate.
  fake_.script("vrex_get_recording_info_json", FakeOutcome::failure(-2, "no statistics"));
  log_recording_diagnostics(lease, 16, 1500ms, "device=cam-a, projector=1");
  EXPECT_EQ(log.messages_with("CaptureWorkflow: failed to read recording diagnostics. context='device=cam-a, "
                              "projector=1', wallClockMs=1500, targetFps=16.000, error=").size(),
            1u);
}

// Walks one reservation through its refusals and then a success. After each refusal the camera has
// to be free again, which the later steps on the same cameras depend on.
TEST_F(CameraReservation, UnknownBusyAndUnconnectableCamerasAreRefusedAndTheLeaseFreed) {
  register_cameras({"cam-a", "cam-b"}, 12.5);
  auto unknown = reserve_batch_camera(workflow(), "cam-x");
  EXPECT_TRUE(fails_with(unknown.error(), "capture.unknown_device", {{"device_id", "cam-x"}}));

  {
    // The preview's lease lives only in this block. Its release at the closing brace is what lets
    // the reservation of cam-a further down succeed.
    auto preview = state_->camera_manager->acquire_lease("cam-a", CameraLeaseOwner::preview).value();
    auto busy = reserve_batch_camera(workflow(), "cam-a");
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(parse_envelope(busy.error())->code(), "camera.reserve_failed");
    EXPECT_EQ(parse_envelope(busy.error())->params().at("device_id"), "cam-a");
  }
  // The lease is obtained before the camera is opened, so a failed opening must give it back.
  // Taking cam-b again for a preview shows that it did; that lease is a temporary and is gone by
  // the end of the statement.
  fake_.script("vrex_open_camera", FakeOutcome::failure(-3, "no camera"));
  auto unconnectable = reserve_batch_camera(workflow(), "cam-b");
  ASSERT_FALSE(unconnectable.ok());
  EXPECT_EQ(parse_envelope(unconnectable.error())->code(), "camera.connect_failed");
  EXPECT_TRUE(state_->camera_manager->acquire_lease("cam-b", CameraLeaseOwner::preview).ok());

  // Cleared so that the count shows the exposure being written exactly once by this reservation.
  fake_.clear_call_log();
  auto reserved = reserve_batch_camera(workflow(), "cam-a");
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  EXPECT_EQ(reserved->device_name, "Camera cam-a");
  EXPECT_EQ(count_calls(fake_.camera_calls(), "vrex_set_exposure"), 1u);

  // Asking for no warm-up frames is a success without a size, not an error.
  auto none = warm_up_camera(runtime_, reserved->lease, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Three frames of width and height 0 arrive, and the warm-up again succeeds without a size.
  // Callers then use the size of the request, as run_image_mode does, instead of creating units of
  // 0 × 0.
  for (int i = 0; i < 3; ++i) fake_.push_frame(FrameInfo{0, 0, 1, 0, 1, 0}, 0);
  auto zero = warm_up_camera(runtime_, reserved->lease, 3);
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_FALSE(zero->has_value());
}

// --- the request's checks and the progress -----------------------------------------------------

using BatchRequest = BatchFixture;

// Several rows break two rules at once, and the expected error belongs to the one checked first.
// "no devices" also lacks projectors, and "same projector twice" also has a user id of "..".
// Moving a check in validate_batch_request therefore shows up here.
TEST_F(BatchRequest, ChecksRunInOrderAndTheFirstRefusalWins) {
  // A change made to a good request, and the exact error envelope it must lead to.
  struct Row {
    std::string name;
    std::function<void(BatchCaptureWorkflowRequest&)> change;
    std::string error;
  };
  const std::string not_ready = AppError("capture.state_not_allowed").to_envelope();
  const std::vector<Row> rows = {
      {"no devices", [](auto& r) { r.device_ids.clear(); r.projector_ids.clear(); }, AppError("capture.device_ids_empty").to_envelope()},
      {"no projectors", [](auto& r) { r.projector_ids.clear(); }, AppError("capture.projector_ids_empty").to_envelope()},
      {"same device twice", [](auto& r) { r.device_ids = {"a", "a"}; r.projector_ids = {1, 1}; },
       AppError("capture.device_ids_duplicated").to_envelope()},
      {"same projector twice", [](auto& r) { r.projector_ids = {1, 1}; r.user_id = ".."; },
       AppError("capture.projector_ids_duplicated").to_envelope()},
      {"user escapes", [](auto& r) { r.user_id = "u/../../x"; }, AppError("capture.invalid_path_segment").with_param("field", "userId").to_envelope()},
      {"project escapes", [](auto& r) { r.project_id = ".."; r.mode = "photo"; },
       AppError("capture.invalid_path_segment").with_param("field", "projectId").to_envelope()},
      {"unknown mode", [](auto& r) { r.mode = " PHOTO"; }, AppError("capture.unsupported_mode").with_param("mode", "photo").to_envelope()},
  };
  for (const Row& row : rows) {
    // The good request names "a" and "A": ids that differ only in case count as two devices and
    // pass the duplicate check.
    auto req = request({"a", "A"}, {1, 2});
    row.change(req);
    auto valid = validate_batch_request(workflow(), req);
    ASSERT_FALSE(valid.ok()) << row.name;
    EXPECT_EQ(valid.error(), row.error) << row.name;
  }
  // Only a path part that is exactly ".." is refused. Here the dots are inside longer names, "..x"
  // and "a.b", so the id is accepted.
  auto dotted = request({"a", "A"}, {1, 2});
  dotted.user_id = "u/..x/a.b";
  // The pipeline session has to carry the same user id, otherwise the request would be refused as
  // belonging to another workspace before showing anything about the dots. The fixture's user is
  // put back below for the remaining checks.
  state_->capture_pipeline->lock_state()->session->user_id = dotted.user_id;
  EXPECT_TRUE(validate_batch_request(workflow(), dotted).ok());
  // The mode is trimmed and lower-cased before it is compared, so "\tVIDEO " counts as video;
  // likewise " PHOTO" in the rows above is reported as photo.
  dotted.mode = "\tVIDEO ";
  EXPECT_TRUE(validate_batch_request(workflow(), dotted).ok());
  state_->capture_pipeline->lock_state()->session->user_id = user_;

  // Not ready: the last error as it stands, else state_not_allowed; the mode is not looked at.
  auto photo = request({"a"}, {1});
  // Keeps an unsupported mode for the rest of the test. Every error expected below is about
  // readiness or the session, which shows that those are checked before the mode.
  photo.mode = "photo";
  // The start flag is derived from the other fields, so it has to be refreshed after pc_ready
  // changes. The batch answers state_not_allowed here, where check_single_capture_allowed has a
  // separate code for a PC that is not ready.
  change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& r) { r.pc_ready = false; r.refresh_can_start_active_capture(); });
  EXPECT_EQ(validate_batch_request(workflow(), photo).error(), not_ready);
  change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& r) { r.last_error = "vrexerr:{\"code\":\"mqtt.x\"}"; });
  EXPECT_EQ(validate_batch_request(workflow(), photo).error(), "vrexerr:{\"code\":\"mqtt.x\"}");

  change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& r) { r.last_error.clear(); r.pc_ready = true; r.refresh_can_start_active_capture(); });
  // The record is ready again, so the check gets as far as the pipeline session and stops there,
  // still before the bad mode.
  state_->capture_pipeline->clear_session();
  EXPECT_EQ(validate_batch_request(workflow(), photo).error(), AppError("pipeline.session_not_ready").to_envelope());
}

// The program holds one workspace for all its pages: a page whose workspace another page has
// moved since captures nowhere, neither under the workspace's project nor its own.
TEST_F(BatchRequest, ACaptureForAnotherUserOrProjectThanTheWorkspacesIsRefusedByBothCommands) {
  // An entered broker session decides which workspace counts; without one the pipeline session
  // does. In the fifth row the pipeline still has p1, but the broker has moved to p2, so a request
  // for p1 is refused and p2 is named. A wrong user is refused too, and the error then names the
  // project held, not the user.
  struct Row {
    std::string name;
    std::optional<EnteredWorkspace> broker;  // the entered broker session's, absent: none entered
    std::string user;
    std::string project;
    std::string held_project;  // the project the refusal names; empty: the capture may go on
  };
  const std::vector<Row> rows = {
      {"the pipeline session's own, no broker session", std::nullopt, user_, "p1", ""},
      {"blanks around the ids", EnteredWorkspace{user_, "p1"}, " " + user_ + "\t", "\np1 ", ""},
      {"another project than the pipeline session's", std::nullopt, user_, "p2", "p1"},
      {"another user of the same project", std::nullopt, "someone-else", "p1", "p1"},
      {"the broker session moved on to another project", EnteredWorkspace{user_, "p2"}, user_, "p1", "p2"},
      {"the broker session of another user", EnteredWorkspace{"someone-else", "p1"}, user_, "p1", "p1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<MqttOutgoingQueue::Receiver> queue;
    // The receiving end is kept in a variable of the loop body, so the session's queue has a
    // reader while both checks run.
    if (row.broker) queue.emplace(enter_test_session(*state_->workspace_mqtt_session, "Gige-TEST", *row.broker));
    auto batch = request({"cam-a"}, {1});
    batch.user_id = row.user;
    batch.project_id = row.project;
    CaptureWorkflowRequest single;
    single.mode = "image";
    single.user_id = row.user;
    single.project_id = row.project;
    single.sampling_device_id = "cam-a";
    single.projector_ids = {1};
    // Both commands must give the same verdict for a row, so that neither offers a way round the
    // workspace rule.
    const Result<void> outcomes[] = {validate_batch_request(workflow(), batch),
                                     check_single_capture_allowed(workflow(), single)};
    for (const auto& outcome : outcomes) {
      if (row.held_project.empty()) {
        EXPECT_TRUE(outcome.ok()) << outcome.error();
      } else {
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(fails_with(outcome.error(), "capture.workspace_mismatch", {{"project_id", row.held_project}}));
      }
    }
    // Leaves the broker session again, so that a following row without one really starts without
    // one.
    state_->workspace_mqtt_session->lock().value()->reset();
  }
}

// The hand-off stops a preview when its camera is in the batch and leaves it running otherwise, so
// a capture on cam-a does not end the picture of cam-b.
TEST_F(BatchRequest, OnlyAPreviewOfOneOfTheBatchsCamerasIsHandedOff) {
  register_cameras({"cam-a", "cam-b"});
  {
    // The stream owns the lease, as a running preview does. Stopping the stream is therefore also
    // what frees the camera, which the last check of the test relies on.
    auto lease = state_->camera_manager->acquire_lease("cam-b", CameraLeaseOwner::preview).value();
    PreviewStream stream{"cam-b", "", 30, 0, 75, std::move(lease), std::make_shared<std::atomic<bool>>(false), {}, {}, {}};
    change_locked(*state_->preview_stream, [&](std::optional<PreviewStream>& slot) { slot.emplace(std::move(stream)); });
  }
  ASSERT_TRUE(batch_capture_handoff(workflow(), {"cam-a"}));
  EXPECT_EQ(preview_stream::running_device_id(*state_->preview_stream), "cam-b");
  ASSERT_TRUE(batch_capture_handoff(workflow(), {"cam-a", "cam-b"}));
  EXPECT_FALSE(preview_stream::running_device_id(*state_->preview_stream));
  EXPECT_TRUE(state_->camera_manager->acquire_lease("cam-b", CameraLeaseOwner::manual_capture).ok());
}

// For 6 projectors at 1920 × 1080 the raw estimate is 6 × 2073600 × 24 = 298598400 bytes, and
// 328458240 with the 10 percent on top. Video mode spills no raw frames, so its raw part is 0.
TEST_F(BatchRequest, DiskEstimateAndProgressTotalsSaturateAndCountEveryUnit) {
  const auto image = batch_disk_estimate("image", 6, 1920, 1080);
  EXPECT_EQ(image.raw_bytes, 6ull * 1920 * 1080 * 24 * 110 / 100);
  EXPECT_EQ(image.video_bytes, 6ull * 25165824);
  // A negative width counts as 0 and gives an estimate of 0; it must not wrap into a huge unsigned
  // number that no disk could satisfy.
  EXPECT_EQ(batch_disk_estimate("image", 6, -5, 1080).raw_bytes, 0u);
  EXPECT_EQ(batch_disk_estimate("video", 6, 1920, 1080).raw_bytes, 0u);
  EXPECT_EQ(batch_disk_estimate("video", 6, 1920, 1080).video_bytes, 6ull * 5242880);
  // The product would overflow 64 bits and has to stop at the largest value. Wrapped round, it
  // could turn out small and let the disk check pass.
  EXPECT_EQ(batch_disk_estimate("image", std::numeric_limits<std::uint64_t>::max(), 1920, 1080).video_bytes,
            std::numeric_limits<std::uint64_t>::max());

  // Units are counted per camera, projector and pattern: 2 × 3 × 24 = 144.
  ASSERT_TRUE(begin_capture_progress(workflow(), request({"a", "b"}, {1, 2, 3})));
  auto runtime = [&] { return runtime_record(); };
  EXPECT_EQ(runtime().capture_progress_total_units, 144u);
  EXPECT_EQ(runtime().capture_progress_phase, "capturing");
  // Advancing by 200 stops at the total of 144, so the page does not show more than everything.
  // The second number is stored as the start time of the current unit.
  mqtt_service::advance_capture_progress(*state_->workspace_runtime, 200, 5);
  EXPECT_EQ(runtime().capture_progress_completed_units, 144u);
  EXPECT_EQ(runtime().capture_progress_current_unit_started_at_ms, 5u);
  // Ending clears the active flag but leaves the mode in the record, so the last run can still be
  // described.
  mqtt_service::end_capture_progress(*state_->workspace_runtime, false);
  EXPECT_FALSE(runtime().capture_progress_active);
  EXPECT_EQ(runtime().capture_progress_mode, "image");

  // No result is supplied for either device, yet both appear, in the order of the request. One
  // without a known name is shown by its id, and a missing result becomes an error instead of a
  // silent gap.
  const auto built = build_batch_result("b", "image", {"x", "y"}, {{"y", "Camera y"}}, {});
  ASSERT_EQ(built.devices.size(), 2u);
  EXPECT_EQ(built.devices[1].device_name, "Camera y");
  EXPECT_EQ(built.devices[0].device_name, "x");
  EXPECT_EQ(built.devices[0].error, std::string(kMissingDeviceResult));
  EXPECT_EQ(built.outcome, "failed") << "no device succeeded";
}

// --- the image body ------------------------------------------------------------------------------

using ImageBatch = ProjectorFixture;

// The plain run, whose numbers the failure tests below vary. Two cameras and two projectors make 2
// × 2 = 4 units, and every raw file holds 4 × 2 × 24 = 192 bytes.
TEST_F(ImageBatch, TwoCamerasTwoProjectorsGiveFourFinishedUnitsAndCompleteProgress) {
  register_cameras({"cam-a", "cam-b"});
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a", "cam-b"}, {1, 2}));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->devices.size(), 2u);
  for (const auto& device : result->devices) {
    EXPECT_FALSE(device.error) << *device.error;
    ASSERT_EQ(device.videos.size(), 2u);
    EXPECT_EQ(device.videos[1].projector_id, 2);
    EXPECT_EQ(device.zips.size(), 2u);
    EXPECT_TRUE(device.images.empty());
    EXPECT_FALSE(device.location_id.empty());
  }
  const auto stored = units();
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& unit : stored) {
    EXPECT_EQ(unit.state, PipelineUnitState::PendingEncode);
    EXPECT_EQ(fs::file_size(unit.raw_path), 4u * 2 * 24);  // the stand-in's 4 × 2 frames, from the warm-up
  }
  // The projector is driven once for all cameras together: black, white and the completed message
  // come once per projector, the patterns 2 × 24 = 48 times. Progress does count cameras, 2 × 2 ×
  // 24 = 96.
  EXPECT_EQ(count("start_gamma_black"), 2u);
  EXPECT_EQ(count("show_pattern_by_index"), 48u);
  EXPECT_EQ(count("start_gamma_white"), 2u);
  EXPECT_EQ(count("capture_completed"), 2u);
  EXPECT_EQ(result->outcome, "completed");
  const auto runtime = runtime_record();
  EXPECT_EQ(runtime.capture_progress_completed_units, 96u);
  EXPECT_FALSE(runtime.capture_progress_active);
}

// A camera that fails drops out by itself while the others carry on. Its open unit is discarded,
// the unit it had finished stays in the pipeline, and the batch as a whole still returns a result,
// marked partial.
TEST_F(ImageBatch, ACameraFailingMidProjectorKeepsItsFinishedUnitAndLosesTheOpenOne) {
  register_cameras({"cam-a", "cam-b"});
  // Warm-ups 3 + 3, projector 1 48 captures, projector 2 indexes 0-4 10 captures, then A's 5th.
  for (int i = 0; i < 6 + 48 + 10 + 1; ++i) fake_.script("vrex_capture_frame", FakeOutcome{});
  fake_.script("vrex_capture_frame", FakeOutcome::failure(-5, "frame lost"));
  // cam-x is not registered and is put first on purpose: its refusal must neither end the batch
  // nor shift the places of the other devices in the result.
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-x", "cam-a", "cam-b"}, {1, 2}));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->devices.size(), 3u);
  EXPECT_TRUE(fails_with(*result->devices[0].error, "capture.unknown_device", {{"device_id", "cam-x"}}));
  EXPECT_EQ(result->devices[0].location_id, "");
  EXPECT_FALSE(result->devices[1].error);
  ASSERT_TRUE(result->devices[2].error);
  const auto failure = parse_envelope(*result->devices[2].error);
  ASSERT_TRUE(failure) << *result->devices[2].error;
  EXPECT_EQ(failure->code(), "capture.frame_capture_failed");
  EXPECT_EQ(failure->params().at("projector_id"), "2");
  EXPECT_EQ(failure->params().at("index"), "5");
  EXPECT_NE(failure->params().at("error").find("frame lost"), std::string::npos) << "the camera's own error inside";
  EXPECT_EQ(result->outcome, "partial") << "two of three cameras failed";
  // The failed device reports no videos, although its finished unit of projector 1 is still in the
  // pipeline, as the next lines check.
  EXPECT_TRUE(result->devices[2].videos.empty());
  const auto stored = units();
  ASSERT_EQ(stored.size(), 3u);  // A's two and B's first
  const auto b_units = std::count_if(stored.begin(), stored.end(), [](const auto& u) { return u.device_id == "cam-b"; });
  EXPECT_EQ(b_units, 1);
  for (const auto& unit : stored) {
    EXPECT_FALSE(fs::exists(fs::path(unit.raw_path).string() + ".part"));
  }
  // The folder of the interrupted projector holds no file, not even a part file, while the folder
  // of the finished one holds its single raw file.
  EXPECT_EQ(files_below(capture_folder() / "cam-b" / "2"), 0u);
  EXPECT_EQ(files_below(capture_folder() / "cam-b" / "1"), 1u);
  // Sent for projector 1, which both reserved cameras finished, but not for projector 2, where
  // cam-b failed, even though cam-a's unit there was kept.
  EXPECT_EQ(count("capture_completed"), 1u);
  // 3 cameras × 2 projectors × 24 planned; the end of a successful batch shows it complete.
  EXPECT_EQ((runtime_record()).capture_progress_completed_units, 144u);
}

// Three warm-up frames succeed and the first pattern's frame fails. With no camera left the batch
// stops at once: a single gamma black, no white, no completed message, and projector 2 is not
// started. The call still succeeds and the error is given with the device.
TEST_F(ImageBatch, AllCamerasFailingInTheFirstProjectorEndIt) {
  register_cameras({"cam-a"});
  for (int i = 0; i < 3; ++i) fake_.script("vrex_capture_frame", FakeOutcome{});
  fake_.script("vrex_capture_frame", FakeOutcome::failure(-5, "frame lost"));
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a"}, {1, 2}));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->devices[0].error);
  EXPECT_EQ(count("start_gamma_black"), 1u);
  EXPECT_EQ(count("start_gamma_white"), 0u);
  EXPECT_EQ(count("capture_completed"), 0u);
  EXPECT_TRUE(units().empty());
}

// Without the projector no camera can go on, so its silence fails the whole call, unlike the loss
// of a camera. The error wraps the inner timeout as a parameter and adds the projector and, for a
// pattern, the index.
TEST_F(ImageBatch, ProjectorAndPipelineFailuresEndTheBatch) {
  register_cameras({"cam-a"});
  // Shortened because the test waits for this timeout twice.
  state_->capture_timings.acknowledgement_timeout = 300ms;
  projector_.silence("start_gamma_black");
  auto late = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a"}, {7}));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(fails_with(late.error(), "capture.gamma_black_failed",
                         {{"error", AppError("capture.gamma_black_timeout").to_envelope()}, {"projector_id", "7"}}));

  projector_.unsilence("start_gamma_black");
  // Black is answered again and the patterns are not, so the second run gets one step further, to
  // index 0 of the same projector.
  projector_.silence("show_pattern_by_index");
  auto unanswered = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a"}, {7}));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_TRUE(fails_with(
      unanswered.error(), "capture.show_pattern_failed",
      {{"error", AppError("capture.show_pattern_timeout").with_param("index", 0).to_envelope()},
       {"index", "0"},
       {"projector_id", "7"}}));
  EXPECT_TRUE(units().empty()) << "the open unit goes with the batch";
}

// When each capture happened against when each pattern was asked for: the settle time before a
// capture and the interval after it, their defaults and caps, no interval after the last index
// (the waits the workflow logs, and the time they took); and the progress each index adds, which
// counts only the cameras still working.
TEST_F(ImageBatch, SettleIntervalAndProgressFollowTheRequest) {
  using Clock = std::chrono::steady_clock;
  // One request with the waits and progress steps it should produce. The scripted captures decide
  // at which index the cameras drop out and so how many patterns the run asks for.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> settle_ms;
    std::optional<std::uint64_t> interval_ms;
    std::vector<std::string> cameras;
    std::vector<bool> captures;  // after the warm-ups, in order: true succeeds; later ones succeed
    std::uint64_t settle_taken_ms, interval_taken_ms;
    std::vector<std::uint64_t> progress_steps;  // what each index added, but the last
  };
  // Indexes 0 to 4 take ten good captures from two cameras. At index 5 cam-a succeeds and cam-b
  // fails; indexes 6 and 7 belong to cam-a alone, which fails at 8. That makes nine patterns and
  // eight steps: five of 2, then three of 1.
  std::vector<bool> both_then_a(10, true);  // indexes 0-4 on both cameras
  both_then_a.insert(both_then_a.end(), {true, false, true, true, false});  // B fails at 5, A at 8
  // Left out, the settle time is 300 ms and the interval 100 ms; 8000 is cut to 5000 for both. A
  // case without scripted captures runs through all 24 patterns and shows 23 steps, since a step
  // is the difference between two patterns.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, {"cam-a", "cam-b"}, both_then_a, 300, 100, {2, 2, 2, 2, 2, 1, 1, 1}},
      {"settle above the cap", 8000, 0, {"cam-a"}, {false}, 5000, 0, {}},
      {"interval above the cap", 0, 8000, {"cam-a"}, {true, false}, 0, 5000, {1}},
      {"no interval", 0, 0, {"cam-a"}, {}, 0, 0, std::vector<std::uint64_t>(23, 1)},
      {"an interval", 0, 300, {"cam-a"}, {}, 0, 300, std::vector<std::uint64_t>(23, 1)},
  };
  // Which length each wait had is read from the workflow's log; the clock shows only that each was
  // really waited (a loaded machine, or a sanitizer, stretches any upper bound in real time).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Call times and scripted frames must belong to this case alone, so the log of the previous
    // case is cleared before the cameras are registered.
    fake_.clear_call_log();
    register_cameras(c.cameras);
    const std::size_t warm_ups = 3 * c.cameras.size();
    if (!c.captures.empty()) {
      // The warm-up frames use up scripted answers too. Without these entries in front, the
      // failures would hit the warm-up instead of the intended index.
      for (std::size_t i = 0; i < warm_ups; ++i) fake_.script("vrex_capture_frame", FakeOutcome{});
      for (const bool ok : c.captures) {
        fake_.script("vrex_capture_frame", ok ? FakeOutcome{} : FakeOutcome::failure(-5, "frame lost"));
      }
    }
    // The projector double keeps the arrivals of all cases, so the current one starts at this
    // offset.
    const std::size_t arrivals_before = projector_.arrivals().size();
    auto req = request(c.cameras, {1});
    req.image_pattern_settle_ms = c.settle_ms;
    req.image_interval_ms = c.interval_ms;
    LogObserver log;
    auto result = run_batch_capture_workflow(workflow(), runtime_, req);
    ASSERT_TRUE(result.ok()) << result.error();

    // Lets the double take the messages still queued, so that the list read next is complete.
    settled();
    const auto all = projector_.arrivals();
    std::vector<ProjectorDouble::Arrival> patterns;
    for (std::size_t i = arrivals_before; i < all.size(); ++i) {
      if (all[i].message.action == "show_pattern_by_index") patterns.push_back(all[i]);
    }
    ASSERT_FALSE(patterns.empty());
    // One settle per pattern, one interval after each but the 24th, of the lengths asked for.
    const auto indexes = static_cast<std::size_t>(patterns.size());
    EXPECT_EQ(log.messages_with("CaptureWorkflow: waiting for image pattern settle."),
              std::vector<std::string>(indexes, "CaptureWorkflow: waiting for image pattern settle. durationMs=" +
                                                    std::to_string(c.settle_taken_ms) + "."));
    // The wait also follows the index at which the last camera fails: the case with a single
    // pattern logs one interval. Only after the 24th pattern is there none, hence the limit of 23.
    // A length of 0 is logged as well.
    EXPECT_EQ(log.messages_with("CaptureWorkflow: waiting for image capture interval."),
              std::vector<std::string>(std::min<std::size_t>(indexes, 23),
                                       "CaptureWorkflow: waiting for image capture interval. durationMs=" +
                                           std::to_string(c.interval_taken_ms) + "."));

    auto captures = fake_.call_times("vrex_capture_frame");
    ASSERT_GE(captures.size(), warm_ups);
    // The warm-up frames come before the first pattern and belong to no index. The size check
    // above keeps the erase inside the list.
    captures.erase(captures.begin(), captures.begin() + static_cast<std::ptrdiff_t>(warm_ups));
    // The captures of an index are those between its pattern and the next one.
    const std::chrono::milliseconds settle(c.settle_taken_ms);
    const std::chrono::milliseconds interval(c.interval_taken_ms);
    for (std::size_t index = 0; index < patterns.size(); ++index) {
      SCOPED_TRACE("index " + std::to_string(index));
      const auto from = patterns[index].at;
      // The last pattern has no successor, so its window stays open to the end of time.
      const auto to = index + 1 < patterns.size() ? patterns[index + 1].at : Clock::time_point::max();
      std::vector<Clock::time_point> taken;
      for (const auto at : captures) {
        if (at >= from && at < to) taken.push_back(at);
      }
      ASSERT_FALSE(taken.empty()) << "no capture for the pattern";
      // Measured from the arrival of the pattern, so the answer's travel time is included. The gap
      // can be longer than the settle time but not shorter.
      EXPECT_GE(taken.front() - from, settle);
      if (index + 1 < patterns.size()) {
        EXPECT_GE(to - taken.back(), interval);
      }
    }
    if (c.captures.empty()) {
      EXPECT_EQ(patterns.size(), 24u);
    }
    std::vector<std::uint64_t> steps;
    for (std::size_t index = 1; index < patterns.size(); ++index) {
      // The double notes the progress as each pattern arrives, so the difference between two
      // arrivals is what the index in between added.
      steps.push_back(patterns[index].completed_units - patterns[index - 1].completed_units);
    }
    EXPECT_EQ(steps, c.progress_steps);
  }
}

// Three warm-up frames and the first pattern are 8 × 4, the second pattern is 6 × 4. The unit was
// created for one size, so the odd frame cannot be appended. This fails the whole batch, not just
// the camera.
TEST_F(ImageBatch, AChangedFrameSizeIsASpillFailure) {
  register_cameras({"cam-a"});
  for (int i = 0; i < 3; ++i) fake_.push_frame(FrameInfo{8, 4, 1, 8, 1, 32}, 10);
  fake_.push_frame(FrameInfo{8, 4, 1, 8, 1, 32}, 10);
  fake_.push_frame(FrameInfo{6, 4, 1, 6, 1, 24}, 10);
  auto changed = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a"}, {1}));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(parse_envelope(changed.error())->code(), "capture.spill_failed");
  EXPECT_TRUE(units().empty());
  // The session can be taken again, so a failed batch does not block the next capture.
  EXPECT_TRUE(state_->capture_session->begin(CaptureSessionOwner::Manual).ok());
}

// The seventh pattern of the second projector stays unanswered; once it is asked for, `stop` runs
// on a thread of its own, which ends with the run (`done`).
std::thread stop_at_the_second_projectors_seventh_pattern(ProjectorDouble& projector, std::atomic<bool>& done,
                                                          std::function<void()> stop) {
  // 24 patterns of the first projector and 6 of the second are answered, 30 in all. The 31st,
  // index 6 of projector 2, is held, which gives `stop` a fixed place in the run to act at.
  projector.answer_first("show_pattern_by_index", 30);
  // The thread refers to the projector and the flag of the calling test, so the caller has to join
  // it before they go out of scope. `stop` also runs when the flag ends the polling.
  return std::thread([&projector, &done, stop = std::move(stop)] {
    const auto patterns = [&] {
      const auto received = projector.received();
      return std::count_if(received.begin(), received.end(),
                           [](const auto& message) { return message.action == "show_pattern_by_index"; });
    };
    while (!done && patterns() < 31) std::this_thread::sleep_for(2ms);
    stop();
  });
}

// The first projector has finished its units by the time of the cancel, and they must go as well:
// no unit, no file, and progress left short of its total rather than filled up as after a success.
TEST_F(ImageBatch, ACancelLeavesNothingAndWhitensEveryRequestedDevice) {
  register_cameras({"cam-a", "cam-b"});
  std::atomic<bool> done{false};
  std::thread canceller = stop_at_the_second_projectors_seventh_pattern(
      projector_, done, [&] { (void)state_->capture_session->request_cancel(); });
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a", "cam-x", "cam-b"}, {1, 2}));
  // Set before the join, so that the polling ends even if the batch returned before the awaited
  // pattern was asked for.
  done = true;
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), AppError("capture.cancelled").to_envelope());
  EXPECT_TRUE(units().empty());
  std::vector<std::string> whitened;
  for (const auto& message : settled()) {
    // Takes only the white messages that name a device, one per requested camera in the order of
    // the request. The unregistered cam-x is among them, because the list comes from the request
    // and not from the reservations.
    if (message.action == "start_gamma_white" && message.data.contains("device_id")) {
      whitened.push_back(message.data["device_id"]);
    }
  }
  EXPECT_EQ(whitened, (std::vector<std::string>{"cam-a", "cam-x", "cam-b"}));
  const auto runtime = runtime_record();
  EXPECT_FALSE(runtime.capture_progress_active);
  EXPECT_LT(runtime.capture_progress_completed_units, runtime.capture_progress_total_units);
  EXPECT_EQ(files_below(capture_folder()), 0u);
}

// Another page entered the second project since this page entered the first: this page's start
// drives no projector and files no unit, under either project.
TEST_F(ImageBatch, AStartForTheProjectTheWorkspaceLeftCapturesNothing) {
  register_cameras({"cam-a", "cam-b"});
  // Both places that hold the workspace are moved to p2, as when another page enters that project,
  // while the request still says p1.
  change_locked(*state_->workspace_mqtt_session,
                [](std::optional<WorkspaceMqttSession>& session) { session->project_id = "p2"; });
  state_->capture_pipeline->lock_state()->session->project_id = "p2";
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a", "cam-b"}, {1}));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(fails_with(result.error(), "capture.workspace_mismatch", {{"project_id", "p2"}}));
  EXPECT_TRUE(units().empty());
  EXPECT_TRUE(actions().empty());
  // The batch is refused before a camera is opened and before a message is sent, so a page that is
  // out of date disturbs nothing.
  EXPECT_EQ(count_calls(fake_.camera_calls(), "vrex_open"), 0u);
  EXPECT_FALSE(runtime_record().capture_progress_active);
}

// Leaving the workspace mid-run: the batch ends on its wait as on a lost session, not as
// cancelled, so the first projector's finished units stay and only the open ones go.
TEST_F(ImageBatch, TheWorkspaceClosingKeepsTheFinishedProjectorsUnits) {
  register_cameras({"cam-a", "cam-b"});
  std::atomic<bool> done{false};
  std::thread leaving = stop_at_the_second_projectors_seventh_pattern(
      projector_, done, [&] { (void)state_->capture_session->request_workspace_close(); });
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a", "cam-b"}, {1, 2}));
  done = true;
  leaving.join();
  ASSERT_FALSE(result.ok());
  // The wait for index 6 of projector 2 ends with the session error inside the usual pattern
  // error. Being no cancellation, it does not set off the discarding of the batch.
  EXPECT_TRUE(fails_with(result.error(), "capture.show_pattern_failed",
                         {{"projector_id", "2"}, {"index", "6"},
                          {"error", AppError("mqtt.session_inactive").to_envelope()}}));
  const auto stored = units();
  // One finished unit per camera, both of projector 1 and still waiting to be encoded, with their
  // full 192 bytes.
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& unit : stored) {
    EXPECT_EQ(unit.projector_id, 1) << unit.unit_id;
    EXPECT_EQ(unit.state, PipelineUnitState::PendingEncode) << unit.unit_id;
    EXPECT_EQ(fs::file_size(unit.raw_path), 4u * 2 * 24) << unit.unit_id;
  }
  EXPECT_EQ(files_below(capture_folder() / "cam-a" / "2"), 0u) << "the open unit's part file is gone";
  EXPECT_TRUE(state_->capture_pipeline->lock_state()->cancelled_batches.empty());
  EXPECT_EQ(count("start_gamma_white"), 1u) << "only the first projector's restore";
  EXPECT_FALSE(runtime_record().capture_progress_active);
}

// Clearing everything mid-run (the page's "all" with force, or another page's) leaves what the run
// writes: its first projector's finished units, its open ones and their part files. The run ends
// with its four units, while an earlier unit of the session is cleared.
TEST_F(ImageBatch, ClearingEverythingMidRunLeavesWhatTheRunWrites) {
  // The earlier unit belongs to a batch that is no longer running, so the forced clearing may take
  // it. The running batch is protected by its mark, and that protection has to cover open units as
  // well as finished ones.
  register_cameras({"cam-a", "cam-b"});
  const std::string folder = "vrex/3dmapping/" + user_ + "/p1/capture/earlier/";
  PipelineUnit earlier = PipelineUnit::create(*state_->capture_pipeline->session_snapshot(), "earlier", "cam-a",
                                              "Camera cam-a", 1, "L0", "image", 4, 2, 24, folder + "video.mp4",
                                              folder + "thumb.jpg", "2026-01-01T00:00:00.000Z");
  earlier.state = PipelineUnitState::FailedEncode;
  ASSERT_TRUE(state_->capture_pipeline->add_unit(earlier));
  std::atomic<bool> done{false};
  std::optional<Result<PipelineStatus>> cleared;
  std::thread clearing = stop_at_the_second_projectors_seventh_pattern(projector_, done, [&] {
    // The clearing runs to its end while the seventh pattern is still unanswered, and only then is
    // the projector released. Released first, the batch could finish meanwhile and the clearing
    // would no longer meet a running one.
    cleared = state_->capture_pipeline->clear_cache(ClearCacheMode::All, true);
    projector_.release("show_pattern_by_index");
  });
  auto result = run_batch_capture_workflow(workflow(), runtime_, request({"cam-a", "cam-b"}, {1, 2}));
  done = true;
  clearing.join();
  ASSERT_TRUE(cleared.has_value()) << "the run ended before the second projector's seventh pattern";
  EXPECT_TRUE(cleared->ok()) << cleared->error();
  ASSERT_TRUE(result.ok()) << result.error();
  for (const auto& device : result->devices) {
    EXPECT_FALSE(device.error) << *device.error;
    EXPECT_EQ(device.videos.size(), 2u);
  }
  const auto stored = units();
  // Four units that all carry the run's batch id: nothing of the run is lost, and the earlier unit
  // is gone.
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& unit : stored) {
    EXPECT_EQ(unit.batch_id, result->batch_id);
    EXPECT_EQ(unit.state, PipelineUnitState::PendingEncode) << unit.unit_id;
    EXPECT_EQ(fs::file_size(unit.raw_path), 4u * 2 * 24) << unit.unit_id;
  }
}

// The page's command through the command table: the batch holds a task worker for its whole run
// while other asynchronous commands are still answered. The projector holds the batch at its third
// pattern until the other command has its answer, so a slow machine cannot let the batch end first.
TEST_F(ImageBatch, TheCommandAnswersOtherAsynchronousCommandsWhileItRuns) {
  register_cameras({"cam-a", "cam-b"});
  CommandTable table;
  add_camera_commands(table, state_.state->camera_manager);
  add_batch_capture_commands(table, workflow_contexts(state_.state));
  vrex::framework::Builder builder;
  builder.manage(state_.state).invokeHandler(table.handler());
  vrex::framework::TestApp app(std::move(builder));

  auto req = request({"cam-a", "cam-b"}, {1, 2});
  req.image_pattern_settle_ms = 20;
  nlohmann::json args = {{"request",
                          {{"deviceIds", req.device_ids}, {"mode", "image"}, {"userId", req.user_id},
                           {"projectId", req.project_id}, {"projectorIds", req.projector_ids}, {"brightness", 0.8},
                           {"fps", 16}, {"width", 1920}, {"height", 1080}, {"useHardwareEncoding", false},
                           {"imagePatternSettleMs", 20}, {"imageIntervalMs", 0}}}};
  // Two patterns answered for two cameras make the four finished units awaited below; the third
  // pattern keeps the batch waiting.
  projector_.answer_first("show_pattern_by_index", 2);
  vrex::framework::TestHost::InvokeOutcome batch;
  // The invocation returns only when the batch ends, so it gets a thread of its own and the test
  // stays free to send the second command.
  std::thread runner([&] { batch = app.host().invoke("run_batch_capture_workflow",
                                                     vrex::framework::InvokePayload::fromJson(args.dump()), 60s); });
  const bool four_units_done =
      vrex::testing::waitUntil([&] { return runtime_record().capture_progress_completed_units >= 4; }, 60s);
  const auto listed_now = app.invoke("list_devices");
  // Read before the release; afterwards the batch could end and the flag would prove nothing.
  const bool batch_still_running = runtime_record().capture_progress_active;
  // Release and join come before the assertions. A failing ASSERT leaves the test function, and
  // destroying a thread that is still joinable would end the whole test program.
  projector_.release("show_pattern_by_index");
  runner.join();
  ASSERT_TRUE(four_units_done) << "the batch finished fewer than four units: " << batch.response.body;
  ASSERT_TRUE(listed_now.answered);
  EXPECT_TRUE(listed_now.response.ok) << listed_now.response.body;
  EXPECT_TRUE(batch_still_running);
  ASSERT_TRUE(batch.answered);
  ASSERT_TRUE(batch.response.ok) << batch.response.body;
  const auto body = nlohmann::json::parse(batch.response.body);
  EXPECT_EQ(body["mode"], "image");
  ASSERT_EQ(body["devices"].size(), 2u);
  EXPECT_EQ(body["devices"][0]["videos"].size(), 2u);
  // A device without an error has no such key in the JSON at all, rather than a null.
  EXPECT_FALSE(body["devices"][0].contains("error"));

  // Malformed arguments are refused before any camera or projector is touched. Counted once the
  // double has taken the batch's closing messages (start_gamma_white, capture_completed), which the
  // batch queues before it answers.
  const std::size_t published = settled().size();
  EXPECT_EQ(count("capture_completed"), 2u);
  // No request, an empty one, one of the wrong type as text or list, and one with a wrong element
  // inside the ids. Each must be answered with a refusal, not left hanging.
  for (const char* bad : {R"({})", R"({"request":{}})", R"({"request":"image"})", R"({"request":[1,2]})",
                          R"({"request":{"deviceIds":[1],"mode":"image"}})"}) {
    const auto refused = app.invoke("run_batch_capture_workflow", bad);
    ASSERT_TRUE(refused.answered) << bad;
    EXPECT_FALSE(refused.response.ok) << bad;
  }
  // The count of messages is unchanged, so none of the refused calls reached the projector.
  EXPECT_EQ(projector_.received().size(), published);
}

}  // namespace
}  // namespace zanthore
