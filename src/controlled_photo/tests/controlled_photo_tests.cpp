// The remote photo session against the stand-in bridge: the handler called as the MQTT worker
// calls it, its replies read from the worker's queue; the local cancel beside a batch, a waiting
// and a settling session; the stored results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_cleanup.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/capture_ids.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/program_paths.h"
#include "controlled_photo/controlled_photo_capture.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "controlled_photo/tests/photo_test_support.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/FreshProcess.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/ample_disk.h"
#include "zanthore_testing/fake_bridge_control.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using namespace controlled_photo_capture;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the photo handler on the calling thread with JSON messages and judges it by what it leaves
// behind: replies in a queue, the workspace mirror, the capture session's owner, each device's
// mode and the pipeline's units. A usual test registers cameras, starts a session, takes photos
// and stops it, emptying the queue between steps because the helper that reads a reply accepts
// exactly one waiting message. The cancel tests add a second queue for notices to the projectors,
// and threads where a cancel must meet a handler at work. Camera calls go to a fake bridge whose
// outcomes, pauses and frames are scripted.
class PhotoFixture : public ::testing::Test {
 protected:
  PhotoFixture() {
    // The manager is built on the fake library, so the scripts set on fake_ and its call counts
    // apply to the cameras the handler opens and captures from.
    state_->camera_manager = CameraManager::create(fake_.library());
    PipelineOptions options = PipelineOptions::in_program_folder(exe_dir().value());
    options.free_space = testing_support::ample_free_space;
    options.data_root = data_.path() / "pipeline";
    // With no encode or upload worker, a finished unit rests in PendingEncode with its raw file on
    // disk. The tests compare state, frames and unit counts at leisure; a running worker could
    // change them between the take and the check.
    options.encode_workers = 0;
    options.upload_workers = 0;
    // The pipeline the state came with is told to stop before its pointer is replaced, so it does
    // not run on beside the one built here.
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));
    // A start is refused while the pipeline has no session, so every test begins with one for
    // project p1 and user u1. The tests about a missing or different session change it themselves.
    store_pipeline_session(*state_->capture_pipeline, PipelineSession{"https://api.example", "token", "p1", "u1"});
    // The handler gets the sending end of queue_; the tests read the other end through replies_.
    // The platform id given here is the one reply() expects on the message.
    context_ = controlled_photo_context(*state_, &runtime_, queue_.first, "Gige-TEST");
  }
  // These folders lie under the program folder, outside the temporary data_, so nothing else in
  // the fixture removes them. The error_code overload turns a failed removal into an ignored code
  // instead of an exception leaving a destructor.
  ~PhotoFixture() override {
    std::error_code ignored;
    for (const auto& id : {a_, b_}) {
      fs::remove_all(exe_dir().value() / "vrex/3dmapping/controlled" / capture_workflow::sanitize_path_segment(id),
                     ignored);
    }
  }

  // The defaults give cameras a start accepts. init_ready = false makes a start refuse the device,
  // and an exposure is applied to the camera when the start opens it.
  void register_cameras(const std::vector<std::string>& ids, bool init_ready = true,
                        std::optional<double> exposure = std::nullopt) {
    register_ready_cameras(*state_->sampling_devices, ids, init_ready, exposure);
  }

  // Two outcomes must be told apart. The returned Result says whether the message could be
  // handled; a refusal such as a busy session is still ok() here and shows up as status 1 in the
  // queued reply. Malformed messages and takes without a session return an error and queue
  // nothing.
  Result<void> send(const std::string& action, const json& data, const std::string& msg_id = "m-1") {
    return handle_mqtt_message(context_, json{{"msgId", msg_id}, {"action", action}, {"data", data}}.dump());
  }
  // `extra` is taken by value and filled up, so a test can pass further keys such as the settle
  // time; the three keys set here replace any of the same name.
  Result<void> start(std::vector<std::string> ids, int projectors, int photos, json extra = json::object()) {
    extra["device_ids"] = std::move(ids);
    extra["projector_count"] = projectors;
    extra["photo_count"] = photos;
    return send("start_photo_capture", extra, "start-1");
  }
  // Projectors count from 1 and photo indices from 0. The message id is built from both, so the
  // second photo of projector 2 is sent as "take-2-1" and its reply can be recognised.
  Result<void> take(std::vector<std::string> ids, int projector, int index) {
    return send("take_photo", {{"device_ids", std::move(ids)}, {"projector_id", projector}, {"index", index}},
                "take-" + std::to_string(projector) + "-" + std::to_string(index));
  }
  // Every photo of a session of `projectors` × `photos` on the given devices.
  void take_all(const std::vector<std::string>& ids, int projectors, int photos) {
    // Goes projector by projector: 2 × 2 sends (1,0), (1,1), (2,0), (2,1). The assertion checks
    // the handling alone, not the status in the reply, and a failure leaves just this helper, not
    // the test that called it.
    for (int projector = 1; projector <= projectors; ++projector) {
      for (int index = 0; index < photos; ++index) ASSERT_TRUE(take(ids, projector, index).ok());
    }
  }

  // Does not wait: the handler has queued its replies by the time it returns on the same thread.
  // Where a worker thread runs the handler, join it first. Tests also call this to throw away
  // replies they do not check, so that the next reply() finds one message.
  std::vector<OutgoingMqttMessage> drain() {
    std::vector<OutgoingMqttMessage> out;
    while (auto item = replies_.receive_for(0ms)) out.push_back(*item.item);
    return out;
  }
  // The one reply waiting, which must be `action`.
  json reply(const std::string& action) {
    // Any other number of messages is recorded as a failure and gives a null value, so items[0] is
    // never read from an empty vector.
    auto items = drain();
    EXPECT_EQ(items.size(), 1u);
    if (items.size() != 1) return {};
    EXPECT_EQ(items[0].action, action);
    EXPECT_FALSE(items[0].retain);
    EXPECT_EQ(items[0].platform_id, "Gige-TEST");
    return items[0].data;
  }

  // Returns a copy made while the lock is held; the guard is a temporary that goes at the end of
  // the statement. Once the mirror is poisoned its lock has no value to give, so this must not be
  // called after poison_for_testing().
  WorkspaceMqttRuntime mirror() { return *state_->workspace_runtime->lock().value(); }
  CaptureSessionState capture_state() { return *state_->capture_session->state.lock().value(); }
  bool session_stored() { return state_->controlled_photo_session->lock().value()->has_value(); }
  // A copy of the manifest's units, the open ones included: a unit appears here with its first
  // photo, not only when it is finished.
  std::vector<PipelineUnit> units() { return state_->capture_pipeline->lock_state()->manifest.units; }
  // at() throws for an unknown id, so the device must still be registered.
  std::string registry_mode(const std::string& id) { return state_->sampling_devices->lock().value()->at(id).capture_mode; }

  FakeBridge fake_;
  TempDir data_;
  TestState state_;
  vrex::framework::Runtime runtime_;
  // Must stay above replies_ and context_: members are initialised in the order of declaration,
  // and replies_ is bound to the second half of this pair.
  std::pair<MqttOutgoingQueue::Sender, MqttOutgoingQueue::Receiver> queue_ = MqttOutgoingQueue::open();
  MqttOutgoingQueue::Receiver& replies_ = queue_.second;
  ControlledPhotoContext context_;
  // The process id keeps the ids of two test processes apart. Both would otherwise use the same
  // folder under the program folder, and the destructor of one would delete the other's files.
  const std::string a_ = "cam" + std::to_string(::getpid()) + "a";
  const std::string b_ = "cam" + std::to_string(::getpid()) + "b";
};

::testing::AssertionResult is_code(const Result<void>& result, const std::string& code) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded";
  // The actual error text goes into the assertion's message, so a wrong code can be read from the
  // failure output.
  if (!is_error_code(result.error(), code)) return ::testing::AssertionFailure() << result.error();
  return ::testing::AssertionSuccess();
}

