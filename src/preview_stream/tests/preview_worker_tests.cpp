// The capture worker over the stand-in bridge: its failure lines and the recovery, a failed start,
// and the frames it refuses, each logged with its code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "camera/tests/camera_test_support.h"
#include "common/app_log.h"
#include "preview_stream/preview_stream.h"
#include "vrex_testing/Allowance.h"

namespace zanthore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PreviewWorkerTest : public ::testing::Test {
 protected:
  // Runs the worker until `done` holds, then stops it.
  template <class Done>
  void run_worker_until(Done done) {
    auto lease = manager->acquire_lease("cam", CameraLeaseOwner::preview).value();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([&, lease] { preview_stream::run_capture_worker(lease, slot, stop); });
    EXPECT_TRUE(vrex::testing::waitUntil(done));
    stop->store(true);
    worker.join();
  }

  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  std::shared_ptr<PreviewFrameSlot> slot = std::make_shared<PreviewFrameSlot>();
  LogObserver log;
};

TEST_F(PreviewWorkerTest, FailuresAreLoggedAtTheFirstAndEveryThirtiethThenTheRecovery) {
  for (int i = 0; i < 100; ++i) bridge.script("vrex_get_latest_frame", FakeOutcome::failure(-1, "not yet"));
  run_worker_until([&] { return preview_stream::wait_for_frame(*slot, std::chrono::milliseconds(0)).has_value(); });
  std::vector<std::string> counts;
  for (const auto& line : log.messages_with("PreviewStream: capture failed.")) {
    counts.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_THAT(counts, ElementsAre("PreviewStream: capture failed. consecutiveErrors=1",
                                  "PreviewStream: capture failed. consecutiveErrors=30",
                                  "PreviewStream: capture failed. consecutiveErrors=60",
                                  "PreviewStream: capture failed. consecutiveErrors=90"));
  EXPECT_EQ(log.messages_with("PreviewStream: capture recovered.").size(), 1u);
  EXPECT_EQ(bridge.calls("vrex_start_preview"), 1);
  EXPECT_EQ(bridge.calls("vrex_stop_preview"), 1);
  EXPECT_THAT(log.messages_with("PreviewStream: capture worker "),
              ElementsAre("PreviewStream: capture worker started. deviceId=cam, generation=0, fps=30, jpegQuality=75.",
                          "PreviewStream: capture worker stopped."));
}

TEST_F(PreviewWorkerTest, AFailedStartMakesNoFurtherBridgeCall) {
  bridge.script("vrex_start_preview", FakeOutcome::failure(-1, "no preview"));
  run_worker_until([&] { return !log.messages_with("PreviewStream: failed to start SDK preview.").empty(); });
  EXPECT_THAT(log.messages_with("PreviewStream: failed to start SDK preview."),
              ElementsAre(HasSubstr("deviceId=cam, error='vrexerr:")));
  EXPECT_EQ(bridge.calls("vrex_get_latest_frame"), 0);
  EXPECT_EQ(bridge.calls("vrex_stop_preview"), 0);
}

TEST_F(PreviewWorkerTest, RefusedFramesAreLoggedWithTheirCodes) {
  const FrameInfo good{4, 2, 1, 4, 1, 8};
  bridge.push_frame(FrameInfo{4, 2, 2, 8, 1, 16}, 1);  // two channels
  bridge.push_frame(good, 1);
  bridge.push_frame(FrameInfo{4, 2, 1, 4, 1, 7}, 1);  // fewer bytes than two rows
  bridge.push_frame(good, 1);
  bridge.push_frame(FrameInfo{4, 2, 3, 4, 1, 8}, 1);  // rows shorter than their pixels
  run_worker_until([&] { return bridge.calls("vrex_get_latest_frame") >= 6; });
  const auto failed = log.messages_with("PreviewStream: capture failed.");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_THAT(failed[0], HasSubstr(R"("code":"preview.unsupported_channels","params":{"channels":"2"})"));
  EXPECT_THAT(failed[1], HasSubstr(R"("code":"preview.frame_buffer_too_small")"));
  EXPECT_THAT(failed[2], HasSubstr(R"("code":"preview.invalid_frame_metadata")"));
}

// While the SDK hands out the same frame (the camera went away), the worker looks about once a
// second instead of thirty times; a new frame brings the pace back, and a stop does not wait for
// the slower pace.
TEST_F(PreviewWorkerTest, AFrameThatStandsStillIsLookedAtAboutOnceASecond) {
  auto lease = manager->acquire_lease("cam", CameraLeaseOwner::preview).value();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([&, lease] { preview_stream::run_capture_worker(lease, slot, stop); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] {
    return !log.messages_with("PreviewStream: the camera delivers no frames").empty();
  })) << "the still frame was not reported within 10 s";
  const int still_before = bridge.calls("vrex_get_latest_frame");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const int still_reads = bridge.calls("vrex_get_latest_frame") - still_before;
  EXPECT_GE(still_reads, 2);
  EXPECT_LE(still_reads, 4) << "reads in 3 s of a still frame";

  for (std::int64_t timestamp = 2000; timestamp < 2060; ++timestamp) {
    bridge.push_frame(FrameInfo{4, 2, 1, 4, timestamp, 8}, 1);
  }
  EXPECT_TRUE(vrex::testing::waitUntil([&] {
    return !log.messages_with("PreviewStream: the camera delivers frames again").empty();
  })) << "the moving frames were not seen within 10 s";
  const int moving_before = bridge.calls("vrex_get_latest_frame");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GE(bridge.calls("vrex_get_latest_frame") - moving_before, 10) << "back to the camera's pace";

  // Frames stand still again: a stop within the slow pace ends the worker without waiting for it.
  // The worker has just begun its second-long pause when the report is seen; its own stop (the
  // preview's lease) takes a few milliseconds on a quiet machine. The bound is half the pause,
  // with the shared allowance for a busy machine (under a sanitizer that room reaches past the
  // pause, and the default build is the one that tells the two apart).
  ASSERT_TRUE(vrex::testing::waitUntil([&] {
    return log.messages_with("PreviewStream: the camera delivers no frames").size() == 2;
  })) << "the still frame was not reported again within 10 s";
  const auto stopping = std::chrono::steady_clock::now();
  stop->store(true);
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, vrex::testing::roomFor(preview_stream::kStalledCycle / 2))
      << "the stop waited for the slow pace";
}

}  // namespace
}  // namespace zanthore
