// The pipeline's own worker threads carrying units through jobs built from its life-cycle steps,
// the way the encode and upload jobs use them.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/tests/pipeline_test_support.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = PipelineUnitState;

struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> locations;
};

TEST(PipelineJobs, WorkersTakeUnitsFromCaptureToTheNotifier) {
  TempDir dir;
  PipelineOptions options = PipelineOptions::in_program_folder(dir.path());
  options.encode_job = [](CapturePipeline& pipeline, const std::string& id) {
    auto unit = pipeline.begin_unit_step(id, {S::PendingEncode}, S::Encoding);
    if (!unit || !*unit) return;
    {
      auto state = pipeline.lock_state();
      PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, id);
      stored->state = S::Encoded;
      stored->stamp();
      if (!pipeline.touch_and_persist(state->manifest)) return;
    }
    (void)pipeline.enqueue_upload(id);
  };
  options.upload_job = [](CapturePipeline& pipeline, const std::string& id) {
    auto unit = pipeline.begin_unit_step(id, {S::Encoded, S::FailedUpload}, S::Uploading);
    if (!unit || !*unit) return;
    if ((*unit)->device_id == "cam-bad") {
      pipeline.mark_upload_failed(id, "HTTP 500");
      return;
    }
    auto state = pipeline.lock_state();
    PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, id);
    stored->state = S::Uploaded;
    stored->stamp();
    (void)pipeline.touch_and_persist(state->manifest);
    pipeline.notify_upload_completed(stored->device_id, stored->location_id);
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  auto completions = std::make_shared<Completions>();
  pipeline->set_upload_completed_notifier([completions](const std::string& device, const std::string& location) {
    std::lock_guard lock(completions->mutex);
    completions->locations.push_back(device + "@" + location);
    completions->changed.notify_all();
  });

  std::vector<std::string> ids;
  for (const char* device : {"cam-1", "cam-2", "cam-3", "cam-bad"}) {
    const fs::path folder = dir.path() / "vrex/3dmapping/u1/p1/capture" / device / "0/L1";
    PipelineUnit unit =
        PipelineUnit::create(testing_support::kTestSession, "b1", device, device, 0, "L1", "image", 4, 2, 24,
                             (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "t");
    ids.push_back(unit.unit_id);
    ASSERT_TRUE(pipeline->add_unit(unit));
    ASSERT_TRUE(pipeline->mark_capture_complete(unit.unit_id, 192, 24));
  }
  {
    std::unique_lock lock(completions->mutex);
    ASSERT_TRUE(completions->changed.wait_for(lock, 10s, [&] { return completions->locations.size() == 3; }));
  }
  // The failed one settles too.
  for (int i = 0; i < 500 && pipeline->status().failed == 0; ++i) std::this_thread::sleep_for(10ms);
  pipeline->shutdown();

  const PipelineStatus status = pipeline->status();
  EXPECT_EQ(status.uploaded, 3u);
  EXPECT_EQ(status.failed, 1u);
  auto stored = pipeline_store::read_manifest(pipeline->store(), "p1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->units.size(), 4u);
  for (const auto& unit : stored->units) {
    EXPECT_EQ(unit.state, unit.device_id == "cam-bad" ? S::FailedUpload : S::Uploaded) << unit.unit_id;
    EXPECT_EQ(unit.attempts, 2u) << unit.unit_id;
  }
  std::lock_guard lock(completions->mutex);
  std::sort(completions->locations.begin(), completions->locations.end());
  EXPECT_EQ(completions->locations, (std::vector<std::string>{"cam-1@L1", "cam-2@L1", "cam-3@L1"}));
}

}  // namespace
}  // namespace zanthore
