/*
 * Runs an image capture over several cameras and projectors: it reserves and warms up the cameras,
 * then blacks out, shows and photographs every pattern for one projector after another. Each
 * camera writes its luma frames to one pipeline unit per projector, and finished units go on to
 * the pipeline. The run's shared state is one ImageBatchDevices, whose failures map decides which
 * cameras are still in. A camera's own failure drops only that camera, while a failed projector
 * signal, a failed unit write or a stop request ends the whole batch. Cameras that fail appear in
 * the result beside those that succeed.
 */
#include "capture_workflow/image_batch.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "camera/leased_capture.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/capture_ids.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/projector_signalling.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore::capture_workflow {

namespace {

// The inner failure is kept whole as the "error" parameter, so the outer code names the step and
// the cause stays readable.
std::string wrapped(std::string_view code, std::string error) {
  return AppError(std::string(code)).with_param("error", error).to_envelope();
}

// One run's devices: the reserved ones in request order, and the failures that drop a device.
struct ImageBatchDevices {
  // Declared first and therefore destroyed last: the destructor's body ends the open units before
  // any lease in here goes. A camera that fails later stays in this list, and keeps its lease,
  // until the run ends.
  std::vector<BatchCameraReservation> active;
  // Also holds cameras that could not be reserved and so never entered the active list. An entry
  // is never removed: a camera that has failed stays out for all remaining projectors.
  std::unordered_map<std::string, std::string> failures;
  // Has no entry for a camera whose warm-up succeeded without yielding a usable size.
  std::unordered_map<std::string, std::pair<std::int32_t, std::int32_t>> warm_up_sizes;
  std::unordered_map<std::string, std::string> location_ids;
  // Per device: the writer of the current projector's unit.
  std::map<std::string, SpillWriter> writers;
  // Gains one entry per finished projector; the count is compared with the requested projectors
  // when the results are built.
  std::unordered_map<std::string, std::vector<CaptureOutputFile>> outputs;