// --- start -------------------------------------------------------------------------------------

using PhotoStart = PhotoFixture;

// The rows also pin the order of the checks. A blank msgId with empty data gives the envelope's
// code although the device ids are missing too, and data that is not an object gives the device
// ids' code although the counts are missing too: envelope first, then ids, then counts.
TEST_F(PhotoStart, MalformedStartsFailWithoutAReplyAndHoldNothing) {
  register_cameras({a_});
  struct Row {
    std::string name;
    std::string payload;
    std::string code;  // empty: the parser's text
  };
  // The last three rows never get past the JSON parser. The 100000 open brackets demand that deep
  // nesting comes back as an error instead of exhausting the stack.
  const std::vector<Row> rows = {
      {"no projector_count", json{{"msgId", "m"}, {"action", "start_photo_capture"}, {"data", {{"device_ids", {a_}}}}}.dump(),
       "controlled_photo.invalid_counts"},
      {"photo_count 0",
       json{{"msgId", "m"}, {"action", "start_photo_capture"},
            {"data", {{"device_ids", {a_}}, {"projector_count", 1}, {"photo_count", 0}}}}.dump(),
       "controlled_photo.invalid_counts"},
      {"projector_count 1.5",
       json{{"msgId", "m"}, {"action", "start_photo_capture"}, {"data", {{"device_ids", {a_}}, {"projector_count", 1.5}}}}
           .dump(),
       "controlled_photo.invalid_counts"},
      {"empty device_ids",
       json{{"msgId", "m"}, {"action", "start_photo_capture"}, {"data", {{"device_ids", json::array()}, {"projector_count", 1}}}}
           .dump(),
       "controlled_photo.device_ids_invalid"},
      {"blank device_ids",
       json{{"msgId", "m"}, {"action", "start_photo_capture"}, {"data", {{"device_ids", {" ", ""}}, {"projector_count", 1}}}}
           .dump(),
       "controlled_photo.device_ids_invalid"},
      {"data not an object", json{{"msgId", "m"}, {"action", "start_photo_capture"}, {"data", 5}}.dump(),
       "controlled_photo.device_ids_invalid"},
      {"blank msgId", json{{"msgId", "  "}, {"action", "start_photo_capture"}, {"data", json::object()}}.dump(),
       "controlled_photo.envelope_invalid"},
      {"msgId a number", json{{"msgId", 7}, {"action", "start_photo_capture"}, {"data", json::object()}}.dump(),
       "controlled_photo.envelope_invalid"},
      {"not JSON", "{\"msgId\":", ""},
      {"invalid UTF-8", "{\"msgId\":\"\xff\",\"action\":\"start_photo_capture\"}", ""},
      {"nested without end", std::string(100000, '['), ""},
  };
  for (const Row& row : rows) {
    const auto handled = handle_mqtt_message(context_, row.payload);
    ASSERT_FALSE(handled.ok()) << row.name;
    // Rows with an empty code only have to fail, since the parser's wording is not compared.
    if (!row.code.empty()) { EXPECT_TRUE(is_code(handled, row.code)) << row.name; }
    EXPECT_TRUE(drain().empty()) << row.name;
    EXPECT_FALSE(session_stored()) << row.name;
    EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle) << row.name;
  }
  // Actions matched exactly: a trailing blank is another action, handled as nothing.
  EXPECT_TRUE(send("take_photo ", {{"device_ids", {a_}}, {"projector_id", 1}, {"index", 0}}).ok());
  EXPECT_TRUE(drain().empty());
}

TEST_F(PhotoStart, TheAcceptedReplyCarriesTheSettleTimeAndTheSessionItsCounts) {
  register_cameras({a_});
  struct Row {
    std::string name;
    json extra;
    std::uint64_t settle;
  };
  // A number above the limit is cut to it, 8000 to 5000, while a negative one falls back to 300
  // rather than to 0. The snake-case key counts only when the other is absent: the text "100" is
  // unusable, yet its presence alone keeps the 150 beside it from being read.
  const std::vector<Row> rows = {
      {"neither key", json::object(), 300},
      {"capped", {{"imagePatternSettleMs", 8000}}, 5000},
      {"a text keeps the stored one, the other key unread", {{"imagePatternSettleMs", "100"}, {"image_pattern_settle_ms", 150}}, 300},
      {"the snake-case key alone", {{"image_pattern_settle_ms", 150}}, 150},
      {"negative", {{"imagePatternSettleMs", -1}}, 300},
  };
  for (const Row& row : rows) {
    json data = row.extra;
    // Ids are trimmed, and blanks and values that are not text are dropped, so the three entries
    // leave one device. That is why the reply lists a_ without its blanks and has a single
    // location.
    data["device_ids"] = {"", " " + a_ + " ", 5};
    data["projector_count"] = 2;
    ASSERT_TRUE(send("start_photo_capture", data, "start-" + row.name).ok()) << row.name;
    auto items = drain();
    ASSERT_EQ(items.size(), 1u) << row.name;
    EXPECT_EQ(items[0].msg_id, "start-" + row.name);
    const json& reply = items[0].data;
    EXPECT_EQ(reply["image_pattern_settle_ms"], row.settle) << row.name;
    // An accepted start carries no status key at all, while a refused one carries 1. Other tests
    // rely on this absence to recognise acceptance.
    EXPECT_FALSE(reply.contains("status")) << row.name;
    EXPECT_EQ(reply["device_ids"], json({a_})) << row.name;
    ASSERT_EQ(reply["location_ids"].size(), 1u);
    EXPECT_EQ(mirror().controlled_photo_expected_count, 48u) << "24 photos by default × 2 projectors";
    EXPECT_EQ(mirror().capture_mode, "pc_photo");
    EXPECT_EQ(mirror().controlled_photo_phase, "waiting_take_photo");
    EXPECT_EQ(registry_mode(a_), "pc_photo");
    EXPECT_EQ(capture_state().owner, CaptureSessionOwner::ControlledPhoto);
    // Ends the row's session, for the next row's start would be refused while this one waits.
    // Whether it counts as completed does not matter here.
    ASSERT_TRUE(send("stop_photo_capture", {{"status", 0}}).ok());
    drain();
  }
}

TEST_F(PhotoStart, RefusalsAnswerStatusOneWithOneEmptyLocationPerRequestedId) {
  register_cameras({a_}, /*init_ready=*/false);
  ASSERT_TRUE(start({a_, "ghost"}, 1, 2).ok());
  // The whole object is compared, so an additional key would fail too. The unknown "ghost" is
  // echoed like the camera that is not ready, which keeps the two lists equally long.
  EXPECT_EQ(reply("start_photo_capture_ok"),
            (json{{"device_ids", {a_, "ghost"}}, {"location_ids", {"", ""}}, {"status", 1}}));
  EXPECT_FALSE(session_stored());

  // Registers the camera again as ready, so the missing pipeline session is the one thing left
  // that can refuse the next start.
  register_cameras({a_});
  state_->capture_pipeline->clear_session();
  ASSERT_TRUE(start({a_}, 1, 2).ok());
  EXPECT_EQ(reply("start_photo_capture_ok")["status"], 1) << "pipeline session missing";
  store_pipeline_session(*state_->capture_pipeline, PipelineSession{"https://api.example", "token", "p1", "u1"});

  ASSERT_TRUE(start({a_}, 1, 2).ok());
  const json accepted = reply("start_photo_capture_ok");
  ASSERT_FALSE(accepted.contains("status"));
  // The same request as the accepted one just above: only the session already waiting makes it
  // fail. The checks after it show that the refusal's own clean-up does not reach into that
  // session.
  ASSERT_TRUE(start({a_}, 1, 2).ok());
  EXPECT_EQ(reply("start_photo_capture_ok")["status"], 1) << "a start while one waits";
  EXPECT_TRUE(session_stored()) << "the waiting session is left as it was";
  EXPECT_EQ(mirror().controlled_photo_device_ids, std::vector<std::string>{a_});
}

