// The pipeline's own worker threads carrying units through jobs built from its life-cycle steps,
// the way the encode and upload jobs use them.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// The encode job's steps without an encoder: the unit encoded, then queued for upload.
void encode_and_queue_upload(CapturePipeline& pipeline, const std::string& id) {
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
}

// The upload job's steps without a service: the unit uploaded and reported.
void upload_and_notify(CapturePipeline& pipeline, const std::string& id) {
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
}

// A unit of `device` added in capturing; its id.
std::string add_capturing_unit(CapturePipeline& pipeline, const fs::path& folder, const std::string& device) {
  const fs::path unit_folder = folder / "vrex/3dmapping/u1/p1/capture" / device / "0/L1";
  PipelineUnit unit = PipelineUnit::create(testing_support::kTestSession, "b1", device, device, 0, "L1", "image", 4,
                                           2, 24, (unit_folder / "video.mp4").string(),
                                           (unit_folder / "thumb.jpg").string(), "t");
  EXPECT_TRUE(pipeline.add_unit(unit));
  return unit.unit_id;
}

TEST(PipelineJobs, WorkersTakeUnitsFromCaptureToTheNotifier) {
  TempDir dir;
  PipelineOptions options = PipelineOptions::in_program_folder(dir.path());
  options.encode_job = encode_and_queue_upload;
  options.upload_job = upload_and_notify;
  auto pipeline = CapturePipeline::create(std::move(options));
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  auto completions = std::make_shared<Completions>();
  pipeline->set_upload_completed_notifier([completions](const std::string& device, const std::string& location) {
    std::lock_guard lock(completions->mutex);
    completions->locations.push_back(device + "@" + location);
    completions->changed.notify_all();
    return true;
  });

  for (const char* device : {"cam-1", "cam-2", "cam-3", "cam-bad"}) {
    ASSERT_TRUE(pipeline->mark_capture_complete(add_capturing_unit(*pipeline, dir.path(), device), 192, 24));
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

// The idle hook (where the program gives freed memory back) runs after the job that leaves
// nothing to do: not when an encode has handed its unit to an upload still running, not while
// another unit is still being captured, and once each time the last unit is through. One upload
// worker, so that each upload's end is looked at before the next upload starts.
TEST(PipelineJobs, TheIdleHookRunsOnceNothingWaitsRunsOrIsCaptured) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    int idle_calls = 0;
  };
  auto gate = std::make_shared<Gate>();
  TempDir dir;
  PipelineOptions options = PipelineOptions::in_program_folder(dir.path());
  options.upload_workers = 1;
  // The encode ends only once its upload has been taken: nothing waits then, but the upload runs.
  options.encode_job = [gate](CapturePipeline& pipeline, const std::string& id) {
    encode_and_queue_upload(pipeline, id);
    std::unique_lock lock(gate->mutex);
    gate->changed.wait_for(lock, 10s, [&] { return gate->entered; });
  };
  options.upload_job = [gate](CapturePipeline& pipeline, const std::string& id) {
    {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 10s, [&] { return gate->open; });
    }
    upload_and_notify(pipeline, id);
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  pipeline->set_idle_hook([gate] {
    std::lock_guard lock(gate->mutex);
    ++gate->idle_calls;
    gate->changed.notify_all();
  });
  const auto idle_calls = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->idle_calls;
  };
  const auto wait_idle_calls = [&](int calls) {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, 10s, [&] { return gate->idle_calls >= calls; });
  };
  const auto wait_uploaded = [&](std::uint64_t count) {
    for (int i = 0; i < 1000 && pipeline->status().uploaded < count; ++i) std::this_thread::sleep_for(10ms);
    return pipeline->status().uploaded == count;
  };

  // One unit: idle only once its upload has ended.
  ASSERT_TRUE(pipeline->mark_capture_complete(add_capturing_unit(*pipeline, dir.path(), "cam-1"), 192, 24));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; })) << "the upload never started";
  }
  std::this_thread::sleep_for(100ms);  // the encode worker is past its job
  EXPECT_EQ(idle_calls(), 0) << "idle while an upload runs";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(wait_idle_calls(1)) << "the hook did not run within 10 s of the upload";

  // A unit through while another is still captured: not idle until that one is through too.
  const std::string still_captured = add_capturing_unit(*pipeline, dir.path(), "cam-open");
  ASSERT_TRUE(pipeline->mark_capture_complete(add_capturing_unit(*pipeline, dir.path(), "cam-2"), 192, 24));
  ASSERT_TRUE(wait_uploaded(2)) << "the second unit was not uploaded within 10 s";
  std::this_thread::sleep_for(100ms);  // the upload worker is past its job
  EXPECT_EQ(idle_calls(), 1) << "idle while a unit is still captured";
  ASSERT_TRUE(pipeline->mark_capture_complete(still_captured, 192, 24));
  EXPECT_TRUE(wait_idle_calls(2)) << "the hook did not run within 10 s of the last upload";
  pipeline->shutdown();
  EXPECT_EQ(pipeline->status().uploaded, 3u);
  EXPECT_EQ(idle_calls(), 2);
}

}  // namespace
}  // namespace zanthore
