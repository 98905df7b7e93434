/*
 * Prepares cameras for a capture and judges what they delivered. A camera's record is copied from
 * the registry, its lease taken and the device connected; image capture can then discard warm-up
 * frames, while video capture checks the exposure, switches the camera to the pattern rate and
 * gets back the container rate with a guard that restores the old one. After a recording the frame
 * count is compared with the elapsed time, and after a failure a new device listing decides
 * whether the camera is gone. Failures that make the capture impossible are returned, while those
 * in tuning or diagnostics are logged and the work goes on.
 */
#include "capture_workflow/camera_reservation.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "camera/camera_devices.h"
#include "camera/leased_capture.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore::capture_workflow {

namespace {

// Frames recorded against wall-clock time × container rate: outside this band the log warns.
constexpr double kMinRecordingRatio = 0.9;
constexpr double kMaxRecordingRatio = 1.1;

// Rejects NaN and both infinities as well as zero and negatives, so a value that passes can be
// divided by or sent to a camera.
bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

// Returns a reference into the lease's slot, not a copy: it must not outlive that slot.
const std::string& device_of(const CameraLease& lease) { return lease.slot()->device_id; }

}  // namespace

std::string float_text_fixed3(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.3f}", value);
}

// Keeps a missing reading ("None") distinct in the log from one that was made but is not a finite
// number, such as "Some(NaN)".
std::string optional_fps_text(std::optional<double> value) {
  if (!value) return "None";
  if (std::isnan(*value)) return "Some(NaN)";
  if (std::isinf(*value)) return *value > 0 ? "Some(inf)" : "Some(-inf)";
  return "Some(" + float_text_json(*value) + ")";
}

// The result has an entry for every requested id, since an unknown device or a blank name falls
// back to the id itself. The registry stays locked for the whole loop, so the names belong to one
// state of it.
Result<std::unordered_map<std::string, std::string>> device_names_for_ids(const CaptureWorkflowContext& context,
                                                                          const std::vector<std::string>& device_ids) {
  auto registry = context.sampling_devices->lock();
  if (!registry) return fail(std::move(registry).error());
  std::unordered_map<std::string, std::string> names;
  for (const std::string& id : device_ids) {
    const auto found = (*registry)->find(id);
    const bool named = found != (*registry)->end() && !is_blank(found->second.device_name);
    names.insert_or_assign(id, named ? found->second.device_name : id);
  }
  return names;
}

// An unknown device, a refused lease or a failed connection ends the reservation, each with its
// own code. A failed exposure write is only logged, and the camera is then used with the exposure
// it has.
Result<BatchCameraReservation> reserve_batch_camera(const CaptureWorkflowContext& context, std::string_view device_id) {
  SamplingDevice record;
  {
    auto registry = context.sampling_devices->lock();
    if (!registry) return fail(std::move(registry).error());
    const auto found = (*registry)->find(std::string(device_id));
    if (found == (*registry)->end()) {
      return fail(AppError(codes::kCaptureUnknownDevice).with_param("device_id", device_id).to_envelope());
    }
    // Copied so that the inner scope can release the registry before the lease and the connection,
    // which may take a while; a reference into the map would not be valid after that.
    record = found->second;
  }
  auto lease = context.camera_manager->acquire_lease(device_id, CameraLeaseOwner::manual_capture);
  if (!lease) {
    return fail(AppError(codes::kCameraReserveFailed)
                    .with_param("device_id", device_id)
                    .with_param("error", lease.error())
                    .to_envelope());
  }
  // Returning here drops the local lease along with it, so a camera that cannot connect is not
  // handed to the caller.
  if (auto connected = lease->ensure_connected(); !connected) {
    return fail(AppError(codes::kCameraConnectFailed)
                    .with_param("device_id", device_id)
                    .with_param("error", connected.error())
                    .to_envelope());
  }
  // Without a stored exposure, or with one that is zero, negative or not finite, nothing is
  // written to the camera.
  if (record.camera_settings && record.camera_settings->exposure_ms &&
      positive_finite(*record.camera_settings->exposure_ms)) {
    if (auto applied = lease->set_exposure(*record.camera_settings->exposure_ms); !applied) {
      log_line(LogLevel::Warn,
               fmt::format("BatchCapture: failed to set exposure for {}: {}", device_id, applied.error()));
    }
  }
  // The name is passed on as registered and may be blank; the fallback to the id exists only in
  // device_names_for_ids.
  return BatchCameraReservation{std::string(device_id), record.device_name, std::move(*lease)};
}

