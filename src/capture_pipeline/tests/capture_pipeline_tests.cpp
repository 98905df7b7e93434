/*
 * Checks how the capture pipeline moves units between states, saves them, queues them and reports
 * errors. The fixture gives each of its tests a new program folder and an idle pipeline, so queued
 * ids stay where a test can read them. Its helpers build units from one session, add them in a
 * chosen state and read them back from the manifest file, which separates what is saved from what
 * is only in memory. The tests after the fixture's build pipelines or options of their own, for a
 * full disk and for the choice of folders.
 */
#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/spill_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/error_code.h"
#include "common/program_paths.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using S = PipelineUnitState;
using testing_support::write_text;

const PipelineSession kSession = testing_support::kTestSession;
using testing_support::envelope;

// An idle pipeline in a fresh program folder, with the session set as setting one would.
class CapturePipelineTest : public ::testing::Test {
 protected:
  // The session is set here because the tests expect a ready one; those about a missing session
  // clear or overwrite it themselves.
  void SetUp() override {
    pipeline = testing_support::idle_pipeline(dir.path());
    ASSERT_TRUE(testing_support::set_session(*pipeline, kSession));
  }
  // A test may already have shut the pipeline down, so shutdown has to bear being called again.
  void TearDown() override { pipeline->shutdown(); }

  // The literal u1 and p1 match the user and project of kSession, and 2 and L1 match the arguments
  // in new_unit. A change to one of them has to be made in both places.
  fs::path unit_folder(std::string_view device) const {
    return dir.path() / "vrex/3dmapping/u1/p1/capture" / device / "2/L1";
  }

  PipelineUnit new_unit(std::string_view device, std::string_view batch = "b1") const {
    // The numbers 4, 2 and 24 stand for frames of 4 × 2 = 8 bytes and 24 of them, 192 bytes in
    // all, which is the raw size the tests report later.
    return PipelineUnit::create(kSession, batch, device, "Camera", 2, "L1", "image", 4, 2, 24,
                                (unit_folder(device) / "video.mp4").string(),
                                (unit_folder(device) / "thumb.jpg").string(), "2025-01-05T09:30:10.000Z");
  }

  // A unit added in the given state (the capture side's video units start encoded, for example).
  PipelineUnit added(std::string_view device, S state, std::string_view batch = "b1") {
    PipelineUnit unit = new_unit(device, batch);
    unit.state = state;
    EXPECT_TRUE(pipeline->add_unit(unit));
    // Read back from the pipeline instead of returned as built, so a later comparison is against
    // the unit as the pipeline holds it.
    return *pipeline->find_unit(unit.unit_id);
  }

  // The unit as the manifest file holds it.
  std::optional<PipelineUnit> on_disk(std::string_view unit_id) {
    // Reads the file anew on each call, so a change that was made only in memory does not show.
    // The project is fixed to p1, the one in kSession.
    auto manifest = pipeline_store::read_manifest(pipeline->store(), "p1");
    EXPECT_TRUE(manifest) << manifest.error();
    for (const auto& unit : manifest->units) {
      if (unit.unit_id == unit_id) return unit;
    }
    return std::nullopt;
  }

  TempDir dir;
  std::shared_ptr<CapturePipeline> pipeline;
};

