// The command-side camera operations against the stand-in bridge: one recovery procedure for all
// of them, the desired values they record, and where recordings go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include "camera/camera_manager.h"
#include "camera/tests/camera_test_support.h"
#include "common/error_code.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Throws away the value so that operations with different result types all fit Operation::run. The
// error string is moved through unchanged, which lets a test compare it with the slot's
// last_error.
template <class T>
Result<void> as_void(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

// One row of the operation table. The same rows drive the outcome tests and the lease test, so a
// new camera operation gets both by being added to operations().
struct Operation {
  std::string name;             // as the recovery warning shows it
  std::string bridge_function;  // the call whose answers are scripted
  // False for the two recording commands: a lost connection is then returned as it is, after a
  // single bridge call, with no warning and no reopening.
  bool recovers = true;
  // Works on the fixed device id "cam" with fixed arguments, so a test has to connect or lease
  // that same id.
  std::function<Result<void>(CameraManager&)> run;
  // Whether the operation leaves a desired value in the slot; none for those that keep none.
  std::function<bool(const CameraSlotFields&)> desired;

  // GoogleTest finds this by argument-dependent lookup. Without it a failing parameter would be
  // printed as the raw bytes of the struct.
  friend void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }
};

// Builds the rows afresh on each call. An empty {} as the last member gives an empty
// std::function, which a caller has to test before calling. The set_exposure row checks two
// desired values because an exposure also decides the frame rate: 20 ms gives 1000 / 20 = 50 fps.
std::vector<Operation> operations() {
  RecordingRequest recording;
  // start_recording makes the folder of its file, even for a busy camera, so the path lies under
  // the system's temporary folder. The row's lambda copies the request, because this local is gone
  // by the time the row runs.
  recording.file_path = (fs::temp_directory_path() / "camera_operations_tests" / "take.mp4").string();
  return {
      {"get_exposure", "vrex_get_exposure", true, [](CameraManager& m) { return as_void(m.get_exposure("cam")); }, {}},
      {"set_exposure", "vrex_set_exposure", true, [](CameraManager& m) { return as_void(m.set_exposure("cam", 20)); },
       [](const CameraSlotFields& f) { return f.desired_exposure_ms.has_value() && f.desired_fps.has_value(); }},
      {"get_fps", "vrex_get_fps", true, [](CameraManager& m) { return as_void(m.get_fps("cam")); }, {}},
      {"set_fps", "vrex_set_fps", true, [](CameraManager& m) { return m.set_fps("cam", 25); },
       [](const CameraSlotFields& f) { return f.desired_fps.has_value(); }},
      {"get_gain", "vrex_get_gain", true, [](CameraManager& m) { return as_void(m.get_gain("cam")); }, {}},
      {"set_gain", "vrex_set_gain", true, [](CameraManager& m) { return m.set_gain("cam", 3); },
       [](const CameraSlotFields& f) { return f.desired_gain.has_value(); }},
      {"enable_auto_gain", "vrex_enable_auto_gain", true, [](CameraManager& m) { return m.enable_auto_gain("cam", true); },
       [](const CameraSlotFields& f) { return f.desired_auto_gain.has_value(); }},
      {"get_resolution", "vrex_get_resolution", true, [](CameraManager& m) { return as_void(m.get_resolution("cam")); },
       {}},
      {"set_resolution", "vrex_set_resolution", true, [](CameraManager& m) { return m.set_resolution("cam", 640, 480); },
       [](const CameraSlotFields& f) { return f.desired_resolution.has_value(); }},
      {"capture_frame", "vrex_capture_frame", true, [](CameraManager& m) { return as_void(m.capture_frame("cam")); }, {}},
      {"get_recording_info", "vrex_get_recording_info_json", true,
       [](CameraManager& m) { return as_void(m.get_recording_info("cam")); }, {}},
      {"start_recording", "vrex_start_recording_simple", false,
       [recording](CameraManager& m) { return m.start_recording("cam", recording); }, {}},
      {"stop_recording", "vrex_stop_recording", false, [](CameraManager& m) { return m.stop_recording("cam"); }, {}},
  };
}

// What the bridge answers during one operation. The last three begin with a lost-connection error
// and differ in what the reopening and the second attempt meet.
enum class Outcome { succeeds, not_recoverable, recoverable_then_succeeds, recoverable_then_fails, reopen_fails };

