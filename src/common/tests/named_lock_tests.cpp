#include "common/named_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace zanthore {
namespace {

const std::string kPoisonedSlot =
    R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"camera_manager.camera_slot"}})";

TEST(NamedMutex, ExceptionThroughAGuardPoisonsEveryLaterAttempt) {
  NamedMutex<int> slot("camera_manager.camera_slot", 1);
  try {
    auto guard = slot.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
    throw std::runtime_error("bridge call failed");
  } catch (const std::runtime_error&) {
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto again = slot.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kPoisonedSlot);
  }
  // The mutex itself was released: a clean-up path can still reach the value.
  EXPECT_EQ(*slot.lock_ignoring_poison(), 2);
}

TEST(NamedMutex, GuardTakenDuringUnwindingOnlyPoisonsForItsOwnException) {
  NamedMutex<int> map("sampling_devices.map");
  struct LocksInDestructor {
    NamedMutex<int>& mutex;
    ~LocksInDestructor() {
      auto guard = mutex.lock();
      EXPECT_TRUE(guard.ok());
    }
  };
  try {
    LocksInDestructor locker{map};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(map.lock().ok());
}

TEST(NamedMutex, TestHookAndPlainTextReport) {
  NamedMutex<int> runtime("workspace_mqtt.runtime");
  EXPECT_TRUE(runtime.lock().ok());
  runtime.poison_for_testing();
  EXPECT_EQ(runtime.lock().error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"workspace_mqtt.runtime"}})");

  NamedMutex<int> preview("auto_exposure.preview_stream", 0, PoisonReport::PlainText);
  preview.poison_for_testing();
  EXPECT_EQ(preview.lock().error(), "poisoned lock: another task failed inside");
}

TEST(NamedMutex, WorksWithAConditionVariable) {
  NamedMutex<int> counter("upload.progress", 0);
  std::condition_variable changed;
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      auto guard = counter.lock();
      ASSERT_TRUE(guard.ok());
      ++**guard;
      changed.notify_all();
    }
  });
  {
    auto guard = counter.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE(guard->wait(changed, [&] { return **guard == 5; }).ok());
  }
  producer.join();

  auto timed = counter.lock();
  ASSERT_TRUE(timed.ok());
  auto met = timed->wait_until(changed, std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
                               [&] { return **timed == 6; });
  ASSERT_TRUE(met.ok());
  EXPECT_FALSE(*met);
}

TEST(NamedMutex, WaiterWakesWithTheErrorWhenTheHolderFails) {
  NamedMutex<bool> session("controlled_photo.session", false);
  std::condition_variable cv;
  std::optional<Result<NamedGuard<bool>>> guard(session.lock());
  ASSERT_TRUE(guard->ok());
  std::thread failing([&] {
    try {
      auto held = session.lock();
      ASSERT_TRUE(held.ok());
      throw std::runtime_error("worker failed");
    } catch (const std::runtime_error&) {
    }
    cv.notify_all();
  });
  const auto woke = (*guard)->wait(cv, [&] { return ***guard; });
  EXPECT_EQ(woke.error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"controlled_photo.session"}})");
  guard.reset();
  failing.join();
}

}  // namespace
}  // namespace zanthore