TEST_F(CapturePipelineTest, NewUnitTakesTheSessionAndLaysItsFilesBesideTheVideo) {
  const PipelineUnit unit = new_unit("cam-1");
  // The id joins project, user, device, the number 2, location and kind with colons. Two captures
  // that agree in all six are the same unit, and the later one replaces the earlier.
  EXPECT_EQ(unit.unit_id, "p1:u1:cam-1:2:L1:image");
  EXPECT_EQ(unit.project_id, "p1");
  EXPECT_EQ(unit.user_id, "u1");
  EXPECT_EQ(unit.server_host, "https://api.example");
  EXPECT_EQ(unit.video_path, (unit_folder("cam-1") / "video.mp4").string());
  EXPECT_EQ(unit.raw_path, (unit_folder("cam-1") / "frames.raw").string());
  EXPECT_EQ(unit.package_manifest_path, (unit_folder("cam-1") / "manifest.json").string());
  EXPECT_EQ(unit.remote_video_name, unit.video_path);
  EXPECT_EQ(unit.state, S::Capturing);
  // A stamp such as 2025-01-05T09:30:10.000Z, with milliseconds and a closing Z, has 24
  // characters.
  EXPECT_EQ(unit.created_at.size(), 24u);
  EXPECT_GT(unit.updated_at_ms, 0u);
  // The ids in the path come from outside: no folder is made before the writer checks where the
  // path leads, so an id with ".." leaves nothing behind anywhere.
  EXPECT_FALSE(fs::exists(unit_folder("cam-1")));
  // The five ".." climb from capture over p1, u1, 3dmapping and vrex back to the test's folder, so
  // the path ends in "escape", beside the capture cache and not in it.
  const std::string escaping = (dir.path() / "vrex/3dmapping/u1/p1/capture/../../../../../escape/0/L1").string();
  const PipelineUnit outside = PipelineUnit::create(kSession, "b1", "cam", "Camera", 2, "L1", "image", 4, 2, 24,
                                                    escaping + "/video.mp4", escaping + "/thumb.jpg", "now");
  EXPECT_EQ(outside.raw_path, escaping + "/frames.raw");
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  // The refusal has to come before the folder is made; the check that follows would find "escape"
  // if open created folders first.
  EXPECT_FALSE(SpillWriter::open(pipeline, outside).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));

  // A path the program cannot resolve stays as given.
  const PipelineUnit blank =
      PipelineUnit::create(kSession, "b1", "cam", "Camera", -3, "L1", "video", 0, 0, 0, "", "", "now");
  // A negative number goes into the id as it is. With an empty video path there is no parent
  // folder, so the files beside it become bare names.
  EXPECT_EQ(blank.unit_id, "p1:u1:cam:-3:L1:video");
  EXPECT_EQ(blank.video_path, "");
  EXPECT_EQ(blank.raw_path, "frames.raw");
  EXPECT_EQ(blank.package_manifest_path, "manifest.json");
}

TEST_F(CapturePipelineTest, EveryTransitionIsOnDiskBeforeTheCallReturns) {
  // The file is there for the end of the test, where removing the unit must delete its video too.
  write_text(unit_folder("cam-1") / "video.mp4", "v");
  const PipelineUnit unit = new_unit("cam-1");
  const std::string id = unit.unit_id;
  ASSERT_TRUE(pipeline->add_unit(unit));
  EXPECT_EQ(on_disk(id)->state, S::Capturing);
  EXPECT_EQ(on_disk(id)->created_at, unit.created_at);

  // The sizes passed in are stored as given, 192 bytes and 24 frames; no raw file exists in this
  // test.
  ASSERT_TRUE(pipeline->mark_capture_complete(id, 192, 24));
  EXPECT_EQ(on_disk(id)->state, S::PendingEncode);
  EXPECT_EQ(on_disk(id)->raw_size, 192u);
  EXPECT_EQ(on_disk(id)->frame_count, 24u);
  EXPECT_EQ(pipeline->waiting_encode_ids(), std::vector<std::string>{id});

  auto encoding = pipeline->begin_unit_step(id, {S::PendingEncode}, S::Encoding);
  // The result has two layers: an error when the step could not be saved, and an empty optional
  // when the unit may not start it. Both have to be checked before the unit is read.
  ASSERT_TRUE(encoding && *encoding);
  EXPECT_EQ((*encoding)->attempts, 1u);
  EXPECT_EQ(on_disk(id)->state, S::Encoding);
  // A job that comes again finds the unit no longer in a state it starts from.
  EXPECT_EQ(*pipeline->begin_unit_step(id, {S::PendingEncode}, S::Encoding), std::nullopt);

  // The unit is still in Encoding here, and the call fails it all the same: it does not ask for
  // Uploading first.
  pipeline->mark_upload_failed(id, "HTTP 500");
  EXPECT_EQ(on_disk(id)->state, S::FailedUpload);
  EXPECT_EQ(on_disk(id)->error, "HTTP 500");
  EXPECT_EQ(pipeline->status().last_error,
            AppError("pipeline.upload_failed").with_param("error", "HTTP 500").to_envelope());

  // Each step begun counts as an attempt, whatever its kind: the encoding was the first and this
  // upload is the second. Beginning it also clears the error the failure left.
  auto uploading = pipeline->begin_unit_step(id, {S::Encoded, S::FailedUpload}, S::Uploading);
  ASSERT_TRUE(uploading && *uploading);
  EXPECT_EQ(on_disk(id)->state, S::Uploading);
  EXPECT_EQ(on_disk(id)->error, "");
  EXPECT_EQ(on_disk(id)->attempts, 2u);

  // A pause is not a failure: the unit goes back to Encoded, ready for another upload, and its
  // attempts stay at 2.
  pipeline->pause_uploads(id, PauseReason::Auth, "HTTP 401");
  EXPECT_EQ(on_disk(id)->state, S::Encoded);
  EXPECT_EQ(pipeline->status().phase, "paused_auth");
  EXPECT_EQ(on_disk(id)->attempts, 2u);

  ASSERT_TRUE(pipeline->remove_unit(id));
  EXPECT_EQ(on_disk(id), std::nullopt);
  EXPECT_FALSE(fs::exists(unit_folder("cam-1") / "video.mp4"));
}