// The text becomes part of a test name, so each value needs its own word made of letters, digits
// and underscores. The switch has no default, which lets a compiler warn about an enumerator that
// was added without a name.
std::string outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::succeeds: return "succeeds";
    case Outcome::not_recoverable: return "not_recoverable";
    case Outcome::recoverable_then_succeeds: return "recoverable_then_succeeds";
    case Outcome::recoverable_then_fails: return "recoverable_then_fails";
    case Outcome::reopen_fails: return "reopen_fails";
  }
  // Reached only by a value outside the enumerators; a non-void function must not run off its end.
  return "";
}

void PrintTo(Outcome outcome, std::ostream* os) { *os << outcome_name(outcome); }

// GoogleTest builds a new fixture for each parameter, so slots, generations and scripted answers
// do not carry over. The bridge is declared before the manager because the manager is created from
// its library, and members are destroyed in reverse order.
class OperationOutcome : public ::testing::TestWithParam<std::tuple<Operation, Outcome>> {
 protected:
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  LogObserver log;
};

// The lost-connection mark in an odd mix of cases, under a kind that is no mark of its own.
const std::string kLost = "InVaLiD CaMeRa HaNdLe";

TEST_P(OperationOutcome, OneRecoveryAtMostAndTheSlotAfterwards) {
  const auto& [op, outcome] = GetParam();
  // Connecting before anything is scripted makes this generation 1, the number the warning must
  // show. It also leaves a scripted vrex_open_camera failure for the reopening instead of this
  // first open.
  ASSERT_TRUE(manager->connect("cam"));
  bridge.clear_call_log();
  switch (outcome) {
    case Outcome::succeeds: break;
    case Outcome::not_recoverable: bridge.script(op.bridge_function, FakeOutcome::failure(-1, "refused by the camera")); break;
    case Outcome::recoverable_then_succeeds: bridge.script(op.bridge_function, FakeOutcome::failure(-1, kLost)); break;
    case Outcome::recoverable_then_fails:
      // Answers scripted for one function are handed out in order. The second text still carries
      // the lost-connection mark, so it would start another recovery if more than one were
      // allowed, and its "again " shows which of the two errors came back.
      bridge.script(op.bridge_function, FakeOutcome::failure(-1, kLost));
      bridge.script(op.bridge_function, FakeOutcome::failure(-1, "again " + kLost));
      break;
    case Outcome::reopen_fails:
      bridge.script(op.bridge_function, FakeOutcome::failure(-1, kLost));
      bridge.script("vrex_open_camera", FakeOutcome::failure(-2, "Failed to create camera"));
      break;
  }

  const auto result = op.run(*manager);

  // These three flags derive all the expectations below. For start_recording with
  // recoverable_then_succeeds, lost is true but recovering is false, so the command must fail with
  // the first error and the scripted success is not reached. For get_fps with the same outcome all
  // three are true.
  const bool lost = outcome != Outcome::succeeds && outcome != Outcome::not_recoverable;
  const bool recovering = op.recovers && lost;
  const bool succeeded = outcome == Outcome::succeeds || (recovering && outcome == Outcome::recoverable_then_succeeds);
  // Fatal on a mismatch, because the failure branch further down reads result.error().
  ASSERT_EQ(result.ok(), succeeded) << (result ? "" : result.error());
  const auto slot = manager->slot("cam").value();
  const auto fields = fields_copy(*slot);

  // Two calls mean the first attempt and one repeat after the reopening. When the reopening fails
  // there is no camera to repeat the call on, so the count stays at 1.
  EXPECT_EQ(bridge.calls(op.bridge_function), recovering && outcome != Outcome::reopen_fails ? 2 : 1);
  const auto warnings = log.messages_with("CameraManager: recovering operation.");
  if (recovering) {
    // Fatal, because the next line reads the first warning. The generation in that warning is 1,
    // the connection being given up, while the slot ends at 2 after a good reopening.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("deviceId='cam', generation=1, operation='" + op.name + "', error='"));
    // The old handle is closed once whether or not the reopening then works.
    EXPECT_EQ(bridge.calls("vrex_close_camera"), 1);
  } else {
    EXPECT_THAT(warnings, IsEmpty());
    EXPECT_EQ(bridge.calls("vrex_close_camera"), 0);
  }

  if (succeeded) {
    EXPECT_EQ(fields.last_error, "");
  } else {
    // The slot keeps exactly the error the caller got: after a recovery that is the error of the
    // last step that failed, not the one that started it.
    EXPECT_EQ(fields.last_error, result.error());
    // The order of the conditions matters. A refusal comes first because it too has recovering
    // false; after it, !recovering can only mean a recording command whose lost-connection error
    // was passed on.
    const std::string expected = outcome == Outcome::not_recoverable ? "refused by the camera"
                                 : !recovering                        ? kLost
                                 : outcome == Outcome::recoverable_then_fails ? "again " + kLost
                                                                              : "Failed to create camera";
    EXPECT_THAT(result.error(), HasSubstr(expected));
  }
  // Only a failed reopening faults the slot. A lost-connection error from a recording command
  // leaves it connected_idle.
  EXPECT_EQ(fields.lifecycle, recovering && outcome == Outcome::reopen_fails ? "faulted" : "connected_idle");
  // The generation counts successful openings, so it is 2 even when the repeated call fails again.
  EXPECT_EQ(fields.connection_generation, recovering && outcome != Outcome::reopen_fails ? 2u : 1u);
  // Rows that keep no desired value have an empty function here, and calling one throws
  // std::bad_function_call. The manager is new, so a desired value can only come from the
  // operation just run, and a failed setter must leave none.
  if (op.desired) {
    EXPECT_EQ(op.desired(fields), succeeded);
  }
}

