// Spills and encodes units of 24 frames at 1280×1024 through the capture pipeline, its spill
// writer and its own encode thread, and prints units per minute and the share of the wall time
// spent outside the luma-video export; beside it, the export alone on the same frames. A
// measurement, not a test: the numbers depend on the machine and its load.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "camera/camera_bridge.h"
#include "camera/luma_video.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/spill_writer.h"
#include "vrex_framework/Runtime.h"

namespace {

using namespace zanthore;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 1024;
constexpr std::uint32_t kFrames = 24;
// One byte per pixel, 1,310,720 in all; the product is widened to size_t before it is multiplied.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight;

// Gray-code stripes, one bit plane per frame, over a vertical ramp: the kind of frames a
// structured-light capture records.
std::vector<std::uint8_t> pattern_frame(std::uint32_t index) {
  std::vector<std::uint8_t> frame(kFrameBytes);
  // 1280 columns need 11 bits, so there are 11 planes; the 24 frames run through them twice and
  // end with planes 0 and 1 again.
  const std::uint32_t bit = index % 11;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    // Climbs from 0 in the top row to 23 in the bottom one (1023 * 24 / 1024 = 23).
    const auto ramp = static_cast<std::uint8_t>(y * 24 / kHeight);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Gray code: neighbouring columns differ in a single bit, as column 3 gives 2 and column 4
      // gives 6.
      const std::uint32_t gray = x ^ (x >> 1);
      // The brightest pixel is 200 + 23 = 223, so the sum fits a byte.
      frame[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(((gray >> bit) & 1 ? 200 : 32) + ramp);
    }
  }
  return frame;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Shared by the main thread and the encode thread, its values touched only under the mutex. The
// encode job holds it through a shared_ptr, so it lives as long as the job can run.
struct JobTimes {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  Clock::duration in_jobs{};
};

}  // namespace