// Captures and discards `count` frames one after another and returns the size of the last one
// whose sides are both positive. The size is empty when `count` is 0 or no frame had such a size,
// so callers must not take it for granted.
Result<std::optional<std::pair<std::int32_t, std::int32_t>>> warm_up_camera(vrex::framework::Runtime& runtime,
                                                                             const CameraLease& lease,
                                                                             std::uint32_t count) {
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  if (count == 0) return size;
  log_line(LogLevel::Info,
           fmt::format("CaptureWorkflow: warming up camera before image capture. deviceId={}, discardFrames={}.",
                       device_of(lease), count));
  for (std::uint32_t i = 1; i <= count; ++i) {
    // The task gets its own copy of the lease. Joining at once means the next frame is not
    // requested before this one has arrived or failed.
    auto task = runtime.spawnBlocking([lease] { return camera_commands::capture_frame_leased_task(lease); }).join();
    // Two layers can fail: the task itself, and the capture inside a task that ran properly.
    // Either one ends the warm-up with its error.
    if (!task.ok()) return fail(task.failure());
    auto& frame = task.value();
    if (!frame) return fail(std::move(frame).error());
    // Later frames overwrite earlier ones, and a frame reported as 0x0 leaves the last good size
    // in place.
    if (frame->width > 0 && frame->height > 0) size = std::pair{frame->width, frame->height};
    log_line(LogLevel::Info,
             fmt::format("CaptureWorkflow: discarded warmup frame {}/{}. timestampUs={}, size={}x{}, channels={}.", i,
                         count, frame->timestamp_us, frame->width, frame->height, frame->channels));
  }
  return size;
}

// A destructor cannot return an error, so a failed restore ends up in the log. Without a lease or
// a saved rate there is nothing to put back.
FpsRestoreGuard::~FpsRestoreGuard() {
  if (!lease_ || !saved_fps_) return;
  const double saved = *saved_fps_;
  // A saved rate within the tolerance of the pattern rate counts as the same, which spares the
  // camera a needless write.
  if (std::isfinite(saved) && std::fabs(saved - kPatternFps) <= kFpsRestoreTolerance) return;
  if (auto restored = lease_->set_fps(saved); !restored) {
    log_line(LogLevel::Warn,
             fmt::format("CaptureWorkflow: failed to restore camera fps. deviceId={}, fps={}, error='{}'.",
                         device_of(*lease_), float_text_fixed3(saved), restored.error()));
  }
}