TEST_F(PhotoStart, ABusyTargetIsLeftOutAndAStoredExposureIsApplied) {
  register_cameras({a_, b_}, true, 12.5);
  // The lease is held by `busy` to the end of the test, so the start cannot take a_ and must go on
  // with b_ alone instead of refusing the request.
  auto busy = state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview);
  ASSERT_TRUE(busy.ok());
  const auto log = log_file_path();
  // Remembers where the log ends now, or 0 if there is none yet. Only text appended after this
  // point is searched, so lines of earlier tests cannot satisfy the checks.
  const auto log_start = log && fs::exists(*log) ? fs::file_size(*log) : 0;
  ASSERT_TRUE(start({a_, b_}, 3, 4).ok());
  const json accepted = reply("start_photo_capture_ok");
  EXPECT_EQ(accepted["device_ids"], json({b_}));
  // 3 projectors × 4 photos for the one device that remains.
  EXPECT_EQ(mirror().controlled_photo_expected_count, 12u);
  ASSERT_TRUE(log.has_value());
  std::ifstream file(*log);
  file.seekg(static_cast<std::streamoff>(log_start));
  const std::string appended((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The stored 12.5 is logged with three decimals, so the text searched for is 12.500.
  EXPECT_NE(appended.find("ControlledPhoto: exposure applied. deviceId='" + b_ + "', exposureMs=12.500."),
            std::string::npos);
  EXPECT_NE(appended.find("ControlledPhoto: open target camera failed. deviceId='" + a_ + "'"), std::string::npos);
}

// The session's location counter is process-wide and other tests of this program start sessions
// too, so the first start of a process is checked in a process of its own.
TEST_F(PhotoStart, LocationIdsCountFromOneWhateverBatchesRanBefore) {
  // In the process that is not fresh the test ends here; the checks below hold only where no
  // earlier test has moved the counter.
  if (!vrex::testing::inAFreshProcess()) return;
  register_cameras({a_, b_});
  (void)capture_workflow::new_batch_id();
  (void)capture_workflow::new_location_id();
  ASSERT_TRUE(start({a_, b_}, 1, 1).ok());
  const json accepted = reply("start_photo_capture_ok");
  ASSERT_EQ(accepted["location_ids"].size(), 2u);
  // The batch and location ids drawn above come from another count, so the session's first
  // location is still 1. Its devices take 1 and 2 in the order of the request.
  EXPECT_TRUE(accepted["location_ids"][0].get<std::string>().ends_with("_1")) << accepted.dump();
  EXPECT_TRUE(accepted["location_ids"][1].get<std::string>().ends_with("_2")) << accepted.dump();
  // The session's batch id is drawn from the same count as its locations and after them, hence 3
  // with two devices. Drawing it first would shift every location id by one.
  EXPECT_TRUE(state_->controlled_photo_session->lock().value()->value().batch_id.ends_with("_3"));
}

// --- take_photo and stop -----------------------------------------------------------------------

using PhotoTake = PhotoFixture;

TEST_F(PhotoTake, ACompletedSessionAnnouncesEveryDeviceBeforeTheStopReplyAndKeepsItsResults) {
  register_cameras({a_, b_});
  // A settle time of 0 keeps the takes from sleeping; tests that are not about settling use it
  // throughout.
  ASSERT_TRUE(start({a_, b_}, 2, 2, {{"imagePatternSettleMs", 0}}).ok());
  const json accepted = reply("start_photo_capture_ok");
  take_all({a_, b_}, 2, 2);
  auto takes = drain();
  // One reply per take, not per device: four takes on two devices give four messages, each naming
  // both devices and the locations handed out at the start.
  ASSERT_EQ(takes.size(), 4u);
  for (const auto& message : takes) {
    EXPECT_EQ(message.action, "take_photo_ok");
    EXPECT_EQ(message.data["status"], 0);
    EXPECT_EQ(message.data["device_ids"], accepted["device_ids"]);
    EXPECT_EQ(message.data["location_ids"], accepted["location_ids"]);
  }
  EXPECT_EQ(takes[3].msg_id, "take-2-1");
  // The mirror counts photos over all devices: 2 devices × 2 projectors × 2 photos = 8. The stop
  // reply further down counts per device and gives 4 for each.
  EXPECT_EQ(mirror().controlled_photo_captured_count, 8u);
  EXPECT_EQ(mirror().controlled_photo_current_projector_id, 2);

  ASSERT_TRUE(send("stop_photo_capture", {{"status", 0}, {"complete", true}}, "stop-1").ok());
  const auto stop = drain();
  // One capture_completed per device in the session's order, then the stop reply. The
  // announcements answer no request, so they carry no msgId, whereas the reply repeats "stop-1".
  ASSERT_EQ(stop.size(), 3u);
  EXPECT_EQ(stop[0].action, "capture_completed");
  EXPECT_FALSE(stop[0].msg_id.has_value());
  EXPECT_EQ(stop[0].data, (json{{"device_id", a_}, {"location_id", accepted["location_ids"][0]}}));
  EXPECT_EQ(stop[1].data["device_id"], b_);
  EXPECT_EQ(stop[2].action, "stop_photo_capture_ok");
  EXPECT_EQ(stop[2].msg_id, "stop-1");
  EXPECT_EQ(stop[2].data, (json{{"device_ids", accepted["device_ids"]},
                                {"location_ids", accepted["location_ids"]},
                                {"captured_counts", {4, 4}},
                                {"status", 0}}));
  EXPECT_EQ(mirror().controlled_photo_phase, "completed");
  EXPECT_EQ(mirror().capture_mode, "idle");
  EXPECT_FALSE(mirror().controlled_photo_active);
  EXPECT_EQ(registry_mode(a_), "idle");
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  // Taking a lease serves as the probe: it fails while the session still holds the camera. The
  // lease is a temporary and is given back at once.
  EXPECT_EQ(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok(), true) << "leases released";

  const auto units_now = units();
  // One unit per device and projector, so 2 × 2. Each holds the two photos of its projector, and a
  // 4 × 2 frame of one byte per pixel is 8 bytes, which makes the 16 checked below.
  ASSERT_EQ(units_now.size(), 4u);
  for (const auto& unit : units_now) {
    EXPECT_EQ(unit.mode, "controlled");
    EXPECT_EQ(unit.state, PipelineUnitState::PendingEncode);
    EXPECT_EQ(unit.frame_count, 2u);
    EXPECT_EQ(unit.raw_size, 16u) << "two 4 × 2 frames";
    EXPECT_EQ(unit.remote_video_name, controlled_video_name(unit.device_id, unit.projector_id, unit.location_id));
  }

  const auto results = controlled_photo_result(*state_->controlled_photo_results).value();
  // Results follow the session's device order and list a device's files by projector. The name
  // stored with a result comes from the registry.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].device_id, a_);
  EXPECT_EQ(results[0].device_name, "Camera " + a_);
  EXPECT_EQ(results[0].location_id, accepted["location_ids"][0]);
  ASSERT_EQ(results[0].files.size(), 2u);
  EXPECT_EQ(results[0].files[0].projector_id, 1);
  EXPECT_EQ(results[0].files[1].projector_id, 2);
  EXPECT_EQ(results[1].device_id, b_);
  EXPECT_EQ(results[1].files.size(), 2u);

  // A later failed session leaves them; clearing empties them.
  ASSERT_TRUE(start({a_}, 1, 1, {{"imagePatternSettleMs", 0}}).ok());
  // Nothing was captured and the status is 1, so this session fails. Results are replaced only by
  // a completed session, so the two from before must survive it.
  ASSERT_TRUE(send("stop_photo_capture", {{"status", 1}, {"complete", true}}).ok());
  EXPECT_EQ(controlled_photo_result(*state_->controlled_photo_results)->size(), 2u);
  ASSERT_TRUE(clear_controlled_photo_result(*state_->controlled_photo_results).ok());
  EXPECT_TRUE(controlled_photo_result(*state_->controlled_photo_results)->empty());
}

TEST_F(PhotoTake, ARepeatWaitsNoSettleAndAForeignTakeGetsNoReply) {
  register_cameras({a_});
  // A settle longer than the room a busy machine gets for the repeat, so the two stay apart.
  ASSERT_TRUE(start({a_}, 1, 3, {{"imagePatternSettleMs", 2000}}).ok());
  drain();
  const auto first_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(take({a_}, 1, 0).ok());
  // The take sleeps through the settle time inside the handler, so the call itself lasts at least
  // that long.
  EXPECT_GE(std::chrono::steady_clock::now() - first_start, 2000ms);
  EXPECT_EQ(reply("take_photo_ok")["status"], 0);
  // The capture count is noted before the repeat. An unchanged count afterwards shows that the
  // status 0 came from the photo already stored and that no second frame was taken.
  const int captures = fake_.calls("vrex_capture_frame");
  const auto repeat_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(take({a_}, 1, 0).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - repeat_start, vrex::testing::roomFor(300ms)) << "the repeat settled";
  EXPECT_EQ(reply("take_photo_ok")["status"], 0);
  EXPECT_EQ(fake_.calls("vrex_capture_frame"), captures);

  // No device of this take belongs to the session. It is handled without an error, but it gets no
  // reply and neither ends the session nor moves its count; the count of 1 also shows that the
  // repeat was not counted again.
  ASSERT_TRUE(take({"someone-else"}, 1, 1).ok());
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(session_stored());
  EXPECT_EQ(mirror().controlled_photo_captured_count, 1u);

  // Malformed takes end before the session is touched.
  EXPECT_TRUE(is_code(send("take_photo", {{"device_ids", {a_}}, {"index", 0}}), "controlled_photo.missing_projector_id"));
  // 2147483648 is one more than a signed 32-bit integer can hold. It is refused with the code for
  // a missing index rather than wrapped to a negative one.
  EXPECT_TRUE(is_code(send("take_photo", {{"device_ids", {a_}}, {"projector_id", 1}, {"index", 2147483648LL}}),
                      "controlled_photo.missing_index"));
  EXPECT_TRUE(session_stored());
}

TEST_F(PhotoTake, AFailedCaptureOnOneDeviceEndsTheSessionAfterTheOtherStoredItsPhoto) {
  register_cameras({a_, b_});
  ASSERT_TRUE(start({a_, b_}, 1, 2, {{"imagePatternSettleMs", 0}}).ok());
  drain();
  // One scripted failure meets one of the two captures; the other device captures normally. Its
  // unit then holds one of two photos and is still open, so it is dropped with the session.
  fake_.script("vrex_capture_frame", FakeOutcome::failure(-5, "frame lost"));
  ASSERT_TRUE(take({a_, b_}, 1, 0).ok());
  const json failed = reply("take_photo_ok");
  EXPECT_EQ(failed["status"], 1);
  EXPECT_EQ(failed["device_ids"], json({a_, b_}));
  EXPECT_EQ(mirror().controlled_photo_phase, "failed");
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  EXPECT_EQ(registry_mode(b_), "idle");
  EXPECT_TRUE(units().empty()) << "b's open unit is dropped with the failed session";
  // The failed take has already removed the session, so a later stop finds none: it returns an
  // error to the caller and queues no reply.
  EXPECT_TRUE(is_code(send("stop_photo_capture", {{"status", 0}, {"complete", true}}), "controlled_photo.session_inactive"));
  EXPECT_TRUE(drain().empty());
}

// A handling that fails after taking its session out of the slot ends it as failed: nothing stays
// taken, so the next capture can start.
TEST_F(PhotoTake, AHandlingThatFailsMidwayEndsTheSessionItTookOut) {
  register_cameras({a_});
  // Checks what a new capture depends on: an empty slot, an idle capture session, the device's
  // mode and a free camera. The flag leaves out the mirror where the test has poisoned it, because
  // it can no longer be read.
  const auto expect_ended = [&](const std::string& name, bool mirror_readable) {
    EXPECT_FALSE(session_stored()) << name;
    EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle) << name << ": the capture session stays taken";
    EXPECT_EQ(registry_mode(a_), "idle") << name;
    if (mirror_readable) {
      EXPECT_FALSE(mirror().controlled_photo_active) << name;
    }
    EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::manual_capture).ok()) << name;
  };

  // The stop's reply cannot go out.
  ASSERT_TRUE(start({a_}, 1, 1, {{"imagePatternSettleMs", 0}}).ok());
  // All expected photos are taken first, so the stop has everything it needs to complete and the
  // unsent reply is the one reason for it to end as failed.
  take_all({a_}, 1, 1);
  drain();
  context_.replies = MqttOutgoingQueue::Sender();  // a sender of no channel: every send fails
  EXPECT_FALSE(send("stop_photo_capture", {{"status", 0}, {"complete", true}}).ok());
  expect_ended("unsent stop reply", true);
  EXPECT_EQ(mirror().controlled_photo_phase, "failed");

  // A take_photo whose mirror cannot be written.
  const std::size_t finished_units = units().size();
  // Puts the working sender back, so that the second session fails through its mirror and not
  // again through its replies.
  context_.replies = queue_.first;
  ASSERT_TRUE(start({a_}, 1, 2, {{"imagePatternSettleMs", 0}}).ok());
  drain();
  // Poisoned only after the start, which has to write the mirror itself. Nothing undoes the
  // poisoning, so this case has to come last.
  state_->workspace_runtime->poison_for_testing();
  EXPECT_FALSE(take({a_}, 1, 0).ok());
  expect_ended("unwritable mirror", false);
  EXPECT_EQ(units().size(), finished_units) << "the open unit goes with the failed session";
}

