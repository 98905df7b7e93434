// The leased capture helpers over the stand-in bridge and a run time of their own: luma frames of
// padded 1-, 3- and 4-channel frames with their timing line, the thumbnail through a lease, a lease
// that outlives its awaiter, and the preview's lease.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "camera/leased_capture.h"
#include "camera/tests/camera_files_support.h"
#include "camera/tests/camera_test_support.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using camera_files_test::envelope_of;
using camera_files_test::fails_with;
using camera_files_test::read_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members are built top down and destroyed bottom up: the manager is made from the bridge's
// library, and the runtime goes before the manager and the bridge that its captures use.
class LeasedCaptureTest : public ::testing::Test {
 protected:
  FakeBridge bridge;
  std::shared_ptr<CameraManager> manager = CameraManager::create(bridge.library());
  vrex::framework::Runtime runtime;
  TempDir dir;

  // The tests share one device name, so a lease has to be gone before the next is taken; while it
  // is held, others find the camera busy.
  CameraLease lease(CameraLeaseOwner owner = CameraLeaseOwner::manual_capture) {
    return manager->acquire_lease("cam", owner).value();
  }
  bool busy() { return manager->camera_status("cam")->busy; }
  int captures() { return bridge.calls("vrex_capture_frame"); }
};

TEST_F(LeasedCaptureTest, PaddedFramesBecomeLumaAndTheTimingLineShowsTheCapturedFrame) {
  struct Case {
    std::int32_t channels;
    std::int32_t step;  // rows padded beyond width × channels
  };
  // Rows carry four bytes of padding in all three cases: 4×1 pixel bytes in 8, 4×3 in 16 and 4×4
  // in 20. The luma must still come out as 4×3 = 12 bytes.
  for (const Case c : {Case{1, 8}, Case{3, 16}, Case{4, 20}}) {
    // Made anew for each case, since ElementsAre below wants exactly one timing line and an
    // observer kept across cases would hold the earlier ones too.
    LogObserver log;
    bridge.push_frame(FrameInfo{4, 3, c.channels, c.step, 11, 3 * c.step}, 60);
    auto frame = camera_commands::capture_luma_frame_leased(runtime, lease());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 4u);
    EXPECT_EQ(frame->height, 3u);
    EXPECT_EQ(frame->data, std::vector<std::uint8_t>(12, 60)) << c.channels;
    // Durations vary, so they are matched as digits; size, channels, step and length must be those
    // of the captured frame, not of the 12-byte luma. The generation stays 1 although each round
    // takes a new lease.
    EXPECT_THAT(log.messages_with("DEBUG-image-capture-timing stage=capture_luma_frame "),
                ElementsAre(::testing::MatchesRegex(
                    "DEBUG-image-capture-timing stage=capture_luma_frame deviceId=cam generation=1 captureMs=[0-9]+ "
                    "normalizeMs=[0-9]+ totalMs=[0-9]+ size=4x3 channels=" +
                    std::to_string(c.channels) + " step=" + std::to_string(c.step) +
                    " dataLen=" + std::to_string(3 * c.step))));
  }
}

TEST_F(LeasedCaptureTest, FramesTheImageCheckRefusesLogNothing) {
  LogObserver log;
  // Step and length agree here (4×2 = 8 bytes a row, 3×8 = 24 in all), which leaves the channel
  // count as the one thing to refuse.
  bridge.push_frame(FrameInfo{4, 3, 2, 8, 11, 24}, 60);
  EXPECT_TRUE(fails_with(camera_commands::capture_luma_frame_leased(runtime, lease()),
                         "camera.unsupported_frame_channels", {{"channels", "2"}}));
  // Three rows of 8 need 24 bytes and 23 are given. The pixels themselves would end at byte 2×8 +
  // 4 = 20, so the check counts the last row's padding as well.
  bridge.push_frame(FrameInfo{4, 3, 1, 8, 11, 23}, 60);
  EXPECT_EQ(envelope_of(camera_commands::capture_luma_frame_leased(runtime, lease()).error()).first,
            "camera.frame_buffer_too_small");
  EXPECT_THAT(log.messages_with("DEBUG-image-capture-timing"), IsEmpty());
}

TEST_F(LeasedCaptureTest, APlainThreadWaitsForItsCapture) {
  auto held = lease(CameraLeaseOwner::controlled_photo);
  // The async policy forces a separate thread; a deferred call would run inside get() on the
  // test's own thread.
  auto frame = std::async(std::launch::async, [&] { return camera_commands::wait_capture_luma_frame(runtime, held); });
  ASSERT_TRUE(frame.get());
  // A lease that is no longer the slot's current one is refused.
  {
    // The inner scope gives the slot back before the next wait needs it. Raising the generation
    // makes the held lease stale without releasing it.
    auto fields = manager->slot("cam").value()->fields.lock();
    (*fields)->lease_generation += 1;
  }
  EXPECT_TRUE(fails_with(camera_commands::wait_capture_luma_frame(runtime, held), "camera.lease_inactive"));
}