// Crosses the 13 operations with the 5 outcomes, which makes 65 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationOutcome,
    ::testing::Combine(::testing::ValuesIn(operations()),
                       ::testing::Values(Outcome::succeeds, Outcome::not_recoverable, Outcome::recoverable_then_succeeds,
                                         Outcome::recoverable_then_fails, Outcome::reopen_fails)),
    [](const auto& info) {
      // Gives names such as get_fps_reopen_fails. Names within a suite must be unique, which holds
      // as long as no two rows share an operation name.
      return std::get<0>(info.param).name + "_" + outcome_name(std::get<1>(info.param));
    });

TEST(RecoverableError, SixMarksInAnyCase) {
  // One text for each mark, with mixed case or words around it, so the match has to ignore case
  // and search within the text.
  for (const std::string text : {"x invalid_handle", "INVALID CAMERA HANDLE", "Not_Connected", "camera not connected",
                                 "CONNECTION_LOST", "was Disconnected"}) {
    EXPECT_TRUE(camera_manager::is_recoverable_error(text)) << text;
  }
  // Near misses: "invalid handle" has neither the underscore nor the word camera, "connection
  // lost" has a space where the mark has an underscore, and "not-connected" has a hyphen.
  for (const std::string text : {"", "invalid handle", "connection lost", "timeout", "not-connected"}) {
    EXPECT_FALSE(camera_manager::is_recoverable_error(text)) << text;
  }
}

// Starts with a new bridge and an unconnected manager. Most tests let the first operation open the
// camera, which then has handle 1; a disconnect and another operation give handle 2.
class CameraOperationsTest : public ::testing::Test {
 protected:
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  LogObserver log;

  // Takes the slot's lock for the copy, so a test that already holds that lock reads through its
  // own guard instead.
  CameraSlotFields fields_of(std::string_view id) { return fields_copy(*manager->slot(id).value()); }
};

TEST_F(CameraOperationsTest, RecordingStatisticsWithoutRecoveryKeepTheCameraOpen) {
  ASSERT_TRUE(manager->connect("cam"));
  bridge.script("vrex_get_recording_info_json", FakeOutcome::failure(-2, "Invalid camera handle", "invalid_handle"));
  auto slot = manager->slot("cam").value();
  auto guard = slot->fields.lock();
  // The caller holds the lock and passes the fields in. The final false turns the recovery off, so
  // an error that would otherwise close and reopen the camera is only recorded and returned.
  const auto info = camera_manager::get_recording_info_with_recovery(*slot, **guard, false);
  ASSERT_FALSE(info);
  EXPECT_EQ((*guard)->last_error, info.error());
  EXPECT_TRUE((*guard)->connected);
  EXPECT_EQ(bridge.calls("vrex_close_camera"), 0);
  EXPECT_THAT(log.messages_with("CameraManager: recovering"), IsEmpty());
}