// The exposure is checked before the frame rate is touched, so each refusal leaves the camera's
// rate as it was. After that nothing fails any more: a rejected or clamped rate only changes the
// container rate that is returned.
Result<VideoPreparation> prepare_video_capture(const CameraLease& lease) {
  const std::string required_fps = float_text_plain(kPatternFps);
  auto exposure = lease.get_exposure();
  if (!exposure) {
    return fail(AppError(codes::kCaptureExposureReadFailed)
                    .with_param("error", exposure.error())
                    .with_param("required_fps", required_fps)
                    .to_envelope());
  }
  const double exposure_ms = *exposure;
  if (!positive_finite(exposure_ms)) {
    return fail(AppError(codes::kCaptureExposureInvalid)
                    .with_param("exposure_ms", float_text_fixed3(exposure_ms))
                    .with_param("required_fps", required_fps)
                    .to_envelope());
  }
  // An exposure in milliseconds caps the rate at 1000 / exposure. Against the pattern rate of 16,
  // 50 ms allows 20 and passes, 62.5 ms allows exactly 16 and passes, and 80 ms allows 12.5 and is
  // refused.
  const double supported_fps = 1000.0 / exposure_ms;
  if (supported_fps < kPatternFps) {
    return fail(AppError(codes::kCaptureExposureTooHigh)
                    .with_param("exposure_ms", float_text_fixed3(exposure_ms))
                    .with_param("supported_fps", float_text_fixed3(supported_fps))
                    .with_param("required_fps", required_fps)
                    .with_param("max_exposure_ms", float_text_plain(kMaxPatternExposureMs))
                    .to_envelope());
  }
  const std::string& device_id = device_of(lease);
  // Must be read before the write below, or the pattern rate itself would be saved as the one to
  // restore. If the read fails, the saved value stays empty and the guard does nothing.
  auto saved = lease.get_fps();
  std::optional<double> saved_fps = saved ? std::optional<double>(*saved) : std::nullopt;
  auto set = lease.set_fps(kPatternFps);
  if (!set) {
    log_line(LogLevel::Warn,
             fmt::format("CaptureWorkflow: failed to set pattern fps. deviceId={}, patternFps={}, error='{}'.",
                         device_id, float_text_plain(kPatternFps), set.error()));
  }
  // Created even when the write was reported as failed, so the old rate is written back in that
  // case too.
  FpsRestoreGuard guard(saved_fps, lease);
  auto read_back = lease.get_fps();
  std::optional<double> read_back_fps = read_back ? std::optional<double>(*read_back) : std::nullopt;
  // A camera may take the write and clamp it to its own range: what it reads back then is the
  // rate its frames come at, and a container at 16 would play them slowed down.
  const bool usable_read_back = read_back_fps && positive_finite(*read_back_fps);
  // Applies only to a write that was accepted: with 16 requested and 10 read back, the camera
  // counts as clamped. A failed or unusable read-back is no proof of clamping.
  const bool clamped = set && usable_read_back && std::fabs(*read_back_fps - kPatternFps) > kFpsRestoreTolerance;
  double container_fps = kPatternFps;
  // The camera's own rate replaces 16 when the write failed or was clamped, provided the reading
  // is usable. If the write failed and nothing usable was read, the container stays at 16.
  if ((!set || clamped) && usable_read_back) container_fps = *read_back_fps;
  if (set && !clamped) {
    log_line(LogLevel::Info, fmt::format("CaptureWorkflow: video capture prepared. deviceId={}, patternFps={}, "
                                         "containerFps={}, cameraFpsReadback={}, "
                                         "exposureMs={}, maxSupportedFps={}.",
                                         device_id, float_text_plain(kPatternFps), float_text_plain(container_fps),
                                         optional_fps_text(read_back_fps), float_text_fixed3(exposure_ms),
                                         float_text_fixed3(supported_fps)));
  } else {
    // Reached both when the write failed and when it was accepted but clamped; cameraFps shows the
    // container rate chosen above.
    log_line(
        LogLevel::Warn,
        fmt::format(
            "CaptureWorkflow: camera rejected the structured-light pattern fps; recording the container at the camera "
            "frame rate instead. deviceId={}, patternFps={}, cameraFps={}.",
            device_id, float_text_plain(kPatternFps), float_text_fixed3(container_fps)));
  }
  // The guard moves into the result, so the old rate comes back when the caller lets go of it. It
  // therefore has to be kept until the recording has ended.
  return VideoPreparation{std::move(guard), container_fps};
}

// Only writes to the log: neither an unreadable nor an invalid exposure stops the recording that
// follows.
void log_camera_settings_before_recording(const CameraLease& lease, double configured_fps) {
  const std::string& device_id = device_of(lease);
  auto exposure = lease.get_exposure();
  if (!exposure) {
    log_line(LogLevel::Warn, fmt::format("CaptureWorkflow: failed to read camera exposure before recording. "
                                         "deviceId={}, configuredFps={}, error='{}'.",
                                         device_id, float_text_fixed3(configured_fps), exposure.error()));
  } else if (!positive_finite(*exposure)) {
    log_line(LogLevel::Warn,
             fmt::format("CaptureWorkflow: camera exposure invalid before recording. deviceId={}, configuredFps={}, "
                         "exposureMs={}.",
                         device_id, float_text_fixed3(configured_fps), float_text_fixed3(*exposure)));
  } else {
    // The reciprocal is safe to form because this branch has a positive, finite exposure: 20 ms is
    // logged as 1/50.000s.
    log_line(LogLevel::Info,
             fmt::format("CaptureWorkflow: camera settings before recording. deviceId={}, configuredFps={}, "
                         "exposureMs={}, exposureSeconds=1/{}s.",
                         device_id, float_text_fixed3(configured_fps), float_text_fixed3(*exposure),
                         float_text_fixed3(1000.0 / *exposure)));
  }
}