TEST_F(CapturePipelineTest, AddingReplacesTheSameIdInPlaceAndFillsCreatedAt) {
  added("cam-1", S::Encoded);
  added("cam-2", S::Encoded);
  PipelineUnit again = new_unit("cam-1");
  // Left blank so that add_unit has to fill it. It uses the stamp it gives updated_at, which is
  // why the two are equal below.
  again.created_at.clear();
  ASSERT_TRUE(pipeline->add_unit(again));
  auto manifest = pipeline_store::read_manifest(pipeline->store(), "p1");
  ASSERT_EQ(manifest->units.size(), 2u);
  // The replaced unit keeps its first place ahead of cam-2; a removal followed by an append would
  // have put it second.
  EXPECT_EQ(manifest->units[0].unit_id, again.unit_id);
  EXPECT_EQ(manifest->units[0].state, S::Capturing);
  EXPECT_EQ(manifest->units[0].created_at, manifest->units[0].updated_at);
}

TEST_F(CapturePipelineTest, CancelledBatchRefusesNewUnitsAndStartsNone) {
  const PipelineUnit waiting = added("cam-1", S::PendingEncode, "cancelled");
  pipeline->lock_state()->cancelled_batches.insert("cancelled");
  // Taken after the unit was added and the batch cancelled, so equal text at the end shows that
  // neither refused call wrote the manifest.
  const std::string before = readFile(pipeline_store::manifest_path(pipeline->store().data_root(), "p1"));

  EXPECT_EQ(pipeline->add_unit(new_unit("cam-2", "cancelled")).error(), envelope("pipeline.batch_cancelled"));
  // Adding to a cancelled batch is an error, but starting a step in one is only an empty result,
  // the same answer as for a unit in the wrong state.
  EXPECT_EQ(*pipeline->begin_unit_step(waiting.unit_id, {S::PendingEncode}, S::Encoding), std::nullopt);
  EXPECT_EQ(readFile(pipeline_store::manifest_path(pipeline->store().data_root(), "p1")), before);
  EXPECT_EQ(pipeline->find_unit(waiting.unit_id), waiting);
}