TEST_F(LeasedCaptureTest, ADroppedAwaiterLeavesTheLeaseHeldUntilTheCaptureEnds) {
  bridge.script("vrex_capture_frame", FakeOutcome::paused(400));
  auto held = lease();
  {
    // A capture holds the slot, and a status read waits for it to end: the slot is held here
    // while the handle is dropped and the lease looked at, so the task cannot run ahead of it.
    auto fields = manager->slot("cam").value()->fields.lock();
    ASSERT_TRUE(fields);
    {
      // The lease is moved in, so the test keeps none of its own and whatever holds the camera
      // after this scope belongs to the task.
      auto handle = camera_commands::start_capture_luma_frame(runtime, std::move(held));
      (void)handle;
    }
    // Read straight from the locked fields, because busy() would wait for the slot that this
    // thread is holding.
    EXPECT_TRUE((*fields)->lease_owner.has_value()) << "the task's copy keeps the camera leased";
  }
  // The slot is free again by now, so the capture can run to its end and let the lease go.
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return !busy(); })) << "the capture never released its lease";
  EXPECT_EQ(captures(), 1) << "the dropped handle stopped the capture";
}

TEST_F(LeasedCaptureTest, TheLeaseIsReleasedBeforeTheWaiterHearsTheResult) {
  // Releasing after the result was handed over would be a race that a single round could miss. No
  // wait stands between the two lines, and the next round's lease needs a free camera too.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(camera_commands::capture_luma_frame_leased(runtime, lease()));
    EXPECT_FALSE(busy());
  }
}

TEST_F(LeasedCaptureTest, SaveThumbnailLeasedClampsTheQualityAndRefusesABlankPathBeforeCapturing) {
  // The thumbs folder does not exist yet, so the save has to make it.
  const fs::path file = dir.path() / "thumbs/t.jpg";
  auto written = camera_commands::save_thumbnail_leased(runtime, lease(), file.string(), 0);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written.value(), file.string());
  // The DC step of the first quantisation table: 255 is quality 1.
  const auto bytes = read_bytes(file);
  int dc = -1;
  // FF DB opens a quantisation table: two marker bytes, two of length and one for precision and
  // table number put the first step at i + 5. The loop ends at the first table, and dc stays -1 if
  // there is none.
  for (std::size_t i = 0; dc < 0 && i + 5 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB) dc = bytes[i + 5];
  }
  EXPECT_EQ(dc, 255);
  EXPECT_FALSE(busy());

  EXPECT_TRUE(fails_with(camera_commands::save_thumbnail_leased(runtime, lease(), "  ", 85), "app.output_path_empty"));
  // The thumbnail reports two channels under an auto_exposure code, where the luma capture above
  // uses a camera code for the same frame.
  bridge.push_frame(FrameInfo{4, 3, 2, 8, 11, 24}, 60);
  EXPECT_TRUE(fails_with(camera_commands::save_thumbnail_leased(runtime, lease(), file.string(), 85),
                         "auto_exposure.unsupported_frame_channels", {{"channels", "2"}}));
  // The first save and the refused frame make two captures; the blank path never reached the
  // bridge.
  EXPECT_EQ(captures(), 2);
  EXPECT_FALSE(busy());
}

TEST_F(LeasedCaptureTest, CaptureFrameLeasedTaskAnswersTheRawFrame) {
  // Rows hold 2×3 = 6 pixel bytes in a step of 8, so a raw answer keeps all 2×8 = 16 bytes,
  // padding included.
  bridge.push_frame(FrameInfo{2, 2, 3, 8, 42, 16}, 7);
  auto frame = runtime.spawnBlocking([held = lease()] { return camera_commands::capture_frame_leased_task(held); }).join();
  // The outer result tells whether the task ran, the inner one whether the capture succeeded.
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame.value());
  EXPECT_EQ(frame.value()->channels, 3);
  EXPECT_EQ(frame.value()->step, 8);
  EXPECT_EQ(frame.value()->timestamp_us, 42);
  EXPECT_EQ(frame.value()->data.size(), 16u);
}

TEST_F(LeasedCaptureTest, PreparePreviewCamera) {
  {
    // The scope ends this lease, so the calls below get past the busy check and reach the bridge.
    auto workflow = lease(CameraLeaseOwner::manual_capture);
    EXPECT_TRUE(fails_with(camera_commands::prepare_preview_camera(manager, "cam"), "camera.busy",
                           {{"device_id", "cam"}, {"owner", "manual_capture"}}));
  }
  // The failure is spent on one open: the second prepare below succeeds without a new script.
  bridge.script("vrex_open_camera", FakeOutcome::failure(-3, "no such camera"));
  auto refused = camera_commands::prepare_preview_camera(manager, "cam");
  ASSERT_FALSE(refused);
  EXPECT_EQ(envelope_of(refused.error()).first, "bridge.call_failed_with_message");
  // A failed open must give its lease back and leave the error in the status, or the camera would
  // stay busy with nobody holding it.
  auto status = manager->camera_status("cam").value();
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.lifecycle, "closed");
  EXPECT_EQ(status.last_error, refused.error());

  auto preview = camera_commands::prepare_preview_camera(manager, "cam");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->owner(), CameraLeaseOwner::preview);
  // The preview lease is still alive here, which is why the status names it as the owner.
  status = manager->camera_status("cam").value();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.busy_owner, "preview");
}

}  // namespace
}  // namespace zanthore