TEST_F(PhotoTake, StopsThatDoNotCompleteAnswerStatusOneAndKeepTheFinishedUnits) {
  register_cameras({a_});
  struct Row {
    std::string name;
    json stop;
    bool extra_photo;  // one photo more than projector_count × photo_count, for a projector beyond the count
  };
  // The stop must carry the integer 0 and the boolean true: 0.0 and the text "true" do not count
  // as such. The photo count must match exactly as well, so 7 photos where 3 × 2 = 6 are expected
  // fail just as too few would.
  const std::vector<Row> rows = {
      {"without complete", {{"status", 0}}, false},
      {"status 0.0", {{"status", 0.0}, {"complete", true}}, false},
      {"complete as text", {{"status", 0}, {"complete", "true"}}, false},
      {"one photo too many", {{"status", 0}, {"complete", true}}, true},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(start({a_}, 3, 2, {{"imagePatternSettleMs", 0}}).ok()) << row.name;
    drain();
    take_all({a_}, 3, 2);
    // The take itself is accepted although the session has only three projectors; the surplus
    // shows only when the stop compares the counts.
    if (row.extra_photo) { ASSERT_TRUE(take({a_}, 4, 0).ok()); }
    drain();
    ASSERT_TRUE(send("stop_photo_capture", row.stop).ok()) << row.name;
    const json stop = reply("stop_photo_capture_ok");
    EXPECT_EQ(stop["status"], 1) << row.name;
    EXPECT_EQ(stop["captured_counts"], json({row.extra_photo ? 7 : 6})) << row.name;
    EXPECT_EQ(mirror().controlled_photo_phase, "failed") << row.name;
    EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle) << row.name;
  }
  EXPECT_TRUE(controlled_photo_result(*state_->controlled_photo_results)->empty());
  const auto kept = units();
  // 4 sessions × 3 finished units = 12. The additional photo for projector 4 is the first of two,
  // so its unit is still open at the stop and is not kept.
  EXPECT_EQ(kept.size(), 12u) << "three finished units per session stay for their upload; the open one goes";
  for (const auto& unit : kept) EXPECT_NE(unit.projector_id, 4);
}

