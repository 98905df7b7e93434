// Camera leases against the stand-in bridge: who wins a race, what the slot shows, copies on other
// threads, the desired values a lease may and may not change, and the release that close_all
// waits for. Threads meet here, so these tests also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "camera/camera_manager.h"
#include "camera/tests/camera_test_support.h"
#include "common/error_code.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes leases from a manager on a FakeBridge and checks who holds a camera, for how long, and
// what the holder can change. A lease marks its slot busy from acquire_lease until the last copy
// is gone, and its operations reach the bridge while its generation matches the slot's. The tests
// drive the release by ending scopes, resetting an optional or letting a background task finish.
// They then compare the public status, the slot's stored fields and the bridge's call log, since a
// lease may change the camera without changing what a later open restores.
class CameraLeaseTest : public ::testing::Test {
 protected:
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());

  CameraSlotStatus status(std::string_view id) { return manager->camera_status(id).value(); }
  // Returns a copy of the stored fields, among them the desired values that the tests check after
  // a lease has changed a setting.
  CameraSlotFields fields_of(std::string_view id) { return fields_copy(*manager->slot(id).value()); }
};

TEST_F(CameraLeaseTest, SixteenThreadsRaceAndOneWins) {
  constexpr int kThreads = 16;
  // Holds the racers back until the loop has launched them all; otherwise early threads could
  // finish before late ones start and there would be little contention.
  std::atomic<bool> go{false};
  std::vector<std::future<Result<CameraLease>>> racers;
  for (int i = 0; i < kThreads; ++i) {
    // The async policy gives each racer its own thread. A deferred task would run inside get(),
    // one after another, and nothing would race. The index is captured by value because the loop
    // goes on changing it.
    racers.push_back(std::async(std::launch::async, [&, i] {
      while (!go.load()) std::this_thread::yield();
      return manager->acquire_lease(" race ", i % 2 == 0 ? CameraLeaseOwner::preview : CameraLeaseOwner::auto_exposure);
    }));
  }
  go = true;
  // Keeps the winning lease alive until the checks are done. Were it dropped while others still
  // tried, a second thread could win rightly.
  std::vector<Result<CameraLease>> results;
  for (auto& racer : racers) results.push_back(racer.get());
  std::optional<CameraLeaseOwner> winner;
  int refused = 0;
  for (const auto& result : results) {
    if (result) {
      EXPECT_FALSE(winner) << "two winners";
      winner = result->owner();
    }
  }
  ASSERT_TRUE(winner);
  // The refusals name the winner's owner, which is known after the first pass, hence the second
  // loop. The device id keeps the caller's blanks, although slots are looked up by the trimmed id.
  const auto busy = AppError("camera.busy")
                        .with_param("device_id", " race ")
                        .with_param("owner", lease_owner_text(*winner))
                        .to_envelope();
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error(), busy);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kThreads - 1);
}

TEST_F(CameraLeaseTest, LifecycleOfALeaseOnAnUnusedId) {
  {
    auto lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
    auto shown = status("cam");
    EXPECT_TRUE(shown.busy);
    EXPECT_EQ(shown.busy_owner, "manual_capture");
    EXPECT_EQ(shown.lifecycle, "manual_capture");
    EXPECT_THAT(bridge.camera_calls(), IsEmpty()) << "acquisition neither opens nor checks";

    ASSERT_TRUE(lease.ensure_connected());
    shown = status("cam");
    // Connecting replaces the owner's name in the lifecycle, so from here on busy and busy_owner
    // tell that the camera is taken, not the lifecycle.
    EXPECT_EQ(shown.lifecycle, "connected_idle");
    EXPECT_TRUE(shown.busy);
    EXPECT_EQ(lease.connection_generation(), 1u);
  }
  const auto released = status("cam");
  EXPECT_EQ(released.lifecycle, "connected_idle");
  EXPECT_FALSE(released.busy);
  EXPECT_EQ(released.busy_owner, "");
  EXPECT_TRUE(released.connected) << "the release does not close the camera";
}

TEST_F(CameraLeaseTest, ANeverOpenedSlotReleasesClosedAndGenerationsCount) {
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 3; ++i) {
    // Released at the end of each pass; if it lived on, the next acquire_lease would be refused as
    // busy.
    auto lease = manager->acquire_lease("cam", CameraLeaseOwner::preview).value();
    generations.push_back(lease.generation());
  }
  // This number counts leases, not openings: it reaches 3 though the camera was never opened.
  EXPECT_THAT(generations, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(status("cam").lifecycle, "closed");
}

TEST_F(CameraLeaseTest, ACopyOnABackgroundTaskKeepsTheLease) {
  std::promise<void> drop;
  std::future<void> task;
  {
    auto lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
    // The task owns its own copy, so when the block ends and the first lease is destroyed, the
    // slot stays busy. The promise holds the task there until the main thread has checked this.
    task = std::async(std::launch::async, [copy = lease, dropped = drop.get_future()]() mutable {
      dropped.wait();
      ASSERT_TRUE(copy.ensure_connected());
    });
  }
  EXPECT_TRUE(status("cam").busy);
  EXPECT_TRUE(is_error_code(manager->acquire_lease("cam", CameraLeaseOwner::preview).error(), "camera.busy"));
  drop.set_value();
  vrex::testing::getWithin(task, 10s, "the background task ending with its copy of the lease");
  EXPECT_FALSE(status("cam").busy);
  EXPECT_TRUE(manager->acquire_lease("cam", CameraLeaseOwner::preview));
}