int main(int argc, char** argv) {
  int units = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--units" && i + 1 < argc) {
      units = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: pipeline_benchmark [--units N]\n");
      return 2;
    }
  }
  // atoi gives 0 for text that is no number, so that and a negative count both run one unit.
  if (units < 1) units = 1;

  std::error_code ec;
  const fs::path folder = fs::temp_directory_path() / ("pipeline-benchmark-" + std::to_string(::getpid()));
  fs::create_directories(folder, ec);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < kFrames; ++i) frames.push_back(pattern_frame(i));

  // Declared before the pipeline, like the bridge, so both are destroyed after it: the encode
  // services refer to them by plain pointers.
  vrex::framework::Runtime runtime;
  camera_bridge::BridgeLibrary bridge([] { return std::vector<fs::path>{VREX_STAGE_DIR}; });
  auto times = std::make_shared<JobTimes>();
  PipelineOptions options = PipelineOptions::in_program_folder(folder);
  // in_program_folder sets no upload job or uploader either, so the timing covers spilling and
  // encoding alone.
  options.upload_workers = 0;
  // Wraps the encode job of the running program so that the main thread learns when it has
  // returned. A unit that failed counts as finished too, which keeps the wait below from hanging;
  // the status at the end tells the failure.
  options.encode_job = [times](CapturePipeline& pipeline, const std::string& id) {
    const auto start = Clock::now();
    capture_pipeline::encode::worker_job(pipeline, id);
    std::lock_guard lock(times->mutex);
    times->in_jobs += Clock::now() - start;
    ++times->finished;
    times->done.notify_all();
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  pipeline->set_encode_services({nullptr, &runtime, &bridge});
  const PipelineSession session{"https://bench.example", "token", "bench", "user"};
  if (auto set = pipeline->set_session({session.server_host, session.auth_token, session.project_id, session.user_id});
      !set) {
    std::fprintf(stderr, "pipeline_benchmark: %s\n", set.error().c_str());
    return 1;
  }

  // The export alone, on the same frames, from a plain thread.
  const fs::path reference = folder / "reference" / "frames.raw";
  fs::create_directories(reference.parent_path(), ec);
  {
    std::FILE* raw = std::fopen(reference.c_str(), "wb");
    // Frames back to back without a header, 24 * 1,310,720 = 31,457,280 bytes, written once and
    // used by the export of each round.
    for (const auto& frame : frames) std::fwrite(frame.data(), 1, frame.size(), raw);
    std::fclose(raw);
  }
  // Unit after unit, each once through the export alone and once through the pipeline (spill,
  // then the encode thread's job), interleaved so that a busy machine slows both alike.
  Clock::duration export_total{}, export_best = Clock::duration::max();
  Clock::duration unit_total{}, unit_best = Clock::duration::max();
  Clock::duration spilling{};
  for (int u = 0; u < units; ++u) {
    const auto export_start = Clock::now();
    auto encoded = camera_commands::wait_encode_luma_video(camera_commands::encode_luma_video_async(
        runtime, {(folder / "reference" / "video.mp4").string(), reference, kWidth, kHeight, kFrames}, bridge));
    const auto export_time = Clock::now() - export_start;
    if (!encoded) {
      std::fprintf(stderr, "pipeline_benchmark: the export failed: %s\n", encoded.error().c_str());
      return 1;
    }
    export_total += export_time;
    export_best = std::min(export_best, export_time);

    const fs::path unit_folder = folder / "vrex/3dmapping/user/bench/capture/cam" / std::to_string(u) / "L1";
    // The round's number serves as projector id, which is part of the unit id, so each round adds
    // a new unit instead of replacing the last; the folder differs for the same reason.
    PipelineUnit unit =
        PipelineUnit::create(session, "batch", "cam", "Camera", u, "L1", "image", kWidth, kHeight, kFrames,
                             (unit_folder / "video.mp4").string(), (unit_folder / "thumb.jpg").string(), "t");
    const auto unit_start = Clock::now();
    auto writer = SpillWriter::open(pipeline, std::move(unit));
    if (!writer) {
      std::fprintf(stderr, "pipeline_benchmark: %s\n", writer.error().c_str());
      return 1;
    }
    for (const auto& frame : frames) (void)writer->append_frame(frame);
    if (auto finished = SpillWriter::finish(std::move(writer).value()); !finished) {
      std::fprintf(stderr, "pipeline_benchmark: %s\n", finished.error().c_str());
      return 1;
    }
    // Part of the unit's time, not an addition to it: unit_start goes on counting until the encode
    // job has ended.
    spilling += Clock::now() - unit_start;
    {
      std::unique_lock lock(times->mutex);
      // Only one unit is under way at a time, so round u waits for u + 1 finished jobs. A job that
      // ended before this line is seen through the count, and its notification is not needed.
      times->done.wait(lock, [&] { return times->finished == static_cast<std::size_t>(u + 1); });
    }
    const auto unit_time = Clock::now() - unit_start;
    unit_total += unit_time;
    unit_best = std::min(unit_best, unit_time);
  }
  const auto status = pipeline->status();
  // Shutdown writes the manifest once more, so it has to come before the folder is removed.
  pipeline->shutdown();
  pipeline->set_encode_services({});
  fs::remove_all(folder, ec);

  std::printf("%d units of %u frames of %ux%u grey, each spilled and encoded by the encode thread\n", units, kFrames,
              kWidth, kHeight);
  std::printf("pipeline:      %.2f units per minute  (%.2f s per unit, best %.2f s; %.2f s spilling in all)\n",
              units * 60.0 / seconds(unit_total), seconds(unit_total) / units, seconds(unit_best), seconds(spilling));
  std::printf("export alone:  %.2f units per minute  (%.2f s per unit, best %.2f s, %.1f fps)\n",
              units * 60.0 / seconds(export_total), seconds(export_total) / units, seconds(export_best),
              kFrames / seconds(export_best));
  // With a best unit of 2.00 s and a best export of 1.90 s this prints 5.0 %. It can fall below
  // zero when the export's best round was the slower one.
  std::printf("outside the encoder: %.1f %% of a unit's wall time, best against best  (target under 5 %%)\n",
              100.0 * (seconds(unit_best) - seconds(export_best)) / seconds(unit_best));
  // Checked after the figures are printed, so a run with failed units still shows them but exits
  // with 1.
  if (status.failed != 0) {
    std::fprintf(stderr, "pipeline_benchmark: %llu units failed: %s\n", static_cast<unsigned long long>(status.failed),
                 status.last_error.c_str());
    return 1;
  }
  return 0;
}
