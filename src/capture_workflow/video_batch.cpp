/*
 * Records a batch's videos one camera after another and gathers the outcomes into one result. A
 * camera's turn goes from reservation through a one-frame probe and the frame rate preparation to
 * one recording per projector, and ends as a device result or as an error that stops the batch. A
 * single camera's failure travels inside its result, so the loop goes on; a cancel or a failed
 * probe task returns at once and drops the results gathered so far.
 */
#include "capture_workflow/video_batch.h"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "camera/leased_capture.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/capture_ids.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/projector_signalling.h"
#include "capture_workflow/video_recording.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore::capture_workflow {

namespace {

// ["a", "b"]: double-quoted texts, quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// How one camera's turn ended: its result, or an error that ends the whole batch. `reserved`: the
// camera was there and taken when its turn began.
struct DeviceTurn {
  // One of result and batch_error is set and the other is empty: device_failed and a finished turn
  // fill the first, batch_failed the second.
  std::optional<BatchCaptureDeviceResult> result;
  std::optional<std::string> batch_error;
  // Cleared only when the reservation itself failed; the caller then keeps the error as it is and
  // skips name_lost_camera.
  bool reserved = true;
};

DeviceTurn device_failed(const std::string& id, const std::string& name, std::string error) {
  return {failed_device_result(id, name, "video", std::move(error)), std::nullopt};
}

DeviceTurn batch_failed(std::string error) { return {std::nullopt, std::move(error)}; }

// Failures before the first recording return directly. From the projector loop on they are
// collected in recorded instead, because the projector may have been sent black by then and has to
// get its white back before the turn ends.
DeviceTurn record_device(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                         const BatchCaptureWorkflowRequest& request, const std::string& batch_id, const std::string& id,
                         const std::string& display_name) {
  auto reserved = reserve_batch_camera(context, id);
  if (!reserved) {
    log_line(LogLevel::Warn,
             fmt::format("BatchCapture: video camera open failed. device='{}', error='{}'.", id, reserved.error()));
    DeviceTurn turn = device_failed(id, display_name, std::move(reserved).error());
    turn.reserved = false;
    return turn;
  }
  // Declared before the preparation, the plan and the location hold, so it is destroyed after
  // them.
  const BatchCameraReservation reservation = std::move(*reserved);

  auto probe = runtime
                   .spawnBlocking([lease = reservation.lease] { return camera_commands::capture_frame_leased_task(lease); })
                   .join();
  // There are two layers of failure: here the blocking task itself did not complete, which ends
  // the batch; in the next check the task ran but the camera gave no frame, which costs only this
  // camera.
  if (!probe.ok()) return batch_failed(probe.failure());
  if (!probe.value()) {
    return device_failed(
        id, display_name,
        AppError(codes::kCameraFrameChannelProbeFailed).with_param("error", probe.value().error()).to_envelope());
  }
  // The recording has to be told its channel count at the start, so the count is taken from the
  // probed frame. A count of 2, for example, is turned down here, before the projector is touched.
  const std::int32_t channels = probe.value()->channels;
  if (channels != 1 && channels != 3 && channels != 4) {
    return device_failed(
        id, display_name,
        AppError(codes::kCameraUnsupportedFrameChannels).with_param("channels", channels).to_envelope());
  }

  const std::string location_id = new_location_id();
  auto prepared = prepare_video_capture(reservation.lease);
  if (!prepared) {
    log_line(LogLevel::Warn,
             fmt::format("BatchCapture: video capture gate failed. device='{}', error='{}'.", id, prepared.error()));
    return device_failed(id, display_name, std::move(prepared).error());
  }
  // Goes before the reservation: the frame rate is put back while the lease is still held.
  const VideoPreparation preparation = std::move(*prepared);

  const VideoRecordingPlan plan{.lease = reservation.lease,
                                .device_id = reservation.device_id,
                                .device_name = reservation.device_name,
                                .batch_id = batch_id,
                                .location_id = location_id,
                                .brightness = request.brightness,
                                .container_fps = preparation.container_fps,
                                .use_hardware_encoding = request.use_hardware_encoding,
                                .width = request.width,
                                .height = request.height,
                                .channels = channels,
                                .batch = true};
  // The location is registered once, with the video of every projector.
  const LocationHold hold = context.capture_pipeline->hold_location({batch_id, reservation.device_id, location_id});
  std::vector<CaptureOutputFile> videos;
  RecordingVerdict verdict;
  // Begins as success and is replaced only by the first projector that fails; with no projector
  // ids the turn succeeds without videos.
  Result<void> recorded;
  for (const std::int32_t projector : request.projector_ids) {
    auto recording = record_projector_video(
        context, runtime, plan, projector,
        batch_remote_video_name(request.user_id, request.project_id, reservation.device_id, location_id, projector),
        batch_remote_thumb_name(request.user_id, request.project_id, reservation.device_id, location_id, projector));
    // Leaves the loop instead of returning, so the white restore below still runs. If the second
    // of three projectors fails, the third is not tried.
    if (!recording) {
      recorded = fail(std::move(recording).error());
      break;
    }
    verdict.note(projector, *recording);
    videos.push_back(std::move(recording->output));
  }

  // Sent after success, failure and cancel alike, since each recording begins by turning the
  // projector black. A failed restore is only logged and does not change the outcome.
  if (auto white = send_start_gamma_white(context, request.brightness, reservation.device_id); !white) {
    log_line(LogLevel::Warn, fmt::format("BatchCapture: video gamma white restore failed. device='{}', error='{}'.", id,
                                         white.error()));
  }
  if (recorded) {
    // Sent for a short recording too, because the verdict is taken further down.
    if (auto sent = send_capture_completed(context, reservation.device_id, location_id); !sent) {
      log_line(LogLevel::Warn, fmt::format("BatchCapture: capture_completed notify failed. device='{}', error='{}'.",
                                           id, sent.error()));
    }
    // Unlike the result of device_failed, this one keeps the location and the videos even when
    // judge adds an error.
    BatchCaptureDeviceResult result;
    result.device_id = reservation.device_id;
    result.device_name = reservation.device_name;
    result.location_id = location_id;
    result.mode = "video";
    result.videos = std::move(videos);
    // A short recording leaves its units stored and queued, but the camera counts as failed.
    if (auto judged = verdict.judge(plan); !judged) result.error = std::move(judged).error();
    return {std::move(result), std::nullopt};
  }
  // Tested before the ordinary failure path; otherwise a cancel would be reported as this camera's
  // own error.
  if (is_error_code(recorded.error(), codes::kCaptureCancelled)) return batch_failed(std::move(recorded).error());
  // Units of earlier projectors stay queued and a partial recording stays on disk.
  log_line(LogLevel::Warn,
           fmt::format("BatchCapture: video device failed; retaining any partial files for diagnostics. device='{}', "
                       "candidatePaths={}, error='{}'.",
                       id,
                       quoted_list(candidate_video_names(request.projector_ids, request.user_id, request.project_id, id,
                                                         location_id)),
                       recorded.error()));
  return device_failed(id, display_name, std::move(recorded).error());
}

}  // namespace

