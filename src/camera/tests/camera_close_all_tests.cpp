// Closing every camera while a task holds one of them: close_all waits for the lease without a
// limit and lets slots work again afterwards; shutdown refuses slots for good and waits a bounded
// time per leased camera. Threads meet here, so these tests also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "camera/camera_manager.h"
#include "camera/tests/camera_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using vrex::testing::getWithin;

class CloseAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager->connect("free"));
    ASSERT_TRUE(manager->connect("leased"));
    leased = manager->slot("leased").value();
    slots["free"] = manager->slot("free").value();
    slots["leased"] = leased;
    lease = manager->acquire_lease("leased", CameraLeaseOwner::manual_capture).value();
  }

  // The slot as the map holds it, reached without the manager's refusal while closing.
  std::shared_ptr<CameraSlot> manager_slot_unchecked(const std::string& id) { return slots.at(id); }

  bool leased_connected() {
    auto guard = leased->fields.lock();
    return (*guard)->connected;
  }

  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  std::shared_ptr<CameraSlot> leased;
  std::optional<CameraLease> lease;
  std::map<std::string, std::shared_ptr<CameraSlot>> slots;
  LogObserver log;
};

TEST_F(CloseAllTest, WaitsForTheLeaseAndRefusesSlotsMeanwhile) {
  auto closing = std::async(std::launch::async, [this] { manager->close_all(); });

  // The free camera closes at once; the leased one stays open while its task runs.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_close_camera") == 1; }));
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(leased_connected());
  EXPECT_TRUE(is_error_code(manager->slot("free").error(), "camera.manager_shutting_down"));
  EXPECT_TRUE(is_error_code(manager->camera_status("leased").error(), "camera.manager_shutting_down"));
  EXPECT_TRUE(is_error_code(manager->connect("free").error(), "camera.manager_shutting_down"));

  lease.reset();
  getWithin(closing, 10s, "close_all returning once the lease was released");
  EXPECT_FALSE(leased_connected());
  EXPECT_EQ(bridge.open_handles(), 0);

  // Afterwards the cameras can be used again; the slots stayed in the map.
  const auto status = manager->camera_status("leased");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lifecycle, "closed");
  EXPECT_FALSE(status->busy);
  EXPECT_TRUE(manager->connect("free"));
}

TEST_F(CloseAllTest, ShutdownDuringTheWaitStaysShutDown) {
  auto closing = std::async(std::launch::async, [this] { manager->close_all(); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_close_camera") == 1; }));
  auto shutting = std::async(std::launch::async, [this] { manager->shutdown(30s); });
  EXPECT_EQ(shutting.wait_for(50ms), std::future_status::timeout);

  lease.reset();
  getWithin(closing, 10s, "close_all returning once the lease was released");
  getWithin(shutting, 10s, "shutdown returning once the lease was released");
  EXPECT_EQ(bridge.open_handles(), 0);
  EXPECT_TRUE(is_error_code(manager->slot("free").error(), "camera.manager_shutting_down"))
      << "the end of close_all must not undo the shutdown";
}

TEST_F(CloseAllTest, OverlappingCloseAllsKeepRefusingUntilTheLastEnds) {
  auto first = std::async(std::launch::async, [this] { manager->close_all(); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_close_camera") == 1; }));
  // The first call has passed the free camera; a task now holds it, so the second call waits there.
  // No acquisition succeeds while close_all runs, so the lease is marked by hand.
  auto free = manager_slot_unchecked("free");
  hold_test_lease(*free, CameraLeaseOwner::preview);
  auto second = std::async(std::launch::async, [this] { manager->close_all(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);

  lease.reset();
  getWithin(first, 10s, "the first close_all returning once the lease was released");
  EXPECT_TRUE(is_error_code(manager->slot("free").error(), "camera.manager_shutting_down"))
      << "the first call's end must not let slots through while the second runs";

  release_test_lease(*free);
  getWithin(second, 10s, "the second close_all returning once its lease was released");
  EXPECT_TRUE(manager->slot("free"));
}

TEST_F(CloseAllTest, ShutdownGivesUpOnALeaseThatIsNeverReleased) {
  const auto started = std::chrono::steady_clock::now();
  manager->shutdown(300ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(leased_connected()) << "left to the bridge's release of every camera";
  EXPECT_THAT(log.messages_with("CameraManager: lease not released"),
              Contains(HasSubstr("deviceId='leased', owner='manual_capture'")));
  EXPECT_TRUE(is_error_code(manager->slot("free").error(), "camera.manager_shutting_down"));
  lease.reset();
}

TEST_F(CloseAllTest, WaitsForTheLastCopyOfTheLease) {
  auto copy = *lease;
  auto closing = std::async(std::launch::async, [this] { manager->close_all(); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_close_camera") == 1; }));
  lease.reset();
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout) << "a copy still holds the camera";
  EXPECT_TRUE(copy.get_fps()) << "operations through the lease keep working";
  { auto last = std::move(copy); }
  getWithin(closing, 10s, "close_all returning once the last copy of the lease went");
  EXPECT_FALSE(leased_connected());
}

TEST_F(CloseAllTest, AReleaseOnAPoisonedSlotStillWakesTheWaiter) {
  auto closing = std::async(std::launch::async, [this] { manager->close_all(); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return bridge.calls("vrex_close_camera") == 1; }));
  leased->fields.poison_for_testing();
  lease.reset();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "close_all must not wait for good";
  closing.get();
  EXPECT_TRUE(manager->slot("free")) << "close_all ended";
  EXPECT_TRUE(is_error_code(manager->camera_status("leased").error(), "internal.state_poisoned"));
}

}  // namespace
}  // namespace zanthore