TEST_F(CameraLeaseTest, LeaseFrameRateIsNotWhatAReopenRestores) {
  ASSERT_TRUE(manager->set_fps("cam", 20));
  {
    auto lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
    // Changes the running camera to 16 but leaves the stored 20 alone, unlike set_fps on the
    // manager.
    ASSERT_TRUE(lease.set_fps(16));
    EXPECT_EQ(fields_of("cam").desired_fps, 20.0);
  }
  ASSERT_TRUE(manager->disconnect("cam"));
  bridge.clear_call_log();
  ASSERT_TRUE(manager->connect("cam"));
  // The reopened camera gets handle 2 and the stored 20, not the lease's 16.
  EXPECT_THAT(bridge.camera_calls(), ElementsAre("vrex_open_camera(cam)", "vrex_connect(2)", "vrex_set_fps(2,20)"));
}

TEST_F(CameraLeaseTest, LeaseExposureSetsOrClearsBothDesiredValues) {
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::auto_exposure).value();
  // The pair is exposure and frame rate: 40 ms gives 1000 / 40 = 25. Unlike the lease's frame
  // rate, both are kept for the next open.
  EXPECT_EQ(lease.set_exposure(40).value(), std::make_pair(40.0, 25.0));
  EXPECT_EQ(fields_of("cam").desired_exposure_ms, 40.0);
  EXPECT_EQ(fields_of("cam").desired_fps, 25.0);

  bridge.script("vrex_set_exposure", FakeOutcome::failure(-1, "setExposure returned false"));
  ASSERT_FALSE(lease.set_exposure(50));
  // The failed change to 50 also drops the earlier 40 and 25, so a later open would re-apply
  // neither.
  EXPECT_FALSE(fields_of("cam").desired_exposure_ms);
  EXPECT_FALSE(fields_of("cam").desired_fps);
}

TEST_F(CameraLeaseTest, AStaleLeaseIsRefusedAndItsExposureClearsTheDesiredValues) {
  ASSERT_TRUE(manager->set_exposure("cam", 20));
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::preview).value();
  {
    // Normal operation never takes a lease away; the guard is reached only by hand.
    auto slot = manager->slot("cam").value();
    // Raising the slot's number under its lock leaves the lease with an older one, which is how
    // its operations notice that they are stale.
    auto guard = slot->fields.lock();
    (*guard)->lease_generation += 1;
  }
  bridge.clear_call_log();
  const auto inactive = AppError("camera.lease_inactive").to_envelope();
  EXPECT_EQ(lease.get_fps().error(), inactive);
  EXPECT_EQ(lease.capture_frame().error(), inactive);
  EXPECT_EQ(lease.stop_recording().error(), inactive);
  // Refused before the bridge is called, yet it still clears the desired values that the manager's
  // set_exposure stored at the start.
  EXPECT_EQ(lease.set_exposure(30).error(), inactive);
  EXPECT_THAT(bridge.camera_calls(), IsEmpty());
  EXPECT_FALSE(fields_of("cam").desired_exposure_ms);
  EXPECT_FALSE(fields_of("cam").desired_fps);
}

TEST_F(CameraLeaseTest, LeaseOperationsRecoverOnceAndKeepWorkingDuringShutdown) {
  std::optional<CameraLease> lease = manager->acquire_lease("cam", CameraLeaseOwner::controlled_photo).value();
  ASSERT_TRUE(lease->ensure_connected());
  bridge.lose_handles();
  // Runs on its own thread because shutdown blocks until the lease is released, and this test
  // releases it further down.
  auto shutting = std::async(std::launch::async, [this] { manager->shutdown(120s); });
  // Waits until new slots are refused, so the lease call below surely runs while the shutdown is
  // in progress.
  ASSERT_TRUE(vrex::testing::waitUntil([&] {
    auto slot = manager->slot("cam");
    return !slot && is_error_code(slot.error(), "camera.manager_shutting_down");
  }));
  const auto exposure = lease->get_exposure();
  ASSERT_TRUE(exposure) << exposure.error();
  // The lost handle made get_exposure reopen the camera once, taking the generation from 1 to 2
  // even though the manager was shutting down.
  EXPECT_EQ(lease->connection_generation(), 2u);
  EXPECT_EQ(shutting.wait_for(50ms), std::future_status::timeout) << "shutdown waits for the lease";
  lease.reset();
  vrex::testing::getWithin(shutting, 10s, "shutdown returning once the lease was released");
  EXPECT_EQ(bridge.open_handles(), 0);
}

// The workflows read a recording's statistics through their lease after the recording: a lost
// connection there is reported, not answered by reopening the camera under the workflow.
TEST_F(CameraLeaseTest, RecordingStatisticsThroughALeaseAreReadWithoutRecovery) {
  const CameraLease lease = manager->acquire_lease("cam", CameraLeaseOwner::manual_capture).value();
  ASSERT_TRUE(lease.ensure_connected());
  const auto generation = lease.connection_generation();
  bridge.script("vrex_get_recording_info_json", FakeOutcome::failure(-2, "Invalid camera handle", "invalid_handle"));
  const auto info = lease.get_recording_info();
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error(), ::testing::HasSubstr("Invalid camera handle"));
  // An unchanged generation shows that the camera was not reopened, although an invalid handle is
  // the kind of failure other lease operations recover from.
  EXPECT_EQ(lease.connection_generation(), generation);
  EXPECT_EQ(bridge.calls("vrex_close_camera"), 0);
  EXPECT_EQ(bridge.calls("vrex_get_recording_info_json"), 1) << "no second attempt";
}

}  // namespace
}  // namespace zanthore