// A third index for a projector whose unit (of two photos) is finished opens a new unit for the same
// device and projector, and the session goes on. The new unit carries the finished one's id, so it
// takes that one's place only once it is whole: a session that stops first keeps the finished
// unit's record and frames; a whole one replaces them, unless a worker is still at work on the
// finished one, which stays as it was while the photo fails.
TEST_F(PhotoTake, AThirdIndexOpensANewUnitThatReplacesTheFinishedOneOnlyWhenWhole) {
  register_cameras({a_});
  enum class Then { SessionStops, NewUnitWhole, FinishedUnitBusy };
  const std::vector<std::pair<std::string, Then>> rows = {
      {"the session stops first", Then::SessionStops},
      {"the new unit is whole", Then::NewUnitWhole},
      {"a worker is at work on the finished unit", Then::FinishedUnitBusy},
  };
  int projector = 0;
  for (const auto& [name, then] : rows) {
    SCOPED_TRACE(name);
    // Each row uses its own projector, 1 to 3, because the units of earlier rows stay in the
    // manifest and finished() looks them up by projector alone. Takes for 2 and 3 are accepted
    // although the session was started with one projector.
    ++projector;
    ASSERT_TRUE(start({a_}, 1, 2, {{"imagePatternSettleMs", 0}}).ok());
    drain();
    ASSERT_TRUE(take({a_}, projector, 0).ok());
    ASSERT_TRUE(take({a_}, projector, 1).ok());
    drain();
    // Reads the manifest anew at every call. If no unit matches, the default unit returned makes
    // the comparisons that follow fail instead of reading past the end.
    const auto finished = [&] {
      for (const auto& unit : units()) {
        if (unit.projector_id == projector) return unit;
      }
      return PipelineUnit{};
    };
    const PipelineUnit first = finished();
    ASSERT_EQ(first.state, PipelineUnitState::PendingEncode);
    const fs::path raw = first.raw_path;
    // While the new unit is open its frames go to this file beside the finished one, so the
    // finished frames stay untouched until the replacement. The file's existence tells the tests
    // whether a unit is being written.
    const fs::path part = raw.string() + ".part";
    // The stand-in's frames are all 128; the new unit's are all 7.
    const std::string first_frames(16, '\x80');
    const std::string new_frames(16, '\x07');
    ASSERT_EQ(readFile(raw), first_frames);
    // Queues one frame for one capture, so it must be called before each of the two takes that
    // fill the new unit.
    const auto next_frame_of_the_new_unit = [&] { fake_.push_frame(FrameInfo{4, 2, 1, 4, 1000, 8}, 7); };
    // No worker runs in this fixture, so the unit is marked as busy by hand.
    if (then == Then::FinishedUnitBusy) state_->capture_pipeline->lock_state()->busy_units.insert(first.unit_id);

    next_frame_of_the_new_unit();
    // Index 2 lies past the two photos per projector, and the finished unit takes no more, so this
    // photo opens the second unit.
    ASSERT_TRUE(take({a_}, projector, 2).ok());
    EXPECT_EQ(reply("take_photo_ok")["status"], 0);
    EXPECT_EQ(mirror().controlled_photo_phase, "waiting_take_photo");
    EXPECT_TRUE(fs::exists(part));
    // Exactly one entry with the id, still PendingEncode, its old bytes in place and no .part file
    // left: an abandoned new unit leaves neither a second record nor a stray file.
    const auto kept_as_it_was = [&] {
      const auto units_now = units();
      EXPECT_EQ(std::count_if(units_now.begin(), units_now.end(),
                              [&](const PipelineUnit& unit) { return unit.unit_id == first.unit_id; }),
                1);
      EXPECT_EQ(finished().state, PipelineUnitState::PendingEncode);
      EXPECT_EQ(readFile(raw), first_frames);
      EXPECT_FALSE(fs::exists(part));
    };
    if (then == Then::SessionStops) {
      // Three photos were taken where 1 × 2 were expected, so even a stop with status 0 and
      // complete does not complete the session, and its open unit is dropped.
      ASSERT_TRUE(send("stop_photo_capture", {{"status", 0}, {"complete", true}}).ok());
      EXPECT_EQ(reply("stop_photo_capture_ok")["status"], 1);
      kept_as_it_was();
      continue;
    }
    next_frame_of_the_new_unit();
    // The fourth photo fills the new unit, which is the moment of replacement. With the finished
    // unit busy, the replacement is refused and this photo fails, although the one before it
    // succeeded.
    ASSERT_TRUE(take({a_}, projector, 3).ok());
    if (then == Then::FinishedUnitBusy) {
      EXPECT_EQ(reply("take_photo_ok")["status"], 1);
      EXPECT_EQ(mirror().controlled_photo_phase, "failed");
      kept_as_it_was();
      state_->capture_pipeline->lock_state()->busy_units.clear();
      continue;
    }
    EXPECT_EQ(reply("take_photo_ok")["status"], 0);
    const PipelineUnit second = finished();
    EXPECT_EQ(second.unit_id, first.unit_id);
    EXPECT_EQ(second.state, PipelineUnitState::PendingEncode);
    EXPECT_EQ(second.frame_count, 2u);
    EXPECT_EQ(readFile(raw), new_frames);
    EXPECT_FALSE(fs::exists(part));
    ASSERT_TRUE(send("stop_photo_capture", {{"status", 0}, {"complete", true}}).ok());
    // The count covers the four photos taken, not the two frames that were kept.
    EXPECT_EQ(reply("stop_photo_capture_ok")["captured_counts"], json({4}));
  }
  // One unit per row: a replacement takes over the old record instead of adding another.
  EXPECT_EQ(units().size(), 3u);
}

// The broker session of p1 drives the photos; a page may set the pipeline session of another
// project meanwhile (its entry sets that before it takes the broker session over). No unit of the
// photos is ever filed under that one: the start is refused, and a unit opened or made whole then
// fails its photo, which ends the session.
TEST_F(PhotoTake, ThePhotosAreFiledUnderTheirWorkspacesPipelineSessionAlone) {
  register_cameras({a_});
  // Names the workspace the photos belong to, which is what the handler compares with the
  // pipeline's session.
  context_.workspace = EnteredWorkspace{"u1", "p1"};
  const auto pipeline_of = [&](const std::string& project) {
    store_pipeline_session(*state_->capture_pipeline, PipelineSession{"https://api.example", "token", project, "u1"});
  };
  const auto filed_under = [&](const std::string& project) {
    const auto now = units();
    return std::count_if(now.begin(), now.end(), [&](const PipelineUnit& unit) { return unit.project_id == project; });
  };

  pipeline_of("p2");
  ASSERT_TRUE(start({a_}, 2, 2, {{"imagePatternSettleMs", 0}}).ok());
  EXPECT_EQ(reply("start_photo_capture_ok")["status"], 1);
  EXPECT_FALSE(session_stored());

  enum class Then { Opens, MakesWhole };
  for (const Then then : {Then::Opens, Then::MakesWhole}) {
    SCOPED_TRACE(then == Then::Opens ? "a unit opened" : "a further round made whole");
    pipeline_of("p1");
    ASSERT_TRUE(start({a_}, 2, 2, {{"imagePatternSettleMs", 0}}).ok());
    ASSERT_FALSE(reply("start_photo_capture_ok").contains("status"));
    ASSERT_TRUE(take({a_}, 1, 0).ok());
    ASSERT_TRUE(take({a_}, 1, 1).ok());
    drain();
    // Counted while p1 is still current, with projector 1's unit finished. The same number must be
    // found after the failure: the finished unit stays, and the failing photo adds nothing.
    const std::size_t filed = filed_under("p1");
    // The third photo opens a further unit while p1 is still set, so in this case the project
    // changes between a unit's opening and its last photo. In the other case it changes before
    // projector 2's unit is opened at all.
    if (then == Then::MakesWhole) {
      ASSERT_TRUE(take({a_}, 1, 2).ok());
      EXPECT_EQ(reply("take_photo_ok")["status"], 0);
    }
    pipeline_of("p2");
    ASSERT_TRUE(then == Then::Opens ? take({a_}, 2, 0).ok() : take({a_}, 1, 3).ok());
    EXPECT_EQ(reply("take_photo_ok")["status"], 1);
    EXPECT_EQ(mirror().controlled_photo_phase, "failed");
    EXPECT_EQ(filed_under("p2"), 0);
    EXPECT_EQ(filed_under("p1"), filed);
  }
}

