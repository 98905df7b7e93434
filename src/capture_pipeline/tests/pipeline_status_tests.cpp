/*
 * Checks what a pipeline reports about its units and how retry and resume move them, without an
 * encode or upload taking place. The fixture writes units, a pause and a last error directly into
 * the locked state; a test then calls status(), a retry or resume_upload() and compares the
 * answer, the waiting queues and the units. Where a change must outlive the program, the manifest
 * is read back from the store as well. Since the fixture changes the manifest in memory and does
 * not save it, a state found in the store was put there by the call under test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/error_code.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using S = PipelineUnitState;
using testing_support::envelope;
using testing_support::write_text;

// Units put straight into the state, as a loaded manifest would hold them.
PipelineUnit unit(std::string_view device, S state, std::string_view user = "u1", std::string_view mode = "image") {
  PipelineUnit u;
  u.project_id = "p1";
  u.user_id = std::string(user);
  u.device_id = std::string(device);
  u.mode = std::string(mode);
  // The tests rebuild this id from the same arguments to find a unit again, so a change to the
  // fixed 0 or "L1" here must be made in their calls too.
  u.unit_id = pipeline_unit_id("p1", user, device, 0, "L1", mode);
  u.state = state;
  // With no raw size set, the frames are estimated from these numbers: 4 x 2 x 24 = 192 bytes, the
  // figure the pending-bytes cases use.
  u.width = 4;
  u.height = 2;
  u.expected_frame_count = 24;
  // The path must not exist, so that a unit waiting for upload is counted with the estimate for
  // its mode instead of a measured size.
  u.video_path = "/nonexistent/" + std::string(device) + "/video.mp4";
  return u;
}

class PipelineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { pipeline = testing_support::idle_pipeline(dir.path()); }
  void TearDown() override { pipeline->shutdown(); }

  // Replaces the units, the pause and the last error together under one lock, so the defaults also
  // wipe what an earlier case left. The waiting queues are not touched. The project id is set here
  // because status() reports it even when no session is there.
  void hold(std::vector<PipelineUnit> units, PauseReason pause = PauseReason::None, std::string last_error = "") {
    auto state = pipeline->lock_state();
    state->manifest.project_id = "p1";
    state->manifest.units = std::move(units);
    state->pause_reason = pause;
    state->last_error = std::move(last_error);
  }

  // A unit whose encoding failed with its frames still there, so a retry can encode it.
  PipelineUnit with_frames(PipelineUnit unit) {
    unit.raw_path = (dir.path() / unit.device_id / "frames.raw").string();
    write_text(unit.raw_path, "frames");
    return unit;
  }

  // Declared before the pipeline so that it is destroyed after it: the folder outlives the object
  // that works in it.
  TempDir dir;
  std::shared_ptr<CapturePipeline> pipeline;
};

TEST_F(PipelineStatusTest, FreshPipelineReportsIdleInItsExactJson) {
  // Compared as text, so renaming, reordering or adding a field fails here even if the values stay
  // right.
  EXPECT_EQ(
      to_json(pipeline->status()),
      R"({"active":false,"phase":"idle","pendingEncode":0,"pendingUpload":0,"uploaded":0,"unregistered":0,"failed":0,"interrupted":0,)"
      R"("pendingBytes":0,"lastError":"","pausedReason":"","projectId":"","userId":""})");
}

TEST_F(PipelineStatusTest, CountsPhaseAndPauseFollowTheUnitsAndTheSession) {
  struct Case {
    std::string name;
    bool with_session;
    std::vector<PipelineUnit> units;
    PauseReason pause;
    std::string phase;
    std::uint64_t pending_encode, pending_upload, uploaded, failed;
  };
  // Units being encoded or uploaded show in the phase but in neither pending count, which is why
  // those rows expect zeros. A failed upload still has its video to send, so it counts as pending
  // upload and as failed: one failed upload and one failed encode give 1 pending and 2 failed.
  const Case cases[] = {
      {"no session: every unit counts",
       false,
       {unit("a", S::Uploaded, "u1"), unit("b", S::Uploaded, "u2"), unit("c", S::PendingEncode, "")},
       PauseReason::None,
       "idle",
       1,
       0,
       2,
       0},
      {"session: only its user's units",
       true,
       {unit("a", S::Uploaded, "u1"), unit("b", S::Uploaded, "u2"), unit("c", S::Encoding, "u2")},
       PauseReason::None,
       "idle",
       0,
       0,
       1,
       0},
      {"failed upload counts twice",
       true,
       {unit("a", S::FailedUpload), unit("b", S::FailedEncode)},
       PauseReason::None,
       "idle",
       0,
       1,
       0,
       2},
      {"recording reads as capturing",
       true,
       {unit("a", S::Recording), unit("b", S::Encoded)},
       PauseReason::None,
       "capturing",
       0,
       1,
       0,
       0},
      {"encoding before capturing",
       true,
       {unit("a", S::Capturing), unit("b", S::Encoding)},
       PauseReason::None,
       "encoding",
       0,
       0,
       0,
       0},
      {"uploading before encoding",
       true,
       {unit("a", S::Encoding), unit("b", S::Uploading)},
       PauseReason::None,
       "uploading",
       0,
       0,
       0,
       0},
      {"env pause wins over uploading", true, {unit("a", S::Uploading)}, PauseReason::Env, "paused_env", 0, 0, 0, 0},
      {"auth pause", true, {unit("a", S::Uploading)}, PauseReason::Auth, "paused_auth", 0, 0, 0, 0},
  };
  // The rows share one pipeline, so each sets or clears the session itself, and holds its units
  // afterwards so that they are the last thing written before status() is read.
  for (const auto& c : cases) {
    if (c.with_session) {
      ASSERT_TRUE(testing_support::set_session(*pipeline, testing_support::kTestSession));
    } else {
      pipeline->clear_session();
    }
    hold(c.units, c.pause);
    const PipelineStatus status = pipeline->status();
    EXPECT_EQ(status.phase, c.phase) << c.name;
    EXPECT_EQ(status.pending_encode, c.pending_encode) << c.name;
    EXPECT_EQ(status.pending_upload, c.pending_upload) << c.name;
    EXPECT_EQ(status.uploaded, c.uploaded) << c.name;
    EXPECT_EQ(status.failed, c.failed) << c.name;
    EXPECT_EQ(status.active, c.with_session) << c.name;
    EXPECT_EQ(status.project_id, "p1") << c.name;
    EXPECT_EQ(status.user_id, c.with_session ? "u1" : "") << c.name;
    // The phase carries a short name for the pause, while this field carries an error envelope,
    // and stays empty without a pause.
    const std::string paused = c.pause == PauseReason::Env    ? envelope("pipeline.server_changed_paused")
                               : c.pause == PauseReason::Auth ? envelope("pipeline.auth_expired")
                                                              : "";
    EXPECT_EQ(status.paused_reason, paused) << c.name;
  }
}

TEST_F(PipelineStatusTest, PendingBytesMeasureVideosEstimateTheRestAndSaturate) {
  const fs::path small = dir.path() / "small.mp4";
  const fs::path empty = dir.path() / "empty.mp4";
  write_text(small, "abc");
  write_text(empty, "");
  const auto with_video = [](PipelineUnit u, const fs::path& video) {
    // The blanks around the path are deliberate: the 3-byte case passes only if the path is
    // trimmed before the file is measured.
    u.video_path = " " + video.string() + " ";
    return u;
  };
  PipelineUnit raw_known = unit("r", S::FailedEncode);
  // The recorded size differs from both the 3 bytes on disk and the 192-byte estimate, so the
  // expected 1000 shows which of the three wins.
  raw_known.raw_size = 1000;
  raw_known.raw_path = (dir.path() / "frames.raw").string();
  write_text(raw_known.raw_path, "abc");
  // Recovery deleted what a killed program captured of this one.
  PipelineUnit frames_gone = unit("g", S::FailedEncode);
  // Nothing creates this folder. A failed encode without its frames has nothing left to process,
  // so it adds 0 and not the estimate.
  frames_gone.raw_path = (dir.path() / "gone" / "frames.raw").string();
  struct Case {
    std::string name;
    std::vector<PipelineUnit> units;
    std::uint64_t bytes;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  PipelineUnit huge = unit("h", S::Capturing);
  // Width times height still fits in 64 bits, but the frame count takes the product past them. The
  // sum must stop at the maximum instead of wrapping round to a small number.
  huge.width = huge.height = std::numeric_limits<std::uint32_t>::max();
  huge.expected_frame_count = std::numeric_limits<std::uint32_t>::max();
  // A video that is missing or empty is estimated by mode: 25165824 bytes (24 MiB) for image and
  // 5242880 (5 MiB) for video. Unlike the unit counts, the bytes include other users' units even
  // with a session set.
  const Case cases[] = {
      {"capturing and pending encode without raw size",
       {unit("a", S::Capturing), unit("b", S::PendingEncode)},
       2 * 192},
      {"known raw size", {raw_known}, 1000},
      {"a failed unit whose frames are gone", {frames_gone}, 0},
      {"missing video, image and video mode",
       {unit("a", S::Encoded), unit("b", S::FailedUpload, "u1", "video")},
       25165824 + 5242880},
      {"3-byte video", {with_video(unit("a", S::Uploading), small)}, 3},
      {"empty video file takes the estimate", {with_video(unit("a", S::Encoded), empty)}, 25165824},
      {"other users count too, finished units not", {unit("a", S::Encoded, "u9"), unit("b", S::Uploaded)}, 25165824},
      {"saturates", {huge, huge, unit("a", S::Encoded)}, max},
  };
  ASSERT_TRUE(testing_support::set_session(*pipeline, testing_support::kTestSession));
  for (const auto& c : cases) {
    hold(c.units);
    EXPECT_EQ(pipeline->status().pending_bytes, c.bytes) << c.name;
  }
  // The store's own sum follows the same rules for videos: 3 measured bytes plus the 5 MiB
  // estimate.
  PipelineManifest videos{"p1", {with_video(unit("a", S::Encoded), small), unit("b", S::Encoded, "u1", "video")}, ""};
  EXPECT_EQ(pipeline_store::pending_video_bytes(videos), 3u + 5242880u);
}

TEST_F(PipelineStatusTest, RetryUnitMovesFailedUnitsBackWithoutASession) {
  hold({unit("a", S::FailedEncode), unit("b", S::FailedUpload), unit("c", S::Uploaded)});
  {
    auto state = pipeline->lock_state();
    // Set so that the retry has something to clear and something to keep: the error goes, the
    // attempt count stays at 5.
    state->manifest.units[0].error = "bad frames";
    state->manifest.units[0].attempts = 5;
  }
  const std::string a = pipeline_unit_id("p1", "u1", "a", 0, "L1", "image");
  const std::string b = pipeline_unit_id("p1", "u1", "b", 0, "L1", "image");
  const std::string c = pipeline_unit_id("p1", "u1", "c", 0, "L1", "image");

  auto retried = pipeline->retry_unit(a);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->pending_encode, 1u);
  EXPECT_EQ(pipeline->find_unit(a)->state, S::PendingEncode);
  EXPECT_EQ(pipeline->find_unit(a)->error, "");
  EXPECT_EQ(pipeline->find_unit(a)->attempts, 5u);
  EXPECT_EQ(pipeline->waiting_encode_ids(), std::vector<std::string>{a});
  ASSERT_TRUE(pipeline->retry_unit(b));
  // A failed upload goes back to Encoded, not to PendingEncode, since its video is already made
  // and only the sending is repeated.
  EXPECT_EQ(pipeline->find_unit(b)->state, S::Encoded);
  EXPECT_EQ(pipeline->waiting_upload_ids(), std::vector<std::string>{b});
  auto stored = pipeline_store::read_manifest(pipeline->store(), "p1");
  EXPECT_EQ(stored->units[0].state, S::PendingEncode);
  EXPECT_EQ(stored->units[1].state, S::Encoded);

  // An uploaded unit is refused, and the error names its id and state; an unknown id gets a
  // different error.
  EXPECT_EQ(
      pipeline->retry_unit(c).error(),
      AppError("pipeline.unit_not_retryable").with_param("unit_id", c).with_param("state", "Uploaded").to_envelope());
  EXPECT_EQ(pipeline->retry_unit("nope").error(),
            AppError("pipeline.unknown_unit").with_param("unit_id", "nope").to_envelope());
}

TEST_F(PipelineStatusTest, RetryAllTakesTheSessionsFailedUnitsAndKeepsAPause) {
  EXPECT_EQ(pipeline->retry_all().error(), envelope("pipeline.session_not_ready"));
  ASSERT_TRUE(testing_support::set_session(*pipeline, testing_support::kTestSession));
  const std::string failure = AppError("pipeline.upload_failed").with_param("error", "x").to_envelope();
  // One unit for each way through: two failures of the session's user, one of another user that
  // must stay failed, and an encoded one that did not fail and so must not be queued.
  hold({with_frames(unit("a", S::FailedEncode)), unit("b", S::FailedUpload), unit("c", S::FailedUpload, "u2"),
        unit("d", S::Encoded)},
       PauseReason::Auth, failure);
  auto status = pipeline->retry_all();
  ASSERT_TRUE(status) << status.error();
  // Retrying queues the units but does not lift the pause; resume_upload() does that for an
  // expired login.
  EXPECT_EQ(status->phase, "paused_auth");
  // The failures are back in work, so the last one no longer stands.
  EXPECT_EQ(status->last_error, "");
  EXPECT_EQ(pipeline->waiting_encode_ids(),
            std::vector<std::string>{pipeline_unit_id("p1", "u1", "a", 0, "L1", "image")});
  EXPECT_EQ(pipeline->waiting_upload_ids(),
            std::vector<std::string>{pipeline_unit_id("p1", "u1", "b", 0, "L1", "image")});
  EXPECT_EQ(pipeline->find_unit(pipeline_unit_id("p1", "u2", "c", 0, "L1", "image"))->state, S::FailedUpload);
  auto stored = pipeline_store::read_manifest(pipeline->store(), "p1");
  EXPECT_EQ(stored->units[0].state, S::PendingEncode);
  EXPECT_EQ(stored->units[1].state, S::Encoded);
}

TEST_F(PipelineStatusTest, ResumeRefusesAServerChangeAndLiftsAnAuthPause) {
  const std::vector<PipelineUnit> units{unit("a", S::Encoded), unit("b", S::FailedUpload), unit("c", S::Encoded, "u2"),
                                        unit("d", S::Uploaded)};
  EXPECT_EQ(pipeline->resume_upload().error(), envelope("pipeline.session_not_ready"));
  ASSERT_TRUE(testing_support::set_session(*pipeline, testing_support::kTestSession));

  const std::string paused = AppError("pipeline.upload_paused").with_param("reason", "401").to_envelope();
  // After a server change the resume is refused and must leave things as they were: nothing
  // queued, the pause and the last error still standing.
  hold(units, PauseReason::Env, paused);
  EXPECT_EQ(pipeline->resume_upload().error(), envelope("pipeline.server_changed"));
  EXPECT_TRUE(pipeline->waiting_upload_ids().empty());
  EXPECT_EQ(pipeline->status().phase, "paused_env");
  EXPECT_EQ(pipeline->status().last_error, paused);

  hold(units, PauseReason::Auth, paused);
  // The second round repeats the call with both units already waiting; the queue checked below
  // must still hold each id once.
  for (int round = 0; round < 2; ++round) {
    auto status = pipeline->resume_upload();
    ASSERT_TRUE(status) << status.error();
    // The phase follows the units' states, not the queue, so it reads idle although two uploads
    // are waiting.
    EXPECT_EQ(status->phase, "idle");
    EXPECT_EQ(status->paused_reason, "");
    EXPECT_EQ(status->last_error, "");
  }
  EXPECT_EQ(pipeline->waiting_upload_ids(),
            (std::vector<std::string>{pipeline_unit_id("p1", "u1", "a", 0, "L1", "image"),
                                      pipeline_unit_id("p1", "u1", "b", 0, "L1", "image")}));
  // Unlike a retry, resuming queues a failed upload without changing its state.
  EXPECT_EQ(pipeline->find_unit(pipeline_unit_id("p1", "u1", "b", 0, "L1", "image"))->state, S::FailedUpload);
}

TEST_F(PipelineStatusTest, RetryAfterShutdownReportsTheMissingPool) {
  ASSERT_TRUE(testing_support::set_session(*pipeline, testing_support::kTestSession));
  hold({with_frames(unit("a", S::FailedEncode))});
  // TearDown shuts the pipeline down again, so shutdown() has to bear a second call.
  pipeline->shutdown();
  EXPECT_EQ(pipeline->retry_all().error(), envelope("pipeline.encoder_unavailable"));
  // The unit is moved before the missing pool is noticed, so the call returns an error and yet
  // leaves the unit in PendingEncode.
  EXPECT_EQ(pipeline->find_unit(pipeline_unit_id("p1", "u1", "a", 0, "L1", "image"))->state, S::PendingEncode);
}

}  // namespace
}  // namespace zanthore