TEST_F(CameraOperationsTest, ExposureDecidesTheFrameRateAReopenApplies) {
  const auto applied = manager->set_exposure("cam", 20);
  ASSERT_TRUE(applied);
  // The pair is the exposure in ms and the frame rate that follows from it: 1000 / 20 = 50.
  EXPECT_EQ(applied.value(), std::make_pair(20.0, 50.0));
  EXPECT_EQ(fields_of("cam").desired_exposure_ms, 20.0);
  EXPECT_EQ(fields_of("cam").desired_fps, 50.0);

  // Replaces only the desired frame rate; the desired exposure of 20 ms remains and has the last
  // word on a reopening.
  ASSERT_TRUE(manager->set_fps("cam", 30));
  EXPECT_EQ(fields_of("cam").desired_fps, 30.0);
  ASSERT_TRUE(manager->disconnect("cam"));
  bridge.clear_call_log();
  ASSERT_TRUE(manager->get_fps("cam"));
  // The reopening applies the exposure, and the exposure brings back 50 fps in place of the 30 set
  // later. The last vrex_get_fps is the read that the test asked for; what comes before it belongs
  // to the reopening.
  EXPECT_THAT(bridge.camera_calls(),
              ElementsAre("vrex_open_camera(cam)", "vrex_connect(2)", "vrex_set_exposure(2,20)", "vrex_get_exposure(2)",
                          "vrex_set_fps(2,50)", "vrex_get_fps(2)", "vrex_get_exposure(2)", "vrex_get_fps(2)"));
}

TEST_F(CameraOperationsTest, ExposureWithoutAValidFrameRateClearsBothDesiredValues) {
  // Fills both desired values first, so that the checks at the end prove they were cleared and not
  // merely left unset.
  ASSERT_TRUE(manager->set_exposure("cam", 20));
  // The frame rate is accepted but read back as 0, which counts as invalid.
  bridge.script("vrex_get_fps", FakeOutcome::value_of(0));
  const auto refused = manager->set_exposure("cam", 25);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError("camera.invalid_fps").with_param("actual_fps", "0").to_envelope());
  EXPECT_FALSE(fields_of("cam").desired_exposure_ms);
  EXPECT_FALSE(fields_of("cam").desired_fps);
}

// A camera that takes an exposure but refuses the frame rate it asks for (or reads it back
// unusable) is given back its exposure: a refused exposure leaves the camera as it was. One it
// refuses outright is not written again.
TEST_F(CameraOperationsTest, RefusedExposureLeavesTheCameraAtItsEarlierExposure) {
  // Both exposures give whole frame rates, 1000 / 62.5 = 16 and 1000 / 31.25 = 32, and are exact
  // in binary, so the call texts can be compared literally.
  ASSERT_TRUE(manager->set_exposure("cam", 62.5));
  // Each row holds the call that fails and the full list of calls expected. The first read fetches
  // the exposure to put back, so it must come before the write. Rows that fail at the frame rate
  // end by writing 62.5 again; the row refused at the exposure stops there.
  const struct {
    const char* failing;
    FakeOutcome outcome;
    std::vector<std::string> calls;
  } cases[] = {
      {"vrex_set_fps", FakeOutcome::failure(-1, "The camera refused the frame rate 32 fps"),
       {"vrex_get_exposure(1)", "vrex_set_exposure(1,31.25)", "vrex_get_exposure(1)", "vrex_set_fps(1,32)",
        "vrex_set_exposure(1,62.5)"}},
      {"vrex_get_fps", FakeOutcome::value_of(0),
       {"vrex_get_exposure(1)", "vrex_set_exposure(1,31.25)", "vrex_get_exposure(1)", "vrex_set_fps(1,32)",
        "vrex_get_fps(1)", "vrex_set_exposure(1,62.5)"}},
      {"vrex_set_exposure", FakeOutcome::failure(-1, "Exposure 750 ms is outside the camera's range"),
       {"vrex_get_exposure(1)", "vrex_set_exposure(1,31.25)"}},
  };
  for (const auto& c : cases) {
    bridge.script(c.failing, c.outcome);
    // The log is cleared after scripting, and the scripted answer stays in force.
    bridge.clear_call_log();
    ASSERT_FALSE(manager->set_exposure("cam", 31.25)) << c.failing;
    EXPECT_EQ(bridge.camera_calls(), c.calls) << c.failing;
    // Read after the call list was compared, so this read is not part of it. Each row leaves 62.5
    // ms on the camera, which is the starting point the next row needs.
    EXPECT_EQ(manager->get_exposure("cam").value(), 62.5) << c.failing;
    EXPECT_FALSE(fields_of("cam").desired_exposure_ms) << c.failing;
  }
  // Without the earlier exposure there is nothing to put back.
  bridge.script("vrex_get_exposure", FakeOutcome::failure(-2, "getExposure returned false"));
  // The scripted read failure is used up by the read that precedes the write, so the earlier 62.5
  // ms is unknown when the frame rate is refused, and the camera stays at 31.25.
  bridge.script("vrex_set_fps", FakeOutcome::failure(-1, "The camera refused the frame rate 32 fps"));
  ASSERT_FALSE(manager->set_exposure("cam", 31.25));
  EXPECT_EQ(manager->get_exposure("cam").value(), 31.25);
}