Result<BatchCaptureWorkflowResult> run_batch_video_workflow(const CaptureWorkflowContext& context,
                                                            vrex::framework::Runtime& runtime,
                                                            const BatchCaptureWorkflowRequest& request,
                                                            const std::string& batch_id) {
  log_line(LogLevel::Info, fmt::format("BatchCapture: video workflow started. mode=video, devices={}, projectors={}.",
                                       request.device_ids.size(), request.projector_ids.size()));
  auto names = device_names_for_ids(context, request.device_ids);
  if (!names) return fail(std::move(names).error());

  std::unordered_map<std::string, BatchCaptureDeviceResult> results;
  for (const std::string& id : request.device_ids) {
    // Checked before each turn, so a cancel that comes between two cameras does not reserve the
    // next one.
    if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
    const auto name = names->find(id);
    DeviceTurn turn = record_device(context, runtime, request, batch_id, id, name != names->end() ? name->second : id);
    if (turn.batch_error) return fail(std::move(*turn.batch_error));
    // Judged once the camera's lease is given back, so a vanished camera's slot is closed too.
    if (turn.result && turn.result->error && turn.reserved) {
      turn.result->error = name_lost_camera(context, id, std::move(*turn.result->error));
    }
    // A repeated id replaces its earlier entry: for A, B, A camera A is recorded twice and the
    // second turn's result is kept.
    if (turn.result) results.insert_or_assign(id, std::move(*turn.result));
  }
  // The map has no order of its own, so the request's id list is passed along with it.
  return build_batch_result(batch_id, "video", request.device_ids, *names, std::move(results));
}

}  // namespace zanthore::capture_workflow
