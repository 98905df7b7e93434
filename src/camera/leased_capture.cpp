#include "camera/leased_capture.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/program_paths.h"
#include "ipc/camera_records.h"

namespace zanthore::camera_commands {

namespace {

using SteadyClock = std::chrono::steady_clock;

long long whole_ms_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// The outcome of a blocking task: its own result, or the run time's text when it failed.
template <class T>
Result<T> joined(const vrex::framework::JoinHandle<Result<T>>& task) {
  auto outcome = task.join();
  if (!outcome.ok()) return fail(outcome.failure());
  return std::move(outcome.value());
}

// Runs body(lease) on the blocking pool. The task's copy of the lease goes when the body returns,
// before anyone waiting hears the result, so a waiter that drops its own copy next sees the
// camera released.
template <class Body>
auto spawn_leased(vrex::framework::Runtime& runtime, CameraLease lease, Body body) {
  return runtime.spawnBlocking([lease = std::move(lease), body = std::move(body)]() mutable {
    const CameraLease held = std::move(lease);
    return body(held);
  });
}

}  // namespace

Result<LumaFrame> capture_luma_frame_timed(const CameraLease& lease) {
  const auto total_start = SteadyClock::now();
  const auto capture_start = total_start;
  auto frame = lease.capture_frame();
  if (!frame) return fail(std::move(frame).error());
  const long long capture_ms = whole_ms_since(capture_start);
  if (auto valid = validate_frame(frame.value(), "image"); !valid) return fail(std::move(valid).error());

  // The figures of the frame as captured, before the conversion takes it over.
  const CapturedFrame& captured = frame.value();
  const std::int32_t width = captured.width;
  const std::int32_t height = captured.height;
  const std::int32_t channels = captured.channels;
  const std::int32_t step = captured.step;
  const std::size_t data_len = captured.data.size();

  const auto normalize_start = SteadyClock::now();
  auto luma = frame_to_luma(std::move(frame).value());
  if (!luma) return fail(std::move(luma).error());
  const long long normalize_ms = whole_ms_since(normalize_start);
  const long long total_ms = whole_ms_since(total_start);
  // Read after the capture, so that a reopen during its recovery shows.
  const std::uint64_t generation = lease.connection_generation();
  log_line(LogLevel::Info,
           fmt::format("DEBUG-image-capture-timing stage=capture_luma_frame deviceId={} generation={} captureMs={} "
                       "normalizeMs={} totalMs={} size={}x{} channels={} step={} dataLen={}",
                       lease.slot()->device_id, generation, capture_ms, normalize_ms, total_ms, width, height, channels,
                       step, data_len));
  return luma;
}

vrex::framework::JoinHandle<Result<LumaFrame>> start_capture_luma_frame(vrex::framework::Runtime& runtime,
                                                                        CameraLease lease) {
  return spawn_leased(runtime, std::move(lease), [](const CameraLease& held) { return capture_luma_frame_timed(held); });
}

Result<LumaFrame> capture_luma_frame_leased(vrex::framework::Runtime& runtime, CameraLease lease) {
  return joined(start_capture_luma_frame(runtime, std::move(lease)));
}

Result<LumaFrame> wait_capture_luma_frame(vrex::framework::Runtime& runtime, CameraLease lease) {
  return capture_luma_frame_leased(runtime, std::move(lease));
}

Result<std::string> save_thumbnail_leased(vrex::framework::Runtime& runtime, CameraLease lease,
                                          const std::string& path_text, std::uint8_t quality) {
  auto path = resolve_output_path(path_text);
  if (!path) return fail(std::move(path).error());
  return joined(spawn_leased(runtime, std::move(lease),
                             [path = std::move(path).value(), quality](const CameraLease& held) -> Result<std::string> {
                               auto frame = held.capture_frame();
                               if (!frame) return fail(std::move(frame).error());
                               return write_frame_thumbnail(std::move(frame).value(), path,
                                                            effective_jpeg_quality(quality));
                             }));
}

Result<CapturedFrame> capture_frame_leased_task(CameraLease lease) { return lease.capture_frame(); }

Result<CameraLease> prepare_preview_camera(const std::shared_ptr<CameraManager>& manager, std::string_view device_id) {
  auto lease = manager->acquire_lease(device_id, CameraLeaseOwner::preview);
  if (!lease) return fail(std::move(lease).error());
  // On failure the only copy goes with this scope, which releases the lease.
  if (auto connected = lease->ensure_connected(); !connected) return fail(std::move(connected).error());
  return lease;
}

}  // namespace zanthore::camera_commands