TEST_F(CameraOperationsTest, FailedSetterKeepsTheEarlierDesiredValue) {
  ASSERT_TRUE(manager->set_resolution("cam", 640, 480));
  bridge.script("vrex_set_resolution", FakeOutcome::failure(-1, "setResolution returned false"));
  ASSERT_FALSE(manager->set_resolution("cam", 800, 600));
  // Unlike a refused exposure, which clears its desired values, a refused resolution leaves the
  // last accepted one to be reapplied.
  EXPECT_EQ(fields_of("cam").desired_resolution, std::make_pair(640, 480));
}

TEST_F(CameraOperationsTest, DisconnectThenAReadReappliesEverything) {
  ASSERT_TRUE(manager->set_resolution("cam", 640, 480));
  ASSERT_TRUE(manager->set_fps("cam", 15));
  ASSERT_TRUE(manager->set_gain("cam", 4));
  // Turning auto gain off is a desired value too: the reopening must send it as 0 and not treat
  // false as unset.
  ASSERT_TRUE(manager->enable_auto_gain("cam", false));
  ASSERT_TRUE(manager->disconnect("cam"));
  EXPECT_EQ(fields_of("cam").lifecycle, "closed");
  bridge.clear_call_log();
  // No exposure was set here, so the reopening applies the desired 15 fps itself instead of
  // deriving a frame rate.
  ASSERT_TRUE(manager->get_fps("cam"));
  EXPECT_THAT(bridge.camera_calls(),
              ElementsAre("vrex_open_camera(cam)", "vrex_connect(2)", "vrex_set_resolution(2,640,480)",
                          "vrex_set_fps(2,15)", "vrex_set_gain(2,4)", "vrex_enable_auto_gain(2,0)", "vrex_get_fps(2)"));
}

TEST_F(CameraOperationsTest, StopRecordingOpensAClosedCameraFirst) {
  // Not recovering from a lost connection does not stop this command from opening a camera that
  // was not open yet.
  ASSERT_TRUE(manager->stop_recording("cam"));
  EXPECT_THAT(bridge.camera_calls(), ElementsAre("vrex_open_camera(cam)", "vrex_connect(1)", "vrex_stop_recording(1)"));
}

TEST_F(CameraOperationsTest, LeasedCameraRefusesEveryOperationAndOpensNothing) {
  // Has to stay in scope to the end of the test, because dropping the last copy of a lease frees
  // the slot.
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::controlled_photo).value();
  const auto busy = [](std::string_view id) {
    return AppError("camera.busy").with_param("device_id", id).with_param("owner", "controlled_photo").to_envelope();
  };
  for (const auto& op : operations()) EXPECT_EQ(op.run(*manager).error(), busy("cam")) << op.name;
  // The blanks are ignored when the slot is looked up, yet the error repeats the id as the caller
  // wrote it.
  EXPECT_EQ(manager->disconnect(" cam ").error(), busy(" cam "));
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  // A refusal belongs to the caller, not to the camera, so it leaves no trace in the slot.
  EXPECT_EQ(fields_of("cam").last_error, "");
  EXPECT_EQ(fields_of("cam").lifecycle, "controlled_photo");
}