  bool failed(const std::string& id) const { return failures.contains(id); }
  std::size_t still_in() const {
    return std::count_if(active.begin(), active.end(),
                         [&](const BatchCameraReservation& device) { return !failed(device.device_id); });
  }
  // After a failure that ends the batch but is no cancel: the units whose frames are all written
  // are handed on whole, whatever else failed (a finish that fails only logs), so that another
  // unit's failure never takes them.
  void finish_whole_units() {
    // Only the branch that keeps a unit advances the iterator itself; the other takes the next
    // position from erase, because the erased one is no longer valid.
    for (auto open = writers.begin(); open != writers.end();) {
      if (!open->second.whole()) {
        ++open;
        continue;
      }
      // Taken out of the map before it is finished, so the destructor cannot abort a unit that has
      // been handed on. The id is copied next because the finish consumes the writer.
      SpillWriter writer = std::move(open->second);
      open = writers.erase(open);
      const std::string unit_id = writer.unit_id();
      if (auto finished = SpillWriter::finish(std::move(writer)); !finished) {
        log_line(LogLevel::Warn,
                 fmt::format("BatchCapture: unit '{}' holds all its frames but could not be finished: {}", unit_id,
                             finished.error()));
      }
    }
  }
  // The one clean-up of every way out: the units still open go with their part files, before the
  // cameras' leases.
  ~ImageBatchDevices() {
    for (auto& [id, writer] : writers) SpillWriter::abort(std::move(writer));
  }
};

// A publication and its wait; a cancel passes unchanged, another failure is wrapped by `wrap`.
template <class Wrap>
Result<void> request_and_wait(Result<void> sent, const std::function<Result<void>()>& wait, Wrap wrap) {
  // A publication that failed is not waited for. A cancel must keep its own code, because the
  // run's end tests for it to decide whether whole units are kept; wrapping would hide it.
  Result<void> outcome = sent ? wait() : std::move(sent);
  if (outcome || is_error_code(outcome.error(), codes::kCaptureCancelled)) return outcome;
  return fail(wrap(outcome.error()));
}

// What every projector of one run shares.
struct ImageBatchPlan {
  // This and the batch id are references to the caller's arguments, so a plan must not outlive the
  // workflow call that builds it.
  const BatchCaptureWorkflowRequest& request;
  const std::string& batch_id;
  PipelineSession session;
  // Taken once, so all units of the run carry the same timestamp whichever projector they belong
  // to.
  std::string capture_timestamp;
  std::uint64_t settle_ms = 0;
  std::uint64_t interval_ms = 0;
  std::chrono::milliseconds ack_timeout{0};
};

// Reserves every requested camera, then warms each reserved one up; a camera that fails either
// drops out with its failure. Each reserved camera gets its location id.
Result<void> reserve_and_warm_up(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                 const BatchCaptureWorkflowRequest& request, ImageBatchDevices& devices) {
  // Every camera is reserved before the first is warmed up. A camera that cannot be reserved is
  // logged and noted, and the loop goes on; only a stop request or an unreadable session state
  // ends it early.
  for (const std::string& id : request.device_ids) {
    if (auto checked = check_cancelled(*context.capture_session); !checked) return checked;
    auto reserved = reserve_batch_camera(context, id);
    if (reserved) {
      devices.active.push_back(std::move(*reserved));
      continue;
    }
    log_line(LogLevel::Warn,
             fmt::format("BatchCapture: image camera open failed. device='{}', error='{}'.", id, reserved.error()));
    devices.failures.insert_or_assign(id, reserved.error());
  }
  for (const BatchCameraReservation& device : devices.active) {
    if (auto checked = check_cancelled(*context.capture_session); !checked) return checked;
    auto size = warm_up_camera(runtime, device.lease, kWarmUpFrames);
    if (!size) {
      log_line(LogLevel::Warn, fmt::format("BatchCapture: image warmup failed. device='{}', error='{}'.",
                                           device.device_id, size.error()));
      devices.failures.insert_or_assign(
          device.device_id,
          AppError(codes::kCaptureCameraWarmupFailed).with_param("error", size.error()).to_envelope());
    } else if (*size) {
      // Remembered for the units opened later; when the warm-up gave no size, the request's size
      // is used there instead.
      devices.warm_up_sizes.insert_or_assign(device.device_id, **size);
    }
  }
  // Drawn once per run, so a camera's units for all projectors share one location id and their
  // names differ by projector.
  for (const BatchCameraReservation& device : devices.active) {
    devices.location_ids.insert_or_assign(device.device_id, new_location_id());
  }
  return {};
}

// Gamma black for every camera, acknowledged, then the settle.
Result<void> blank_projectors(const CaptureWorkflowContext& context, const ImageBatchPlan& plan,
                              std::int32_t projector) {
  // Read before the request is sent: an acknowledgement that arrives before the wait begins can
  // then still be told from an older one.
  auto black_baseline = read_gamma_black_ok_seq(context);
  if (!black_baseline) return fail(std::move(black_baseline).error());
  if (auto black = request_and_wait(
          send_start_gamma_black_all(context),
          [&] { return wait_gamma_black_ok(context, *black_baseline, plan.ack_timeout); },
          [&](const std::string& error) {
            return AppError(codes::kCaptureGammaBlackFailed)
                .with_param("projector_id", projector)
                .with_param("error", error)
                .to_envelope();
          });
      !black) {
    return black;
  }
  // Sleeps in slices, so a cancel or a closing workspace ends the settle early instead of after
  // its full length.
  return sleep_cancellable(*context.capture_session, kGammaBlackSettleMs, "gamma black settle");
}

// One unit per camera still in, at its warm-up size (else the request's).
Result<void> open_writers(const CaptureWorkflowContext& context, const ImageBatchPlan& plan, ImageBatchDevices& devices,
                          std::int32_t projector) {
  // A unit that cannot be opened ends the batch, unlike a camera that fails a frame. Units already
  // opened for other cameras stay in the map, where the clean-up finds them.
  const BatchCaptureWorkflowRequest& request = plan.request;
  for (const BatchCameraReservation& device : devices.active) {
    const std::string& id = device.device_id;
    if (devices.failed(id)) continue;
    const auto size = devices.warm_up_sizes.find(id);
    // Negative request sizes are raised to 0 before the conversion to unsigned below; -1 would
    // otherwise turn into 4294967295.
    const std::int32_t width = size != devices.warm_up_sizes.end() ? size->second.first : std::max(request.width, 0);
    const std::int32_t height = size != devices.warm_up_sizes.end() ? size->second.second : std::max(request.height, 0);
    const std::string& location_id = devices.location_ids.at(id);
    PipelineUnit unit = PipelineUnit::create(
        plan.session, plan.batch_id, id, device.device_name, projector, location_id, "image",
        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), kPatternsPerProjector,
        batch_remote_video_name(request.user_id, request.project_id, id, location_id, projector),
        batch_remote_thumb_name(request.user_id, request.project_id, id, location_id, projector),
        plan.capture_timestamp);
    auto writer = SpillWriter::open(context.capture_pipeline, std::move(unit));
    if (!writer) return fail(wrapped(codes::kCaptureSpillFailed, writer.error()));
    // The map is empty when a projector starts: finishing removed the units of the cameras still
    // in, and a failed camera's unit was removed with its failure. emplace would not replace an
    // entry left over.
    devices.writers.emplace(id, std::move(*writer));
  }
  return {};
}

