// CameraManager and its slots against the stand-in bridge: opening with the re-apply of the
// desired settings, closing, status, connect and the mended corner cases, read from the bridge's
// call log and the program's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/camera_manager.h"
#include "camera/tests/camera_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"

namespace zanthore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives CameraManager through opening, closing, refusal and shutdown on a FakeBridge. Most tests
// prepare a slot's stored fields or script a bridge failure, call connect, and then compare the
// order of bridge calls with the slot's state and the log. An open creates a handle, connects it
// and re-applies the desired settings; a failure on the way leaves the slot faulted with those
// settings kept. The tests also pin the rules that hold across calls: ids are trimmed, a leased or
// shut-down camera is refused, and an exception under the lock poisons just that slot.
class CameraManagerTest : public ::testing::Test {
 protected:
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  LogObserver log;

  std::shared_ptr<CameraSlot> slot(std::string_view id) { return manager->slot(id).value(); }

  // Lets a test plant field values, such as desired settings, before the first open. The lookup
  // creates the slot if needed, and the lock is held while the edit runs.
  template <class Edit>
  void edit_fields(std::string_view id, Edit edit) {
    auto guard = slot(id)->fields.lock();
    edit(**guard);
  }

  CameraSlotFields fields_of(std::string_view id) {
    auto guard = slot(id)->fields.lock();
    // The first star opens the result of lock(), the second the guard itself; the copy is made
    // before the guard lets go.
    return **guard;
  }

  CameraSlotStatus status(std::string_view id) { return manager->camera_status(id).value(); }

  // Calls the slot's own close, which takes the already locked fields, so the lock must be held
  // first. The local pointer keeps the slot alive for both steps.
  void close_slot(std::string_view id) {
    auto target = slot(id);
    auto guard = target->fields.lock();
    target->close(**guard);
  }
};

TEST_F(CameraManagerTest, StatusOfAnUnusedIdCreatesAClosedSlot) {
  const auto status = this->status("  cam-1 ");
  // The id is trimmed before the slot is created, so differently padded spellings reach one slot.
  EXPECT_EQ(status.device_id, "cam-1");
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.lifecycle, "closed");
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.busy_owner, "");
  EXPECT_EQ(status.last_error, "");
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
}

TEST_F(CameraManagerTest, BlankIdsAreRefusedEverywhere) {
  // The last id joins a tab with U+3000, the ideographic space, so blank covers more than the
  // ASCII space.
  for (const std::string id : {"", "   ", "\t\u3000"}) {
    EXPECT_TRUE(is_error_code(manager->slot(id).error(), "camera.device_id_missing")) << id;
    EXPECT_TRUE(is_error_code(manager->camera_status(id).error(), "camera.device_id_missing")) << id;
    EXPECT_TRUE(is_error_code(manager->connect(id).error(), "camera.device_id_missing")) << id;
  }
}

TEST_F(CameraManagerTest, ConnectReappliesTheDesiredSettingsInOrder) {
  edit_fields("cam", [](CameraSlotFields& f) {
    f.desired_resolution = std::make_pair(640, 480);
    f.desired_exposure_ms = 10;
    f.desired_fps = 30;
    f.desired_gain = 2.5;
    f.desired_auto_gain = true;
  });
  ASSERT_TRUE(manager->connect("cam"));
  // The exposure decides the frame rate: 10 ms gives 100, and the desired 30 is never applied.
  EXPECT_THAT(bridge.camera_calls(),
              ElementsAre("vrex_open_camera(cam)", "vrex_connect(1)", "vrex_set_resolution(1,640,480)",
                          "vrex_set_exposure(1,10)", "vrex_get_exposure(1)", "vrex_set_fps(1,100)", "vrex_get_fps(1)",
                          "vrex_get_exposure(1)", "vrex_set_gain(1,2.5)", "vrex_enable_auto_gain(1,1)"));
  const auto after = fields_of("cam");
  EXPECT_EQ(after.desired_exposure_ms, 10.0);
  // The rate read back after setting the exposure replaces the stored 30, so the next open starts
  // from 10 ms and 100.
  EXPECT_EQ(after.desired_fps, 100.0);
  EXPECT_EQ(after.handle, 1);
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.lifecycle, "connected_idle");
  EXPECT_EQ(after.connection_generation, 1u);
}

