/*
 * Takes one projector's video from the black frame to the queued upload, and sums up a turn's
 * short recordings as one error. The order is fixed: blank the projector, start recording, play
 * the pattern, wait for its end, stop, take a thumbnail, register the unit, queue it. Both waits
 * compare against a sequence number read before the message that causes the event. A short
 * recording is no error here; it travels in the returned video until RecordingVerdict judges the
 * turn.
 */
#include "capture_workflow/video_recording.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "camera/leased_capture.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/image_batch.h"
#include "capture_workflow/projector_signalling.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore::capture_workflow {

namespace {

// Gamma black for this camera, acknowledged, then the settle.
Result<void> blank_projector(const CaptureWorkflowContext& context, const VideoRecordingPlan& plan) {
  // Read before the message goes out. Read after it, the number could already include a quick
  // acknowledgement, and the wait would then look for another one until it timed out.
  auto baseline = read_gamma_black_ok_seq(context);
  if (!baseline) return fail(std::move(baseline).error());
  if (auto sent = send_start_gamma_black(context, plan.device_id); !sent) return sent;
  if (auto acked = wait_gamma_black_ok(context, *baseline, context.timings.acknowledgement_timeout); !acked) {
    return acked;
  }
  return sleep_cancellable(*context.capture_session, kGammaBlackSettleMs, "gamma black settle");
}

// After the recording started: the start settle, then the pattern sequence asked for. The
// pattern-end baseline comes out through `end_baseline`.
Result<void> start_pattern_sequence(const CaptureWorkflowContext& context, const VideoRecordingPlan& plan,
                                    std::int32_t projector_id, std::uint64_t& end_baseline) {
  // The recording is already running during this settle, so the pattern does not begin before the
  // camera has had time to get going.
  if (auto settled = sleep_cancellable(*context.capture_session, kRecordingStartSettleMs, "recording start settle");
      !settled) {
    return settled;
  }
  // Taken before the start message for the same reason as the gamma black baseline: a pattern end
  // that comes early must still count as new.
  auto baseline = read_pattern_end_seq(context);
  if (!baseline) return fail(std::move(baseline).error());
  end_baseline = *baseline;
  return send_start_pattern(context, plan.brightness, plan.device_id, kPatternFps, plan.location_id, projector_id);
}

}  // namespace

void RecordingVerdict::note(std::int32_t projector_id, const ProjectorVideo& video) {
  if (video.shortfall) shortfalls_.emplace_back(projector_id, *video.shortfall);
}

Result<void> RecordingVerdict::judge(const VideoRecordingPlan& plan) const {
  // Only short recordings are noted, so an empty list means that none was short, or that nothing
  // was recorded.
  if (shortfalls_.empty()) return {};
  // The three lists run in parallel, one position per short recording. If projector 1 has 40 of 48
  // frames and projector 3 has 30 of 48, they read "1, 3", "40, 30" and "48, 48".
  std::vector<std::string> projectors, frames, expected;
  for (const auto& [projector, shortfall] : shortfalls_) {
    projectors.push_back(std::to_string(projector));
    frames.push_back(std::to_string(shortfall.frames));
    expected.push_back(std::to_string(shortfall.expected_frames));
  }
  std::string error = AppError(codes::kCaptureRecordingShort)
                          .with_param("projector_ids", fmt::format("{}", fmt::join(projectors, ", ")))
                          .with_param("frames", fmt::format("{}", fmt::join(frames, ", ")))
                          .with_param("expected_frames", fmt::format("{}", fmt::join(expected, ", ")))
                          .to_envelope();
  log_line(LogLevel::Warn, fmt::format("{}: video recording short of frames; its units are kept and uploaded. "
                                       "device='{}', error='{}'.",
                                       plan.batch ? "BatchCapture" : "CaptureWorkflow", plan.device_id, error));
  return fail(std::move(error));
}