TEST_F(CapturePipelineTest, AttemptsStopAtTheirMaximum) {
  PipelineUnit unit = new_unit("cam-1");
  unit.state = S::Encoded;
  // One more attempt would wrap this 32-bit counter from 4294967295 to 0; it has to stay at the
  // maximum in memory and on disk.
  unit.attempts = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(pipeline->add_unit(unit));
  auto step = pipeline->begin_unit_step(unit.unit_id, {S::Encoded}, S::Uploading);
  ASSERT_TRUE(step && *step);
  EXPECT_EQ((*step)->attempts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(on_disk(unit.unit_id)->attempts, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(CapturePipelineTest, UnknownIdsStillWriteTheStoreAndTheLastError) {
  const fs::path manifest = pipeline_store::manifest_path(pipeline->store().data_root(), "p1");
  const fs::path index = pipeline->store().data_root() / "index.json";
  // Removing an id that is not there succeeds, and it still writes both the manifest and the
  // index.
  ASSERT_TRUE(pipeline->remove_unit("nope"));
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(index));

  // Deleted between the calls, so that their return proves the next call wrote them and not the
  // one before.
  fs::remove(manifest);
  fs::remove(index);
  pipeline->mark_upload_failed("nope", "lost");
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(index));
  EXPECT_EQ(pipeline->status().last_error,
            AppError("pipeline.upload_failed").with_param("error", "lost").to_envelope());

  fs::remove(manifest);
  // With no unit to move back, the pause still takes effect for the whole pipeline, as the phase
  // below shows.
  pipeline->pause_uploads("nope", PauseReason::Env, "server host changed");
  EXPECT_TRUE(fs::exists(manifest));
  const PipelineStatus status = pipeline->status();
  EXPECT_EQ(status.last_error,
            AppError("pipeline.upload_paused").with_param("reason", "server host changed").to_envelope());
  EXPECT_EQ(status.phase, "paused_env");

  // Unlike the calls above, completing a capture reports an unknown id, since there is no unit to
  // queue.
  EXPECT_EQ(pipeline->mark_capture_complete("nope", 1, 1).error(),
            AppError("pipeline.unknown_unit").with_param("unit_id", "nope").to_envelope());
}

TEST_F(CapturePipelineTest, AfterShutdownChangesStillPersistButNothingQueues) {
  const PipelineUnit unit = added("cam-1", S::Capturing);
  pipeline->shutdown();
  // The state is saved before the queue is tried, so this error does not mean that nothing
  // changed: the unit is PendingEncode on disk, where a later start can find it.
  EXPECT_EQ(pipeline->mark_capture_complete(unit.unit_id, 192, 24).error(), envelope("pipeline.encoder_unavailable"));
  EXPECT_EQ(on_disk(unit.unit_id)->state, S::PendingEncode);
  EXPECT_EQ(pipeline->enqueue_upload(unit.unit_id).error(), envelope("pipeline.uploader_unavailable"));
  pipeline->shutdown();  // a second call only writes the store again
}

TEST_F(CapturePipelineTest, SessionAccessorsCheckAndClear) {
  EXPECT_EQ(pipeline->require_session().value(), kSession);
  // A stored session with a blank field (setting one refuses it) is not ready either.
  pipeline->lock_state()->session = PipelineSession{"https://api.example", " \t", "p1", "u1"};
  EXPECT_EQ(pipeline->require_session().error(), envelope("pipeline.session_not_ready"));
  EXPECT_TRUE(pipeline->session_snapshot().has_value());
  EXPECT_FALSE(pipeline->status().active);

  ASSERT_TRUE(testing_support::set_session(*pipeline, kSession));
  added("cam-1", S::Uploaded);
  // Set so that clear_session has a pause to drop; the phase would otherwise not read "idle"
  // below.
  pipeline->lock_state()->pause_reason = PauseReason::Auth;
  pipeline->clear_session();
  EXPECT_EQ(pipeline->session_snapshot(), std::nullopt);
  EXPECT_EQ(pipeline->require_session().error(), envelope("pipeline.session_not_ready"));
  const PipelineStatus status = pipeline->status();
  EXPECT_FALSE(status.active);
  // The project outlives the session in the status, so its uploaded unit is still counted, while
  // the user is blank.
  EXPECT_EQ(status.project_id, "p1");
  EXPECT_EQ(status.user_id, "");
  EXPECT_EQ(status.uploaded, 1u);
  EXPECT_EQ(status.phase, "idle");
}

// A page signing out ends the session it set; one another page set since (another project, or the
// same project under another sign-in) stays, and with it that page's uploads.
TEST_F(CapturePipelineTest, ClearingWithTheRequestThatSetTheSessionEndsOnlyThatSession) {
  // The space before the host and the newline after the token are deliberate: this request must
  // still match the session, so the comparison has to ignore such padding.
  const SetPipelineSessionRequest set_it{" " + kSession.server_host, kSession.auth_token + "\n", kSession.project_id,
                                         kSession.user_id};
  struct Row {
    std::string name;
    std::function<void(SetPipelineSessionRequest&)> change;
  };
  const std::vector<Row> stale = {
      {"another project", [](auto& r) { r.project_id = "p2"; }},
      {"another sign-in", [](auto& r) { r.auth_token = "token-of-another-sign-in"; }},
      {"another user", [](auto& r) { r.user_id = "u2"; }},
      {"another server", [](auto& r) { r.server_host = "https://other.example"; }},
  };
  // Each row changes one field of a request that otherwise matches, so a comparison that left out
  // that field would end the session and fail its row.
  for (const Row& row : stale) {
    SetPipelineSessionRequest request = set_it;
    row.change(request);
    EXPECT_FALSE(pipeline->clear_session(request)) << row.name;
    EXPECT_EQ(pipeline->session_snapshot(), kSession) << row.name;
  }
  EXPECT_TRUE(pipeline->clear_session(set_it));
  EXPECT_EQ(pipeline->session_snapshot(), std::nullopt);
  EXPECT_FALSE(pipeline->clear_session(set_it)) << "nothing left to end";
}

TEST_F(CapturePipelineTest, NotifierIsReplacedAndCalledWithDeviceAndLocation) {
  std::vector<std::string> calls;
  // The result tells whether a notifier took the message; with none installed it is false.
  EXPECT_FALSE(pipeline->notify_upload_completed("cam", "L0"));  // none installed yet
  pipeline->set_upload_completed_notifier([&](const std::string& d, const std::string& l) {
    calls.push_back("1:" + d + "@" + l);
    return true;
  });
  pipeline->set_upload_completed_notifier([&](const std::string& d, const std::string& l) {
    calls.push_back("2:" + d + "@" + l);
    return true;
  });
  EXPECT_TRUE(pipeline->notify_upload_completed("cam", "L1"));
  EXPECT_EQ(calls, std::vector<std::string>{"2:cam@L1"});
}

// A registered location goes out through the notifier of its own workspace alone, and only while
// that workspace's session lasts (its notifier hands it on): otherwise it waits, and goes out once,
// when its workspace is entered again. What waits is bounded; a notifier installed for no
// workspace in particular takes every location.
TEST_F(CapturePipelineTest, ALocationIsAnnouncedOnlyThroughItsOwnWorkspacesNotifier) {
  std::vector<std::string> calls;
  const auto notifier = [&calls](std::string name, bool session_lasts) -> UploadCompletedNotifier {
    // The return value stands for a session that still takes messages: false leaves the location
    // waiting, and nothing is recorded in calls.
    return [&calls, name, session_lasts](const std::string& d, const std::string& l) {
      if (session_lasts) calls.push_back(name + ":" + d + "@" + l);
      return session_lasts;
    };
  };
  const NotifierWorkspace p1{"u1", "p1"};
  const NotifierWorkspace p2{"u1", "p2"};
  const auto waiting = [&] {
    std::vector<std::string> locations;
    for (const auto& announcement : pipeline->waiting_announcements()) {
      locations.push_back(announcement.workspace.project_id + ":" + announcement.location_id);
    }
    return locations;
  };

  pipeline->announce_location({p1, "cam", "L0"});  // no workspace entered yet
  // Installing p2's notifier sends only what waits for p2, so p1's L0 stays where it is.
  pipeline->set_upload_completed_notifier(notifier("p2", true), p2);
  pipeline->announce_location({p1, "cam", "L1"});
  pipeline->announce_location({p2, "cam", "L2"});
  EXPECT_EQ(calls, std::vector<std::string>{"p2:cam@L2"});
  EXPECT_EQ(waiting(), (std::vector<std::string>{"p1:L0", "p1:L1"}));

  pipeline->set_upload_completed_notifier(notifier("p1", true), p1);
  // Entering p1 sends its two waiting locations at once and in the order they were announced.
  EXPECT_EQ(calls, (std::vector<std::string>{"p2:cam@L2", "p1:cam@L0", "p1:cam@L1"}));
  EXPECT_TRUE(waiting().empty());

  // p1's session has ended (its queue is closed): a location of p1 waits, once however often it is
  // announced, for the next entry into p1.
  pipeline->set_upload_completed_notifier(notifier("p1 left", false), p1);
  pipeline->announce_location({p1, "cam", "L3"});
  pipeline->announce_location({p1, "cam", "L3"});
  EXPECT_EQ(waiting(), std::vector<std::string>{"p1:L3"});
  // Entering p2 in between must not release p1's L3; only the next notifier for p1 does, and it
  // does so once.
  pipeline->set_upload_completed_notifier(notifier("p2", true), p2);
  pipeline->set_upload_completed_notifier(notifier("p1 again", true), p1);
  EXPECT_EQ(calls.back(), "p1 again:cam@L3");
  // The four are L2, L0, L1 and L3; the second announcement of L3 added none.
  EXPECT_EQ(calls.size(), 4u);

  // The loop runs one past the limit, from M0 up to the limit itself. p1's notifier is installed,
  // so these p2 locations all wait, and the last one pushes out M0.
  for (std::size_t i = 0; i <= kMaxWaitingAnnouncements; ++i) {
    pipeline->announce_location({p2, "cam", "M" + std::to_string(i)});
  }
  ASSERT_EQ(waiting().size(), kMaxWaitingAnnouncements);
  EXPECT_EQ(waiting().front(), "p2:M1") << "the oldest went";
  calls.clear();
  pipeline->set_upload_completed_notifier(notifier("any", true));
  EXPECT_EQ(calls.size(), kMaxWaitingAnnouncements);
  EXPECT_TRUE(waiting().empty());
}

// No unit is left in a running state that no job serves: a step that cannot be saved fails the
// unit with the disk's reason, a retry while the disk is still full leaves it failed, and once
// there is room a retry puts it back in work.
TEST(CapturePipelineFullDisk, AStepThatCannotBeSavedFailsTheUnitAndARetryMovesItOnceThereIsRoom) {
  TempDir dir;
  const auto disk = std::make_shared<testing_support::FillableDisk>();
  PipelineOptions options = PipelineOptions::in_program_folder(dir.path());
  // Without workers no job can move a unit, so each state seen below comes from the calls of this
  // test.
  options.encode_workers = 0;
  options.upload_workers = 0;
  options.file_operations = disk;
  const auto pipeline = CapturePipeline::create(std::move(options));
  ASSERT_TRUE(testing_support::set_session(*pipeline, kSession));
  struct Step {
    std::string device;
    S waiting, running, failed;
    std::string last_error_code;
  };
  // Each row names the state a unit waits in, the one its step would enter and the one it must
  // fall to when the step cannot be saved, for encoding and for uploading.
  const Step steps[] = {{"cam-e", S::PendingEncode, S::Encoding, S::FailedEncode, "pipeline.encode_failed"},
                        {"cam-u", S::Encoded, S::Uploading, S::FailedUpload, "pipeline.upload_failed"}};
  std::map<std::string, std::string> ids;
  for (const Step& step : steps) {
    const fs::path folder = dir.path() / "vrex/3dmapping/u1/p1/capture" / step.device / "2/L1";
    PipelineUnit unit = PipelineUnit::create(kSession, "b1", step.device, "Camera", 2, "L1", "image", 4, 2, 24,
                                             (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "now");
    unit.state = step.waiting;
    // A unit waiting for its encoding has its frames.
    if (step.waiting == S::PendingEncode) write_text(unit.raw_path, std::string(4 * 2 * 24, '\0'));
    ids[step.device] = unit.unit_id;
    ASSERT_TRUE(pipeline->add_unit(std::move(unit)));
  }

  // Filled only now, since adding the units above needs room on the disk.
  disk->full = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.device);
    const auto begun = pipeline->begin_unit_step(ids[step.device], {step.waiting}, step.running);
    ASSERT_FALSE(begun.ok());
    EXPECT_NE(begun.error().find("No space left on device"), std::string::npos) << begun.error();
    // Asked of the pipeline and not read from the manifest file, because the disk is full at this
    // point.
    const PipelineUnit unit = pipeline->find_unit(ids[step.device]).value();
    EXPECT_EQ(unit.state, step.failed);
    EXPECT_EQ(unit.error, begun.error());
    EXPECT_EQ(pipeline->status().last_error,
              AppError(step.last_error_code).with_param("error", begun.error()).to_envelope());
  }
  EXPECT_EQ(pipeline->status().failed, 2u);
  EXPECT_FALSE(pipeline->retry_all().ok());
  EXPECT_FALSE(pipeline->retry_unit(ids["cam-e"]).ok());
  // A retry that cannot be saved must not leave a unit in its waiting state with no queue entry,
  // so both the states and the queues are checked.
  for (const Step& step : steps) EXPECT_EQ(pipeline->find_unit(ids[step.device])->state, step.failed) << step.device;
  EXPECT_TRUE(pipeline->waiting_encode_ids().empty());
  EXPECT_TRUE(pipeline->waiting_upload_ids().empty());

  disk->full = false;
  ASSERT_TRUE(pipeline->retry_all());
  for (const Step& step : steps) EXPECT_EQ(pipeline->find_unit(ids[step.device])->state, step.waiting) << step.device;
  // Each unit returns to the queue of the step that failed, not to the start: cam-u is encoded
  // already and goes to the uploads alone.
  EXPECT_EQ(pipeline->waiting_encode_ids(), std::vector<std::string>{ids["cam-e"]});
  EXPECT_EQ(pipeline->waiting_upload_ids(), std::vector<std::string>{ids["cam-u"]});
  pipeline->shutdown();
}