// --- local cancel ------------------------------------------------------------------------------

class PhotoCancel : public PhotoFixture {
 protected:

  // Reads the queue of the entered workspace session. Cancel notices are published there and never
  // appear in replies_, so the two are drained separately.
  std::vector<OutgoingMqttMessage> notices() {
    std::vector<OutgoingMqttMessage> out;
    while (auto item = session_queue_.receive_for(0ms)) out.push_back(*item.item);
    return out;
  }

  // Entering the session yields the receiving end. state_ belongs to the base class and is
  // therefore complete before this member is initialised.
  MqttOutgoingQueue::Receiver session_queue_ = enter_test_session(*state_->workspace_mqtt_session);
};

TEST_F(PhotoCancel, EachOwnerGetsItsAnswerAndOnlyCapturesAreToldToTheProjectors) {
  register_cameras({a_, b_});
  // Leaves b_ registered but not ready, so that the notices below must name a_ alone.
  change_locked(*state_->sampling_devices, [&](SamplingDeviceMap& map) { map[b_].init_ready = false; });
  EXPECT_EQ(
      cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt).value(),
      "idle");
  EXPECT_FALSE(capture_state().cancel_requested);
  {
    // The guard owns the capture session until this block closes. An auto exposure is named in the
    // answer, but it is neither flagged nor announced; the check after the block covers this case
    // and the idle one together.
    auto guard = state_->capture_session->begin(CaptureSessionOwner::AutoExposure);
    EXPECT_EQ(cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, 2.0).value(),
              "auto_exposure");
    EXPECT_FALSE(capture_state().cancel_requested);
  }
  EXPECT_TRUE(notices().empty());

  struct Row {
    std::optional<double> given;
    double sent;
  };
  // A missing, zero or negative brightness is sent as 1.0. A positive one goes out unchanged, even
  // above 1, as 3.5 does.
  for (const Row& row : std::vector<Row>{{std::nullopt, 1.0}, {0.0, 1.0}, {-0.5, 1.0}, {0.5, 0.5}, {3.5, 3.5}}) {
    // Declared inside the loop so that the session is released after every row and can be begun
    // again for the next.
    auto guard = state_->capture_session->begin(CaptureSessionOwner::Manual);
    EXPECT_EQ(
        cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, row.given).value(),
        "manual");
    EXPECT_TRUE(capture_state().cancel_requested);
    const auto sent = notices();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, "cancel_capture");
    EXPECT_EQ(sent[0].data, (json{{"device_ids", {a_}}, {"capture_type", "manual"}, {"reason", "user_cancelled"},
                                  {"brightness", row.sent}}));
  }

  // No ready device: the flag still goes up, nothing is published.
  change_locked(*state_->sampling_devices, [&](SamplingDeviceMap& map) { map.clear(); });
  auto guard = state_->capture_session->begin(CaptureSessionOwner::Manual);
  EXPECT_EQ(
      cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt).value(),
      "manual");
  EXPECT_TRUE(capture_state().cancel_requested);
  EXPECT_TRUE(notices().empty());
}

TEST_F(PhotoCancel, AWaitingSessionEndsAtOnceWithItsUnits) {
  register_cameras({a_, b_});
  ASSERT_TRUE(start({a_, b_}, 2, 1, {{"imagePatternSettleMs", 0}}).ok());
  drain();
  // With one photo per projector a single take fills the unit of both devices, so there are
  // finished units for the cancel to discard.
  ASSERT_TRUE(take({a_, b_}, 1, 0).ok());  // finishes a unit per device
  drain();
  ASSERT_EQ(units().size(), 2u);
  EXPECT_EQ(
      cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt).value(),
      "controlled_photo");
  // The session lay in its slot, so the cancelling thread ends it itself and no flag is left up
  // for anyone. Finished units are removed as well, unlike after a failed stop, which keeps them.
  EXPECT_FALSE(session_stored());
  EXPECT_TRUE(units().empty()) << "the finished units go with the batch";
  EXPECT_EQ(mirror().controlled_photo_phase, "cancelled");
  EXPECT_EQ(mirror().capture_mode, "idle");
  EXPECT_EQ(registry_mode(a_), "idle");
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  EXPECT_FALSE(capture_state().cancel_requested);
  const auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data["capture_type"], "controlled_photo");
  EXPECT_EQ(sent[0].data["device_ids"], json({a_, b_}));
  EXPECT_TRUE(is_code(take({a_}, 2, 0), "controlled_photo.session_inactive"));
  EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok());
}

TEST_F(PhotoCancel, ASettlingTakeIsFlaggedAndEndsAsCancelledWithoutAReply) {
  register_cameras({a_});
  ASSERT_TRUE(start({a_}, 1, 2, {{"imagePatternSettleMs", 5000}}).ok());
  drain();
  Result<void> handled;
  std::thread worker([&] { handled = take({a_}, 1, 0); });
  // The slot becomes empty when the take removes the session to work on it, before it settles.
  // Cancelling earlier would find a waiting session and test the other path.
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return !session_stored(); }, 30s))
      << "the take did not take the stored session within 30 s";
  // Timed from the cancel, not from the thread's start, which a loaded machine may hold back: the
  // take ends well before its settle (5 s) would.
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(
      cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt).value(),
      "controlled_photo");
  // With the slot empty the cancel can only raise the flag and mark the phase; the take, waking
  // from its settle, does the ending and sets "cancelled".
  EXPECT_EQ(mirror().controlled_photo_phase, "cancelling");
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  // `handled` is written by the worker, so it may be read only after the join.
  EXPECT_TRUE(handled.ok()) << handled.error();
  EXPECT_TRUE(drain().empty()) << "the take gets no reply";
  EXPECT_EQ(mirror().controlled_photo_phase, "cancelled");
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  EXPECT_FALSE(capture_state().cancel_requested);
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(notices().size(), 1u);
}

// The cancel comes after the take's last look at the flag, while it stores the frame: it finds the
// slot empty and leaves the ending to the take, which must not put the session back as waiting.
TEST_F(PhotoCancel, ACancelAfterTheLastCaptureStillEndsTheTakeAsCancelled) {
  register_cameras({a_});
  ASSERT_TRUE(start({a_}, 1, 2, {{"imagePatternSettleMs", 0}}).ok());
  drain();
  Result<void> handled;
  {
    // With the registry held the take stops where it opens its unit, past its capture's cancel check.
    std::optional<NamedGuard<SamplingDeviceMap>> registry(state_->sampling_devices->lock().value());
    // Read before the thread starts, so that the take's capture cannot slip in before the
    // comparison value is known.
    const int captures = fake_.calls("vrex_capture_frame");
    std::thread worker([&] { handled = take({a_}, 1, 0); });
    // An expectation rather than an assertion: leaving the test here would destroy a thread that
    // has not been joined, which ends the whole program.
    EXPECT_TRUE(vrex::testing::waitUntil([&] { return fake_.calls("vrex_capture_frame") != captures; }, 30s))
        << "the take captured no frame within 30 s";
    // The take is past its capture's cancel check once it waits for the registry: glibc marks a
    // mutex that a thread waits for with the lock word 2.
    const pthread_mutex_t* mutex = registry->native().mutex()->native_handle();
    // A lock word of 1 means held with nobody waiting, so the loop waits for more than 1. The
    // atomic load is needed because the other thread changes the word at the same time.
    EXPECT_TRUE(
        vrex::testing::waitUntil([&] { return __atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE) > 1; }, 30s))
        << "the take did not wait for the registry within 30 s";
    const auto owner =
        cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt);
    EXPECT_EQ(owner.ok() ? *owner : owner.error(), "controlled_photo");
    // The take is still blocked on the registry, so the phase cannot move on to "cancelled" before
    // this check.
    EXPECT_EQ(mirror().controlled_photo_phase, "cancelling");
    // Has to come before the join: the take waits for this lock, and joining while holding it
    // would never return.
    registry.reset();
    worker.join();
  }
  EXPECT_TRUE(handled.ok()) << handled.error();
  EXPECT_TRUE(drain().empty()) << "the take gets no reply";
  EXPECT_FALSE(session_stored());
  EXPECT_EQ(mirror().controlled_photo_phase, "cancelled");
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  EXPECT_FALSE(capture_state().cancel_requested);
  EXPECT_TRUE(units().empty()) << "the open unit goes with the cancelled batch";
  EXPECT_EQ(registry_mode(a_), "idle");
  EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok());
}