// Returns a shortfall only when clearly too few frames were recorded. An empty result does not
// prove a complete recording: it also stands for unreadable statistics, an unusable time or rate,
// and too many frames.
std::optional<RecordingShortfall> log_recording_diagnostics(const CameraLease& lease, double container_fps,
                                                            std::chrono::nanoseconds wall_clock,
                                                            std::string_view context) {
  // Splits the time into whole seconds and a remainder: 2.5 s becomes 2 and 500000000 ns, giving
  // 2500 ms for the log and 2.5 s for the ratio. Negative parts are clamped for the unsigned
  // milliseconds only.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(wall_clock);
  const auto nanos = (wall_clock - whole_seconds).count();
  const std::uint64_t wall_clock_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(whole_seconds.count(), 0)) * 1000 +
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)) / 1000000;
  const double wall_clock_seconds = static_cast<double>(whole_seconds.count()) + static_cast<double>(nanos) / 1e9;
  auto statistics = lease.get_recording_info();
  if (!statistics) {
    log_line(LogLevel::Warn,
             fmt::format("CaptureWorkflow: failed to read recording diagnostics. context='{}', wallClockMs={}, "
                         "targetFps={}, error='{}'.",
                         context, wall_clock_ms, float_text_fixed3(container_fps), statistics.error()));
    return std::nullopt;
  }
  const RecordingInfo& stats = *statistics;
  log_line(
      LogLevel::Info,
      fmt::format("CaptureWorkflow: recording completed. context='{}', frames={}, durationMs={}, wallClockMs={}, "
                  "effectiveFps={}, targetFps={}, droppedFrames={}, backend='{}'.",
                  context, stats.frame_count, stats.duration_ms, wall_clock_ms, float_text_fixed3(stats.current_fps),
                  float_text_fixed3(container_fps), stats.dropped_frames, stats.encoding_backend));
  // Protects the division below, since either factor at zero would make the expected count zero. A
  // negative time, which the seconds still show, stops here too.
  if (!(wall_clock_seconds > 0) || !positive_finite(container_fps)) return std::nullopt;
  // Ten seconds at 16 should give 160 frames. 150 are a ratio of 0.9375 and pass silently; 140 are
  // 0.875 and return the shortfall 140 of 160; 180 are 1.125, which is logged but not returned.
  const double expected = wall_clock_seconds * container_fps;
  const double ratio = static_cast<double>(stats.frame_count) / expected;
  if (ratio >= kMinRecordingRatio && ratio <= kMaxRecordingRatio) return std::nullopt;
  log_line(LogLevel::Warn,
           fmt::format("CaptureWorkflow: recording duration mismatch. context='{}', frames={}, wallClockMs={}, "
                       "containerFps={}, ratio={}.",
                       context, stats.frame_count, wall_clock_ms, float_text_fixed3(container_fps),
                       float_text_fixed3(ratio)));
  // Too many frames have had their warning by now; the caller hears only of too few.
  if (!(ratio < kMinRecordingRatio)) return std::nullopt;
  return RecordingShortfall{stats.frame_count, static_cast<std::uint64_t>(std::llround(expected))};
}

// Exchanges the error for a disconnect only when a successful new listing lacks the device; the
// original text is then kept as its "error" parameter. If the listing fails, or still contains the
// camera, the error comes back unchanged.
std::string name_lost_camera(const CaptureWorkflowContext& context, const std::string& device_id, std::string error) {
  auto listing = camera_commands::list_sdk_devices(context.camera_manager->bridge());
  if (!listing) {
    log_line(LogLevel::Warn, fmt::format("BatchCapture: could not list the cameras after a camera failed. "
                                         "device='{}', error='{}'.",
                                         device_id, listing.error()));
    return error;
  }
  std::vector<std::string> listed;
  for (const CameraDevice& device : listing->devices) listed.push_back(device.device_id);
  // The manager gets the complete list before this camera is looked up, so it is informed even
  // when this camera turns out to be present.
  context.camera_manager->mark_unavailable(listed);
  if (std::find(listed.begin(), listed.end(), device_id) != listed.end()) return error;
  log_line(
      LogLevel::Warn,
      fmt::format("BatchCapture: camera lost during the run; the bridge no longer lists it. device='{}'.", device_id));
  // The runtime record is told only after the camera's absence is established, so an ordinary
  // capture error does not mark the device as lost.
  mqtt_service::note_capture_device_lost(*context.runtime, device_id);
  return AppError(codes::kCameraDisconnected)
      .with_param("device_id", device_id)
      .with_param("error", error)
      .to_envelope();
}

}  // namespace zanthore::capture_workflow