TEST(CapturePipelineCreation, TheProgramsPipelineKeepsItsFilesBesideTheExecutable) {
  // Created without options, so its folders lie beside the running test executable and not in a
  // temporary folder.
  auto pipeline = CapturePipeline::create();
  EXPECT_EQ(pipeline->store().data_root(), *exe_dir() / "pipeline");
  EXPECT_EQ(pipeline->store().capture_cache(), *exe_dir() / "vrex" / "3dmapping");
  EXPECT_EQ(pipeline->retention_days(), 7u);
  pipeline->shutdown();
  EXPECT_EQ(pipeline->enqueue_encode("x").error(), envelope("pipeline.encoder_unavailable"));
}

TEST(CapturePipelineCreation, WithoutItsFolderTheProgramKeepsNoCaptureCacheToScanOrDeleteIn) {
  // Has to exist before the options are made, as the warning is written while they are.
  testing_support::LogTail log;
  const PipelineOptions options = PipelineOptions::for_executable(fail(std::string("no such executable")));
  EXPECT_EQ(options.data_root, fs::temp_directory_path() / "ZanthoreCamera-pipeline");
  // An empty path means no cache folder at all. The data root falls back to the temporary folder,
  // but the cache does not.
  EXPECT_TRUE(options.capture_cache.empty());
  EXPECT_NE(log.text().find("CapturePipeline: failed to resolve exe dir for manifests, falling back to temp: "
                            "no such executable"),
            std::string::npos);
  // With a known executable, its parent folder is the base: /opt/zc/ZanthoreCamera gives /opt/zc.
  EXPECT_EQ(PipelineOptions::for_executable(fs::path("/opt/zc/ZanthoreCamera")).capture_cache,
            fs::path("/opt/zc/vrex/3dmapping"));
}

TEST(CapturePipelineErrors, RawFrameReadErrorCarriesTheSystemsText) {
  // The number in brackets is the error's own value, here 2 for a missing file, added after the
  // system's text.
  EXPECT_EQ(capture_pipeline::raw_frame_read_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            AppError("pipeline.raw_frame_read_failed")
                .with_param("error", "No such file or directory (os error 2)")
                .to_envelope());
}

}  // namespace
}  // namespace zanthore