Result<ProjectorVideo> record_projector_video(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                              const VideoRecordingPlan& plan, std::int32_t projector_id,
                                              const std::string& video_name, const std::string& thumb_name) {
  const CameraLease& lease = plan.lease;
  if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
  if (auto blanked = blank_projector(context, plan); !blanked) return fail(std::move(blanked).error());
  log_camera_settings_before_recording(lease, plan.container_fps);

  // Taken before the start call, so the measured time includes whatever the start itself takes.
  // The steady clock keeps it free of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  RecordingRequest recording;
  recording.file_path = video_name;
  recording.use_hardware_encoding = plan.use_hardware_encoding;
  recording.bitrate_kbps = 0;
  recording.fps = plan.container_fps;
  recording.width = plan.width;
  recording.height = plan.height;
  recording.channels = plan.channels;
  // A failed start is followed by a stop as well. The stop's own result is dropped, so the caller
  // sees the error that came first.
  if (auto recording_started = lease.start_recording(recording); !recording_started) {
    (void)lease.stop_recording();
    return fail(std::move(recording_started).error());
  }
  if (plan.batch) mqtt_service::advance_capture_progress(*context.runtime, 0, now_epoch_ms());
  std::uint64_t end_baseline = 0;
  if (auto playing = start_pattern_sequence(context, plan, projector_id, end_baseline); !playing) {
    (void)lease.stop_recording();
    return fail(std::move(playing).error());
  }
  // The recording is stopped once, whether the sequence ended, timed out or was cancelled.
  Result<void> ended = wait_pattern_end(context, projector_id, end_baseline, context.timings.pattern_end_timeout);
  // The delay follows only a pattern that really ended; after a timeout or a cancel the recording
  // is stopped without it.
  Result<void> delayed = ended ? sleep_cancellable(*context.capture_session, kRecordingStopDelayMs,
                                                   "recording stop after pattern end delay")
                               : Result<void>{};
  // Measured before the stop, so time spent stopping is not held against the number of frames.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  Result<void> stopped = lease.stop_recording();
  // The earliest error wins. If a cancel were hidden behind a failed stop, the batch would not
  // recognise its code and would go on with the next camera's turn as after a plain device
  // failure.
  if (!ended) return fail(std::move(ended).error());
  if (!delayed) return fail(std::move(delayed).error());
  if (!stopped) return fail(std::move(stopped).error());

  if (plan.batch) mqtt_service::advance_capture_progress(*context.runtime, 1, std::nullopt);
  const std::string& context_device = plan.batch ? plan.device_id : lease.slot()->device_id;
  const auto shortfall = log_recording_diagnostics(
      lease, plan.container_fps, elapsed, fmt::format("device={}, projector={}", context_device, projector_id));

  // Taken after the recording has stopped; a failure leaves the video valid and is only logged.
  auto thumbnail = camera_commands::save_thumbnail_leased(runtime, lease, thumb_name, kVideoThumbnailQuality);
  if (!thumbnail) {
    log_line(LogLevel::Warn,
             plan.batch ? fmt::format("BatchCapture: video thumbnail skipped. device='{}', projector={}, error='{}'.",
                                      plan.device_id, projector_id, thumbnail.error())
                        : fmt::format("CaptureWorkflow: thumbnail skipped. projectorId={}, error='{}'.", projector_id,
                                      thumbnail.error()));
  }

  const auto session = session_for_request(context, plan.user_id, plan.project_id);
  if (!session) return fail(session.error());
  PipelineUnit unit =
      PipelineUnit::create(*session, plan.batch_id, plan.device_id, plan.device_name, projector_id, plan.location_id,
                           "video", 0, 0, 0, video_name, thumb_name, now_utc_iso8601());
  // The recorder has already written an encoded file, so the unit has no raw data to point to and
  // starts in the Encoded state.
  unit.raw_path.clear();
  unit.raw_size = 0;
  unit.frame_count = 0;
  unit.state = PipelineUnitState::Encoded;
  // Copied out first, because the unit is moved away by the next call and the id is still needed
  // for the queue.
  const std::string unit_id = unit.unit_id;
  if (auto added = context.capture_pipeline->add_unit(std::move(unit)); !added) return fail(std::move(added).error());
  // The unit is registered by now, so a failed queueing is a warning and the video still counts as
  // recorded.
  if (auto queued = context.capture_pipeline->enqueue_upload(unit_id); !queued) {
    log_line(LogLevel::Warn, fmt::format("{}: video unit '{}' is durable but could not be queued: {}",
                                         plan.batch ? "BatchCapture" : "CaptureWorkflow", unit_id, queued.error()));
  }
  // Decides both thumbnail paths, so they are filled or empty together.
  const bool has_thumbnail = thumbnail.ok();
  return ProjectorVideo{
      CaptureOutputFile{projector_id, video_name, video_name, has_thumbnail ? *thumbnail : std::string(),
                        has_thumbnail ? thumb_name : std::string()},
      shortfall};
}

}  // namespace zanthore::capture_workflow