TEST_F(CameraOperationsTest, SetterSucceedingWhileCloseAllBeginsRecordsNothing) {
  // close_all closes "cam" and then waits for the lease on "other", so it is still running when
  // the setter looks its slot up a second time.
  std::optional<CameraLease> held = manager->acquire_lease("other", CameraLeaseOwner::preview).value();
  // Taken now so that the fields can be read while close_all is running, without asking the
  // manager for the slot again.
  auto cam = manager->slot("cam").value();
  bridge.script("vrex_set_fps", FakeOutcome::paused(1000));
  auto setting = std::async(std::launch::async, [this] { return manager->set_fps("cam", 12); });
  // Closing may start only once the setter is inside the bridge call. Otherwise close_all could
  // come first and the test would exercise a different order.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_set_fps") == 1; }));
  auto closing = std::async(std::launch::async, [this] { manager->close_all(); });
  EXPECT_TRUE(setting.get());
  // The camera accepted the value, so the caller sees success, but a slot being closed must not
  // gain a desired value.
  EXPECT_FALSE(fields_copy(*cam).desired_fps);
  EXPECT_THAT(bridge.camera_calls(), Contains("vrex_set_fps(1,12)"));
  // The optional exists for this early release: close_all waits for this lease, so the wait below
  // would time out if it were still held.
  held.reset();
  vrex::testing::getWithin(closing, 10s, "close_all returning once the lease on \"other\" was released");
}

// Runs the test from a working folder of its own, and returns to the old one afterwards.
class RecordingPathTest : public CameraOperationsTest {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs that run side by side out of each
    // other's folders.
    root = fs::temp_directory_path() / ("camera_recording_paths_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // Two levels are needed because the default videos folder is a sibling of the working folder:
    // from x/bin it becomes x/videos, still inside root.
    fs::create_directories(root / "x" / "bin");
    old_cwd = fs::current_path();
    fs::current_path(root / "x" / "bin");
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the process does not stay in a working folder
    // that is gone.
    fs::current_path(old_cwd);
    fs::remove_all(root);
  }

  static std::string today_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Eight digits, ".mp4" and the terminator take 13 of the 16 bytes.
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d.mp4", &local);
    return name;
  }

  fs::path root;
  fs::path old_cwd;
};

TEST_F(RecordingPathTest, NoPathOrBlanksRecordIntoTheVideosFolderUnderTheDate) {
  for (const auto& file_path : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    RecordingRequest request;
    request.file_path = file_path;
    request.fps = 30;
    bridge.clear_call_log();
    ASSERT_TRUE(manager->start_recording("cam", request));
    const fs::path expected = root / "x" / "videos" / today_name();
    // The comma after the path makes the match cover the whole file name and not just its
    // beginning.
    EXPECT_THAT(bridge.camera_calls(), Contains(HasSubstr("vrex_start_recording_simple(1,path=" + expected.string() + ",")));
  }
}

TEST_F(RecordingPathTest, TheFolderIsMadeEvenForABusyCamera) {
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
  // The request has no path, so the default folder is used, and it is made before the lease is
  // noticed.
  const auto refused = manager->start_recording("cam", RecordingRequest{});
  EXPECT_TRUE(is_error_code(refused.error(), "camera.busy"));
  EXPECT_TRUE(fs::is_directory(root / "x" / "videos"));
}

TEST_F(RecordingPathTest, AnUncreatableFolderFailsBeforeTheSlotIsTouched) {
  // A plain file where a folder is needed makes creating "sub" fail. The temporary stream closes
  // at the end of the statement, so the file is on disk before it is used.
  std::ofstream(root / "plain_file") << "x";
  // With the slot leased, a lease check made first would answer camera.busy. Getting the folder's
  // error instead proves the order.
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
  RecordingRequest request;
  request.file_path = (root / "plain_file" / "sub" / "take.mp4").string();
  const auto refused = manager->start_recording("cam", request);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().starts_with("vrexerr:")) << "the system's own text: " << refused.error();
  // The holder of the lease may use the camera, yet meets the same folder error, so both routes
  // prepare the path before they reach the bridge.
  const auto from_lease = lease.start_recording(request);
  EXPECT_EQ(from_lease.error(), refused.error());
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
}

}  // namespace
}  // namespace zanthore