// Leaving the workspace ends a photo session, waiting or in a take, without cancelling it: the
// finished unit stays for upload, the open one goes, no reply follows, and no cancel_capture is
// queued, for the batch is not discarded.
TEST_F(PhotoCancel, LeavingEndsTheSessionKeepingItsFinishedUnits) {
  for (const bool in_take : {false, true}) {
    SCOPED_TRACE(in_take ? "a take capturing" : "waiting between takes");
    register_cameras({a_});
    ASSERT_TRUE(start({a_}, 2, 2, {{"imagePatternSettleMs", 0}}).ok());
    ASSERT_TRUE(take({a_}, 1, 0).ok());
    ASSERT_TRUE(take({a_}, 1, 1).ok());  // finishes projector 1's unit
    ASSERT_TRUE(take({a_}, 2, 0).ok());  // opens projector 2's
    drain();
    ASSERT_EQ(units().size(), 2u);
    // Noted before the leave, to look the batch up afterwards among the cancelled ones, where it
    // must not appear.
    const std::string batch = units()[0].batch_id;

    Result<void> handled;
    std::thread worker;
    if (in_take) {
      // The capture is held for 800 ms, and the leave comes once the call has been counted, so it
      // falls into the middle of a take. Without the pause the take could be over first.
      fake_.script("vrex_capture_frame", FakeOutcome::paused(800));
      const int captures = fake_.calls("vrex_capture_frame");
      worker = std::thread([&] { handled = take({a_}, 2, 1); });
      ASSERT_TRUE(vrex::testing::waitUntil([&] { return fake_.calls("vrex_capture_frame") != captures; }, 30s))
          << "the take captured no frame within 30 s";
    }
    const auto owner = end_capture_on_leave(controlled_photo_context(*state_));
    EXPECT_EQ(owner.ok() ? *owner : owner.error(), "controlled_photo");
    // In the case with a take, the session is ended by the worker once its capture returns, so the
    // end has to be awaited. A session that was only waiting ends within the call above.
    EXPECT_TRUE(capture_workflow::wait_until_idle(*state_->capture_session, 10s)) << "the session did not end";
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(handled.ok()) << handled.error();

    EXPECT_TRUE(drain().empty()) << "no reply after the leave";
    EXPECT_FALSE(session_stored());
    const auto kept = units();
    ASSERT_EQ(kept.size(), 1u) << "only the finished unit stays";
    EXPECT_EQ(kept[0].projector_id, 1);
    EXPECT_EQ(kept[0].state, PipelineUnitState::PendingEncode);
    EXPECT_TRUE(fs::exists(kept[0].raw_path));
    EXPECT_FALSE(state_->capture_pipeline->lock_state()->cancelled_batches.contains(batch));
    EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
    EXPECT_FALSE(capture_state().workspace_closing);
    EXPECT_EQ(registry_mode(a_), "idle");
    const auto sent = notices();
    // front() is evaluated only when the expectation fails, that is when there is a notice to
    // name.
    EXPECT_TRUE(sent.empty()) << sent.front().action;
    EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok());
    // Removes the unit that was kept, because the second round expects exactly two units after its
    // own takes.
    ASSERT_TRUE(state_->capture_pipeline->remove_unit(kept[0].unit_id).ok());
  }
}

TEST_F(PhotoCancel, ACancelWhileTheStartOpensItsCamerasRefusesTheStart) {
  register_cameras({a_});
  // Opening the camera takes 400 ms. The capture session is already owned by then, so the wait
  // below lets the cancel arrive while there is an owner but no stored session yet.
  fake_.script("vrex_open_camera", FakeOutcome::paused(400));
  Result<void> handled;
  std::thread worker([&] { handled = start({a_}, 1, 2); });
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return capture_state().owner == CaptureSessionOwner::ControlledPhoto; }, 30s))
      << "the start did not take the capture session within 30 s";
  const auto owner =
      cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt);
  worker.join();
  EXPECT_EQ(owner.ok() ? *owner : owner.error(), "controlled_photo");
  EXPECT_TRUE(handled.ok()) << handled.error();
  // Unlike a cancelled take, a cancelled start is answered, with the same status 1 and blank
  // location as any other refusal.
  EXPECT_EQ(reply("start_photo_capture_ok"), (json{{"device_ids", {a_}}, {"location_ids", {""}}, {"status", 1}}));
  EXPECT_FALSE(session_stored());
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);
  EXPECT_FALSE(capture_state().cancel_requested);
  EXPECT_FALSE(mirror().controlled_photo_active);
  EXPECT_EQ(registry_mode(a_), "idle");
  EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok());
}

TEST_F(PhotoCancel, ABatchEndsCancelledLeavingNothingAndANewOneStartsAtOnce) {
  register_cameras({a_, b_});
  // The refresh works out from the fields whether a capture may start, so it has to follow them.
  change_locked(*state_->workspace_runtime, [](WorkspaceMqttRuntime& runtime) {
    runtime.pc_ready = true;
    runtime.projector_ids = {1};
    runtime.refresh_can_start_active_capture();
  });
  // The projector double takes over the receiving end of the session queue. From here on notices()
  // has nothing to read, and the cancel notice is looked for among the messages the double
  // received.
  ProjectorDouble projector(*state_, std::move(session_queue_));
  BatchCaptureWorkflowRequest request;
  request.device_ids = {a_, b_};
  request.projector_ids = {1};
  request.mode = "image";
  request.user_id = "u1";
  // Carries the process id because the batch writes to a folder named after the project, which
  // this test deletes at its end.
  request.project_id = "p-" + std::to_string(::getpid());
  request.brightness = 0.8;
  request.width = 4;
  request.height = 2;
  request.image_pattern_settle_ms = 20;
  request.image_interval_ms = 0;
  // The workspace entered, and its pipeline session, are the request's user's project.
  change_locked(*state_->workspace_mqtt_session, [&](std::optional<WorkspaceMqttSession>& session) {
    session->user_id = request.user_id;
    session->project_id = request.project_id;
  });
  state_->capture_pipeline->lock_state()->session->project_id = request.project_id;
  // The workflow below occupies the test's own thread, so the cancel needs another. It waits for
  // the first unit, so that there is something to discard; if none appears, it reports that and
  // lets the batch run to its end.
  std::thread canceller([&] {
    if (!vrex::testing::waitUntil([&] { return !units().empty(); }, 30s)) {
      ADD_FAILURE() << "the batch opened no unit within 30 s";
      return;
    }
    EXPECT_EQ(
        cancel_local_capture(controlled_photo_context(*state_), *state_->workspace_mqtt_session, std::nullopt).value(),
        "manual");
  });
  auto cancelled = capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_, request);
  canceller.join();
  // The batch's result has another value type, so its error is wrapped for is_code(). A batch that
  // succeeded gives an empty text and fails the comparison.
  EXPECT_TRUE(is_code(Result<void>(fail(cancelled.ok() ? std::string() : cancelled.error())), "capture.cancelled"));
  EXPECT_TRUE(units().empty());
  const auto received = projector.received();
  const auto notice = std::find_if(received.begin(), received.end(),
                                   [](const auto& message) { return message.action == "cancel_capture"; });
  ASSERT_NE(notice, received.end());
  EXPECT_EQ(notice->data["capture_type"], "manual");
  // The request asked for 0.8, but the cancel was given no brightness and so announces its own
  // default of 1.0.
  EXPECT_EQ(notice->data["brightness"], 1.0);
  EXPECT_EQ(capture_state().owner, CaptureSessionOwner::Idle);

  request.image_pattern_settle_ms = 0;
  // The same request once more: neither the cancel flag nor the leases of the cancelled batch may
  // stand in its way.
  auto again = capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_, request);
  EXPECT_TRUE(again.ok()) << again.error();
  std::error_code ignored;
  fs::remove_all(exe_dir().value() / "vrex/3dmapping/u1" / request.project_id, ignored);
}