// One pattern: shown, acknowledged, settled, one luma frame of every camera still in appended to
// its unit; a camera whose frame fails drops out and its unit goes.
Result<void> capture_pattern(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                             const ImageBatchPlan& plan, ImageBatchDevices& devices, std::int32_t projector,
                             std::int32_t index) {
  // Read afresh for each pattern and before it is sent, so that the acknowledgement of the
  // previous pattern is not taken for this one.
  auto pattern_baseline = read_show_pattern_by_index_ok_seq(context);
  if (!pattern_baseline) return fail(std::move(pattern_baseline).error());
  if (auto shown = request_and_wait(
          send_show_pattern_by_index(context, plan.request.brightness, index, projector),
          [&] { return wait_show_pattern_by_index_ok(context, index, *pattern_baseline, plan.ack_timeout); },
          [&](const std::string& error) {
            return AppError(codes::kCaptureShowPatternFailed)
                .with_param("projector_id", projector)
                .with_param("index", index)
                .with_param("error", error)
                .to_envelope();
          });
      !shown) {
    // The pattern is shown to all cameras at once, so its failure ends the batch rather than
    // dropping one device.
    return shown;
  }
  // The frames are taken only after this wait, which lets the acknowledged pattern settle first. A
  // settle time of 0 still checks for a stop.
  if (auto settled = sleep_cancellable(*context.capture_session, plan.settle_ms, "image pattern settle"); !settled) {
    return settled;
  }
  // Cameras are read one after another while the same pattern stays up; the next pattern is
  // requested only after this loop.
  for (const BatchCameraReservation& device : devices.active) {
    const std::string& id = device.device_id;
    if (devices.failed(id)) continue;
    auto frame = camera_commands::capture_luma_frame_leased(runtime, device.lease);
    // Checked before the frame is looked at, so a capture that fails while the run is being
    // stopped ends the run and is not noted as that camera's failure.
    if (auto checked = check_cancelled(*context.capture_session); !checked) return checked;
    if (!frame) {
      log_line(LogLevel::Warn,
               fmt::format("BatchCapture: image capture failed. device='{}', projector={}, index={}, error='{}'.", id,
                           projector, index, frame.error()));
      // The position in the run is kept around the cause, and the cause becomes a disconnect when
      // the camera is no longer listed. The entry takes the camera out of every later pattern and
      // projector.
      devices.failures.insert_or_assign(id, AppError(codes::kCaptureFrameCaptureFailed)
                                                .with_param("projector_id", projector)
                                                .with_param("index", index)
                                                .with_param("error", name_lost_camera(context, id, frame.error()))
                                                .to_envelope());
      // A unit with a gap cannot become whole again, so it is given up at once instead of staying
      // open until the run ends. The camera's units from earlier projectors are not touched here.
      if (auto open = devices.writers.find(id); open != devices.writers.end()) {
        SpillWriter::abort(std::move(open->second));
        devices.writers.erase(open);
      }
      continue;
    }
    // A missing writer is turned into a failed append, so both cases share the check below. Either
    // one ends the batch, whereas a failed frame above costs only its camera.
    const auto open = devices.writers.find(id);
    Result<void> appended = open == devices.writers.end()
                                ? Result<void>(fail(AppError(codes::kCaptureSpillWriterMissing).to_envelope()))
                                : open->second.append_frame(frame->data);
    if (!appended) return fail(wrapped(codes::kCaptureSpillFailed, appended.error()));
  }
  return {};
}