TEST_F(CameraManagerTest, DesiredFrameRateAppliesWhenNoExposureIsKept) {
  edit_fields("cam", [](CameraSlotFields& f) { f.desired_fps = 30; });
  ASSERT_TRUE(manager->connect("cam"));
  // Without a stored exposure the rate is set directly, with none of the read-backs that follow an
  // exposure.
  EXPECT_THAT(bridge.camera_calls(), ElementsAre("vrex_open_camera(cam)", "vrex_connect(1)", "vrex_set_fps(1,30)"));
}

TEST_F(CameraManagerTest, RefusedDesiredGainLeavesTheSlotFaultedWithTheGainKept) {
  edit_fields("cam", [](CameraSlotFields& f) { f.desired_gain = 40; });
  bridge.script("vrex_set_gain", FakeOutcome::failure(-1, "Gain out of range"));
  const auto connected = manager->connect("cam");
  ASSERT_FALSE(connected);
  EXPECT_TRUE(is_error_code(connected.error(), "bridge.call_failed_with_message"));
  EXPECT_THAT(connected.error(), HasSubstr("Gain out of range"));
  // The settings are applied after the connect, so a refused gain must give handle 1 back, or the
  // bridge would keep it open with no slot knowing it.
  EXPECT_THAT(bridge.camera_calls(),
              ElementsAre("vrex_open_camera(cam)", "vrex_connect(1)", "vrex_set_gain(1,40)", "vrex_close_camera(1)"));
  const auto after = fields_of("cam");
  EXPECT_EQ(after.lifecycle, "faulted");
  EXPECT_EQ(after.last_error, connected.error());
  EXPECT_FALSE(after.connected);
  EXPECT_FALSE(after.handle);
  // The refused value stays stored, so another connect would try the gain of 40 again.
  EXPECT_EQ(after.desired_gain, 40.0);
  // The message belongs to a completed open, settings included; reaching vrex_connect is not
  // enough.
  EXPECT_THAT(log.messages_with("CameraManager: connected."), IsEmpty());
}

TEST_F(CameraManagerTest, FailedOpenAndConnectFaultTheSlotUntilALaterOpen) {
  bridge.script("vrex_open_camera", FakeOutcome::failure(-2, "Failed to create camera"));
  const auto refused = manager->connect("cam");
  ASSERT_FALSE(refused);
  EXPECT_EQ(status("cam").lifecycle, "faulted");
  EXPECT_EQ(status("cam").last_error, refused.error());

  // The scripted failure of vrex_open_camera is used up by the first attempt, so this second one
  // gets a handle and fails one step later.
  bridge.script("vrex_connect", FakeOutcome::failure(-1, "connect returned false"));
  const auto unconnected = manager->connect("cam");
  ASSERT_FALSE(unconnected);
  EXPECT_THAT(unconnected.error(), HasSubstr("connect returned false"));
  EXPECT_EQ(bridge.open_handles(), 0) << "the new handle goes back to the bridge";
  EXPECT_FALSE(fields_of("cam").handle);

  // A successful open keeps the old error until an operation succeeds.
  ASSERT_TRUE(manager->connect("cam"));
  EXPECT_EQ(status("cam").lifecycle, "connected_idle");
  // A filled last_error therefore doesn't mean the camera is faulted now; the lifecycle has to be
  // read with it.
  EXPECT_EQ(status("cam").last_error, unconnected.error());
}

TEST_F(CameraManagerTest, SecondConnectCallsNothing) {
  ASSERT_TRUE(manager->connect("cam"));
  bridge.clear_call_log();
  // The padded id leads to the slot that is already open, so there is neither a bridge call nor a
  // second log entry.
  ASSERT_TRUE(manager->connect(" cam "));
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  EXPECT_EQ(log.messages_with("CameraManager: connected.").size(), 1u);
}