// The page's three commands through the command table: the arguments as the page sends them.
TEST_F(PhotoCancel, TheCommandsTakeThePagesArgumentsAndAnswerJson) {
  CommandTable table;
  // The context is passed as a function that builds it from the shared state.
  add_controlled_photo_commands(
      table, [state = state_.state] { return controlled_photo_context(*state); }, state_->workspace_mqtt_session);
  vrex::framework::Builder builder;
  builder.manage(state_.state).invokeHandler(table.handler());
  vrex::framework::TestApp app(std::move(builder));
  struct Row {
    std::string command;
    std::string args;
    bool ok;
    std::string body;
  };
  // A null brightness is treated like a missing one, while a text is refused. The body is compared
  // only for the rows that succeed.
  const std::vector<Row> rows = {
      {"cancel_current_capture", "{}", true, "\"idle\""},
      {"cancel_current_capture", R"({"brightness":null})", true, "\"idle\""},
      {"cancel_current_capture", R"({"brightness":0.5})", true, "\"idle\""},
      {"cancel_current_capture", R"({"brightness":"bright"})", false, ""},
      {"controlled_photo_result", "{}", true, "[]"},
      {"clear_controlled_photo_result", "{}", true, "null"},
  };
  for (const Row& row : rows) {
    const auto outcome = app.invoke(row.command, row.args);
    ASSERT_TRUE(outcome.answered) << row.command;
    EXPECT_EQ(outcome.response.ok, row.ok) << row.command << " " << row.args << ": " << outcome.response.body;
    if (row.ok) { EXPECT_EQ(outcome.response.body, row.body) << row.command; }
  }
  change_locked(*state_->controlled_photo_results, [](std::vector<ControlledPhotoResult>& results) {
    results.push_back({"cam1", "Camera 1", "loc_1", {CaptureOutputFile{1, "/v", "r/v", "/t", "r/t"}}});
  });
  EXPECT_EQ(app.invoke("controlled_photo_result").response.body,
            R"([{"deviceId":"cam1","deviceName":"Camera 1","locationId":"loc_1","files":[{"projectorId":1,)"
            R"("filePath":"/v","remoteFileName":"r/v","thumbPath":"/t","remoteThumbFileName":"r/t"}]}])");
  // With the results' lock poisoned the command must answer with the error text for that lock, not
  // with an empty list. Nothing restores it, so this check comes last.
  state_->controlled_photo_results->poison_for_testing();
  EXPECT_EQ(app.invoke("controlled_photo_result").response.body, state_poisoned_error("controlled_photo.results"));
  app.stop();
}

// --- results and the clean-up ------------------------------------------------------------------

// Each device gets the units captured for it: neither a name that contains another device's
// ("cam1" in "cam10") nor one that sanitises alike ("kelo_CAM.1" and "kelo_CAM_1" share a folder)
// mixes them up.
TEST(PhotoResults, EachDeviceGetsTheFilesOfItsOwnUnitsOnly) {
  NamedMutex<SamplingDeviceMap> registry("sampling_devices.map");
  ControlledPhotoResults results{std::string(kControlledPhotoResultsLock)};
  ControlledPhotoSession session;
  // "video" is in the session without a location or a file. It still gets an entry, with no files
  // and a blank location, so five devices give five results in this order.
  session.device_ids = {"cam1", "cam10", "video", "kelo_CAM.1", "kelo_CAM_1"};
  session.location_ids = {{"cam1", "loc_1"}, {"cam10", "loc_2"}, {"kelo_CAM.1", "loc_3"}, {"kelo_CAM_1", "loc_4"}};
  const std::vector<std::pair<std::string, int>> finished{
      {"cam10", 1}, {"cam1", 1}, {"kelo_CAM_1", 1}, {"cam1", 2}, {"kelo_CAM.1", 1}, {"kelo_CAM_1", 2}};
  // The units come in mixed order, and "cam10" before "cam1", so matching by a part of the name or
  // by position would give a device the wrong files.
  for (const auto& [device, projector] : finished) {
    const std::string location = session.location_ids[device];
    session.output_files.push_back(
        {device, CaptureOutputFile{projector, "/x", controlled_video_name(device, projector, location), "/t",
                                   controlled_thumb_name(device, projector, location)}});
  }
  // The registry is empty here, so no device has a stored name and its id is used instead, as the
  // check on "video" shows.
  ASSERT_TRUE(store_completed_results(results, registry, session).ok());
  const auto stored = controlled_photo_result(results).value();
  ASSERT_EQ(stored.size(), 5u);
  const auto projectors = [](const ControlledPhotoResult& result) {
    std::vector<std::int32_t> ids;
    for (const auto& file : result.files) ids.push_back(file.projector_id);
    return ids;
  };
  EXPECT_EQ(projectors(stored[0]), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(projectors(stored[1]), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(stored[1].location_id, "loc_2");
  EXPECT_TRUE(stored[2].files.empty());
  EXPECT_EQ(stored[2].location_id, "");
  EXPECT_EQ(stored[2].device_name, "video");
  ASSERT_EQ(projectors(stored[3]), (std::vector<std::int32_t>{1}));
  // Both devices have a file for projector 1, so the projector alone cannot tell a mix-up. The
  // location inside the remote name can: loc_3 belongs to the first of the two, loc_4 to the
  // second.
  EXPECT_NE(stored[3].files[0].remote_file_name.find("/loc_3/"), std::string::npos);
  ASSERT_EQ(projectors(stored[4]), (std::vector<std::int32_t>{1, 2}));
  for (const auto& file : stored[4].files) EXPECT_NE(file.remote_file_name.find("/loc_4/"), std::string::npos);

  results.poison_for_testing();
  EXPECT_TRUE(is_code(store_completed_results(results, registry, session), "internal.state_poisoned"));
  EXPECT_TRUE(is_code(clear_controlled_photo_result(results), "internal.state_poisoned"));
}

TEST_F(PhotoFixture, TheCleanUpDropsAStoredSessionWithItsLeasesAndOpenUnits) {
  register_cameras({a_});
  // Three photos are expected and one is taken, so the unit is still open when the clean-up comes.
  ASSERT_TRUE(start({a_}, 1, 3, {{"imagePatternSettleMs", 0}}).ok());
  ASSERT_TRUE(take({a_}, 1, 0).ok());
  ASSERT_EQ(units().size(), 1u);
  const CleanupSteps steps = program_cleanup_steps(fake_.library(), state_.state);
  // The step is a function that could be unset, so this is checked before it is called. It is run
  // alone, which shows that it needs none of the other steps to release the camera and drop the
  // unit.
  ASSERT_TRUE(steps.drop_controlled_photo);
  steps.drop_controlled_photo();
  EXPECT_FALSE(session_stored());
  EXPECT_TRUE(units().empty()) << "the unfinished unit goes with its writer";
  EXPECT_TRUE(state_->camera_manager->acquire_lease(a_, CameraLeaseOwner::preview).ok());
}

}  // namespace
}  // namespace zanthore