// The units of the cameras still in handed to the encoder, each camera's output noted. A unit that
// cannot be finished ends the batch, but only once every other one is finished too: its failure
// takes no other unit with it.
Result<void> finish_writers(const CaptureWorkflowContext& context, ImageBatchDevices& devices, std::int32_t projector) {
  // Keeps the first failure only; later ones do not overwrite it, and the loop still visits the
  // remaining cameras.
  Result<void> outcome;
  for (const BatchCameraReservation& device : devices.active) {
    const std::string& id = device.device_id;
    if (devices.failed(id)) continue;
    const auto open = devices.writers.find(id);
    if (open == devices.writers.end()) continue;
    // Moved out and erased before finishing: whatever the outcome, the destructor no longer has
    // this unit to abort.
    SpillWriter writer = std::move(open->second);
    devices.writers.erase(open);
    const std::string unit_id = writer.unit_id();
    if (auto finished = SpillWriter::finish(std::move(writer)); !finished) {
      if (outcome) outcome = fail(wrapped(codes::kCaptureSpillFailed, finished.error()));
      continue;
    }
    // The finish consumed the writer, so the paths and remote names are taken from the pipeline's
    // own record, found by the id saved above.
    const auto unit = context.capture_pipeline->find_unit(unit_id);
    if (!unit) {
      if (outcome) {
        outcome = fail(AppError(codes::kPipelineUnitDisappeared).with_param("unit_id", unit_id).to_envelope());
      }
      continue;
    }
    devices.outputs[id].push_back(CaptureOutputFile{projector, unit->video_path, unit->remote_video_name,
                                                    unit->thumb_path, unit->remote_thumb_name});
  }
  return outcome;
}

// One projector: black, the units opened, the 24 patterns with the progress advanced after each
// and the interval between them, the units finished, the white restore.
Result<void> capture_projector(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                               const ImageBatchPlan& plan, ImageBatchDevices& devices, std::int32_t projector) {
  // Black comes before the units are opened, so a failed black or a stop during its settle leaves
  // no new units behind.
  if (auto blanked = blank_projectors(context, plan, projector); !blanked) return blanked;
  if (auto opened = open_writers(context, plan, devices, projector); !opened) return opened;
  for (std::int32_t index = 0; index < static_cast<std::int32_t>(kPatternsPerProjector); ++index) {
    if (auto checked = check_cancelled(*context.capture_session); !checked) return checked;
    // Leaves the loop without an error: the finish below then skips every failed camera, and the
    // run goes on to report the failures per device.
    if (devices.still_in() == 0) break;
    if (auto captured = capture_pattern(context, runtime, plan, devices, projector, index); !captured) return captured;
    // Counted after the capture, so a camera that dropped out on this pattern is no longer
    // included.
    mqtt_service::advance_capture_progress(*context.runtime, devices.still_in(), std::nullopt);
    // The wait lies between patterns only: 24 patterns have 23 intervals, and the last one goes
    // straight on to finishing.
    if (index + 1 < static_cast<std::int32_t>(kPatternsPerProjector)) {
      if (auto waited = sleep_cancellable(*context.capture_session, plan.interval_ms, "image capture interval");
          !waited) {
        return waited;
      }
    }
  }
  // Units are finished before the projectors are set back to white, so a failed restore cannot
  // cost any frames and is merely logged.
  if (auto finished = finish_writers(context, devices, projector); !finished) return finished;
  if (devices.still_in() > 0) {
    if (auto white = send_start_gamma_white_all(context, plan.request.brightness); !white) {
      log_line(LogLevel::Warn, fmt::format("BatchCapture: gamma white restore failed. projector={}, error='{}'.",
                                           projector, white.error()));
    }
  }
  return {};
}