TEST_F(CameraManagerTest, EachOpenCountsAGeneration) {
  ASSERT_TRUE(manager->connect("cam"));
  // Needed between the two connects, because connecting an open slot does nothing and would not
  // count a generation.
  close_slot("cam");
  ASSERT_TRUE(manager->connect("cam"));
  EXPECT_THAT(log.messages_with("CameraManager: connected."),
              ElementsAre("CameraManager: connected. deviceId='cam', generation=1, handle=1.",
                          "CameraManager: connected. deviceId='cam', generation=2, handle=2."));
}

TEST_F(CameraManagerTest, RefusedCloseIsLoggedAndTheSlotStillCloses) {
  ASSERT_TRUE(manager->connect("cam"));
  bridge.script("vrex_close_camera", FakeOutcome::failure(-1, "Invalid camera handle", "invalid_handle"));
  close_slot("cam");
  EXPECT_THAT(log.messages_with("CameraManager: close failed."),
              ElementsAre("CameraManager: close failed. deviceId='cam', handle=1, error='invalid_handle: Invalid camera "
                          "handle [camera_code=0, source=FakeCamera, native=0]'."));
  // The slot gives up its handle even though the bridge refused to close it; the log entry is what
  // remains of the failure.
  const auto after = status("cam");
  EXPECT_EQ(after.lifecycle, "closed");
  EXPECT_FALSE(after.connected);
}

TEST_F(CameraManagerTest, ClosingWithoutAHandleCallsAndLogsNothing) {
  // A faulted slot without a handle is set up by hand. Closing it still resets the lifecycle to
  // closed, but there is nothing to hand to the bridge.
  edit_fields("cam", [](CameraSlotFields& f) { f.lifecycle = "faulted"; });
  close_slot("cam");
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  EXPECT_THAT(log.messages_with("CameraManager:"), IsEmpty());
  EXPECT_EQ(status("cam").lifecycle, "closed");
}

TEST_F(CameraManagerTest, DeviceIdWithANulFaultsWithoutCallingTheBridge) {
  // The length of 5 is given because the constructor would otherwise stop at the NUL and yield
  // plain "cam".
  const std::string id("cam\0x", 5);
  const auto connected = manager->connect(id);
  ASSERT_FALSE(connected);
  // The position counts from zero: c, a and m take 0 to 2, so the NUL stands at 3. The text is
  // plain and not an envelope.
  EXPECT_EQ(connected.error(), "nul byte found in provided data at position: 3");
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  const auto after = status(id);
  EXPECT_EQ(after.lifecycle, "faulted");
  EXPECT_EQ(after.last_error, connected.error());
}

TEST_F(CameraManagerTest, LeasedCameraRefusesConnectWithTheCallersId) {
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::preview).value();
  const auto refused = manager->connect("  cam ");
  ASSERT_FALSE(refused);
  const auto error = parse_envelope(refused.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "camera.busy");
  // The error repeats the id as the caller wrote it, blanks included, while the lookup found the
  // slot by the trimmed "cam".
  EXPECT_EQ(error->params().at("device_id"), "  cam ");
  EXPECT_EQ(error->params().at("owner"), "preview");
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  const auto shown = status("cam");
  EXPECT_TRUE(shown.busy);
  EXPECT_EQ(shown.busy_owner, "preview");
  EXPECT_EQ(shown.lifecycle, "preview");
}

TEST_F(CameraManagerTest, ThrowingBridgeCallPoisonsTheSlot) {
  // The exception leaves connect while the slot's fields are locked, and that marks the lock as
  // poisoned.
  bridge.script("vrex_connect", FakeOutcome::throwing());
  EXPECT_ANY_THROW((void)manager->connect("cam"));
  const auto status = manager->camera_status("cam");
  ASSERT_FALSE(status);
  // The slot is not reset by the next call: status reports the poisoned state instead of fields
  // that may be half changed.
  EXPECT_EQ(status.error(), state_poisoned_error("camera_manager.camera_slot"));
  // Other cameras are unaffected.
  EXPECT_TRUE(manager->connect("other"));
}