// capture_completed for every camera still in, then one result per camera that took part or failed.
std::unordered_map<std::string, BatchCaptureDeviceResult> collect_results(
    const CaptureWorkflowContext& context, const BatchCaptureWorkflowRequest& request, ImageBatchDevices& devices,
    const std::unordered_map<std::string, std::string>& names) {
  // Sent only after all projectors are done, and only for cameras without a failure. A
  // notification that fails is logged and leaves the device's result as it is.
  for (const BatchCameraReservation& device : devices.active) {
    if (devices.failed(device.device_id)) continue;
    if (auto sent = send_capture_completed(context, device.device_id, devices.location_ids.at(device.device_id));
        !sent) {
      log_line(LogLevel::Warn, fmt::format("BatchCapture: capture_completed notify failed. device='{}', error='{}'.",
                                           device.device_id, sent.error()));
    }
  }

  std::unordered_map<std::string, BatchCaptureDeviceResult> results;
  for (const BatchCameraReservation& device : devices.active) {
    const std::string& id = device.device_id;
    // A failure outweighs any outputs: a camera that finished the first projector and failed on
    // the second is reported as failed, without its first video.
    if (const auto failure = devices.failures.find(id); failure != devices.failures.end()) {
      results.insert_or_assign(id, failed_device_result(id, device.device_name, "image", failure->second));
      continue;
    }
    std::vector<CaptureOutputFile> outputs = devices.outputs[id];
    // Success needs one output per requested projector: with three projectors and two outputs the
    // device fails with expected 3 and actual 2.
    if (outputs.size() != request.projector_ids.size()) {
      results.insert_or_assign(
          id, failed_device_result(id, device.device_name, "image",
                                   AppError(codes::kCaptureImageCountMismatch)
                                       .with_param("expected", static_cast<std::uint64_t>(request.projector_ids.size()))
                                       .with_param("actual", static_cast<std::uint64_t>(outputs.size()))
                                       .to_envelope()));
      continue;
    }
    BatchCaptureDeviceResult result;
    result.device_id = id;
    result.device_name = device.device_name;
    result.location_id = devices.location_ids.at(id);
    result.mode = "image";
    // Both lists carry the same files. This one must be copied first, because the next line moves
    // the vector away.
    result.videos = outputs;
    result.zips = std::move(outputs);
    results.insert_or_assign(id, std::move(result));
  }
  // Covers the cameras that were never reserved and so have no record in the active list. Their
  // names come from the lookup made before the run, or else the id stands in.
  for (const auto& [id, failure] : devices.failures) {
    if (results.contains(id)) continue;
    const auto name = names.find(id);
    results.insert_or_assign(id, failed_device_result(id, name != names.end() ? name->second : id, "image", failure));
  }
  return results;
}

}  // namespace

Result<BatchCaptureWorkflowResult> run_batch_image_workflow(const CaptureWorkflowContext& context,
                                                            vrex::framework::Runtime& runtime,
                                                            const BatchCaptureWorkflowRequest& request,
                                                            const std::string& batch_id) {
  log_line(LogLevel::Info,
           fmt::format("BatchCapture: image workflow started. mode=image, devices={}, projectors={}, batchId={}.",
                       request.device_ids.size(), request.projector_ids.size(), batch_id));
  // Resolved before any camera is touched, so a request without a session fails with nothing
  // reserved.
  const auto session = session_for_request(context, request.user_id, request.project_id);
  if (!session) return fail(session.error());
  // The values follow the field order of ImageBatchPlan. Each wait uses its default only when the
  // request gives none, so an explicit 0 stays 0, and the larger ones are capped at
  // kMaxImageWaitMs.
  const ImageBatchPlan plan{
      request,
      batch_id,
      *session,
      now_utc_iso8601(),
      std::min(request.image_pattern_settle_ms.value_or(kDefaultImagePatternSettleMs), kMaxImageWaitMs),
      std::min(request.image_interval_ms.value_or(kDefaultImageIntervalMs), kMaxImageWaitMs),
      context.timings.acknowledgement_timeout};
  // Looked up for all requested devices up front, so that even a camera that cannot be reserved
  // has a name in the results.
  auto names = device_names_for_ids(context, request.device_ids);
  if (!names) return fail(std::move(names).error());

  // Every way out of here ends the units still open, then gives the cameras back.
  ImageBatchDevices devices;
  if (auto ready = reserve_and_warm_up(context, runtime, request, devices); !ready) {
    return fail(std::move(ready).error());
  }
  for (const std::int32_t projector : request.projector_ids) {
    // No unit is open between projectors, so a stop noticed here has nothing left to hand on.
    if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
    // With no camera left, the remaining projectors are skipped, and the call still returns a
    // result that lists each device's failure instead of an error.
    if (devices.still_in() == 0) break;
    // If the last pattern's frame is stored for camera A and then fails to store for camera B, the
    // batch ends, but A's unit is whole and is handed on while B's is aborted. A closing workspace
    // has a code of its own, so it counts as such an end and not as a cancel.
    if (auto captured = capture_projector(context, runtime, plan, devices, projector); !captured) {
      // A cancel keeps nothing of the batch; any other end keeps every unit whose frames are whole.
      if (!is_error_code(captured.error(), codes::kCaptureCancelled)) devices.finish_whole_units();
      return fail(std::move(captured).error());
    }
  }
  // The results are collected while the devices still exist; the leases are released only when
  // this function returns.
  return build_batch_result(batch_id, "image", request.device_ids, *names,
                            collect_results(context, request, devices, *names));
}

}  // namespace zanthore::capture_workflow