TEST_F(CameraManagerTest, ShutdownRefusesSlotsForGoodAndClosesCameras) {
  ASSERT_TRUE(manager->connect("a"));
  ASSERT_TRUE(manager->connect("b"));
  manager->shutdown();
  EXPECT_EQ(bridge.open_handles(), 0);
  EXPECT_TRUE(is_error_code(manager->slot("a").error(), "camera.manager_shutting_down"));
  // Refusal covers ids the manager has never seen as well, so no new slot appears after the
  // shutdown.
  EXPECT_TRUE(is_error_code(manager->camera_status("new").error(), "camera.manager_shutting_down"));
  // Closing again after the shutdown must not make the manager accept cameras once more, which the
  // connect below checks.
  manager->close_all();
  EXPECT_TRUE(is_error_code(manager->connect("a").error(), "camera.manager_shutting_down"));
}

// A manager shut down for an update (its hold stopped) says so to the camera actions it refuses,
// rather than ask for a later try that a stopped station never grants.
TEST_F(CameraManagerTest, AManagerShutDownForAnUpdateRefusesWithTheUpdatesWords) {
  // The test and the manager share this hold, so marking it here is visible to the manager later.
  const auto hold = std::make_shared<UpdateHold>();
  const auto updating = CameraManager::create(bridge.library(), hold);
  ASSERT_TRUE(updating->connect("a"));
  hold->mark_stopped();
  EXPECT_TRUE(updating->connect("a")) << "the camera was refused before the clean-up stopped the station";
  // The shutdown brings the refusal and the stopped hold chooses its error code: without the hold
  // the same calls give camera.manager_shutting_down.
  updating->shutdown();
  for (const auto& refused : {updating->slot("a").error(), updating->connect("new").error(),
                              updating->camera_status("a").error()}) {
    EXPECT_TRUE(is_error_code(refused, "app_update.station_held")) << refused;
  }
}

TEST(CameraManagerHelpers, FpsForExposure) {
  // The rate is 1000 divided by the exposure in milliseconds: 1000 / 20 = 50 and 1000 / 0.5 =
  // 2000.
  EXPECT_EQ(camera_manager::fps_for_exposure(20).value(), 50);
  EXPECT_EQ(camera_manager::fps_for_exposure(0.5).value(), 2000);
  // The exposure must be finite and above zero. Negative zero equals zero, and NaN needs care
  // because it compares false with everything.
  for (const double bad : {0.0, -0.0, -5.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_TRUE(is_error_code(camera_manager::fps_for_exposure(bad).error(), "camera.invalid_exposure")) << bad;
  }
  // 1000 / the smallest subnormal overflows.
  EXPECT_EQ(camera_manager::fps_for_exposure(4.9e-324).error(),
            AppError("camera.fps_derive_failed").with_param("exposure_ms", 4.9e-324).to_envelope());
}

TEST_F(CameraManagerTest, ExposureReadBackThatGivesNoFrameRateFaultsTheOpen) {
  edit_fields("cam", [](CameraSlotFields& f) { f.desired_exposure_ms = 20; });
  // The exposure of 20 ms asks for 50 frames per second, but the camera reports 0 when read back,
  // and that reported rate is what gets checked.
  bridge.script("vrex_get_fps", FakeOutcome::value_of(0));
  const auto connected = manager->connect("cam");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), AppError("camera.invalid_fps").with_param("actual_fps", 0.0).to_envelope());
  const auto after = fields_of("cam");
  EXPECT_EQ(after.lifecycle, "faulted");
  EXPECT_EQ(after.desired_exposure_ms, 20.0) << "the desired values stay for the next open";
  // No rate was stored before the open, and the derived 50 is not kept either, since the read-back
  // failed.
  EXPECT_FALSE(after.desired_fps);
}

}  // namespace
}  // namespace zanthore
