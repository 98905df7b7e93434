/*
 * Runs a one-camera capture from the page's command to the units it leaves in the capture
 * pipeline. The command parses the request and moves the run to a blocking thread, which takes the
 * capture session, stops a preview of the camera, marks the batch as running and then leases and
 * opens the camera. The request's mode picks the body, which checks the request against the
 * workspace and the disk and then handles the projectors one after the other. Errors travel back
 * as Result values and the first one ends the run; a cancellation also discards the batch's units
 * and sends gamma white.
 */
#include "capture_workflow/single_capture.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "camera/leased_capture.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/capture_ids.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/projector_signalling.h"
#include "capture_workflow/video_recording.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore {
namespace capture_workflow {

namespace {

// The registered name when the device has a non-blank one, else the id; a poisoned registry
// falls back to the id too.
std::string display_name(const CaptureWorkflowContext& context, const std::string& device_id) {
  // The guard stays locked until the return, and the name is returned by value, so the caller
  // holds no reference into a map that the page may replace at any moment.
  auto registry = context.sampling_devices->lock();
  if (!registry) return device_id;
  const auto found = (*registry)->find(device_id);
  if (found == (*registry)->end() || is_blank(found->second.device_name)) return device_id;
  return found->second.device_name;
}

// One projector of image mode: a unit of 24 patterns, one luma frame each, then the white restore
// and the unit handed to the encoder.
Result<CaptureOutputFile> capture_projector_images(
    const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime, const CameraLease& lease,
    const CaptureWorkflowRequest& request, const PipelineSession& session, const std::string& batch_id,
    const std::string& device_name, const std::string& location_id, const std::string& capture_timestamp,
    std::pair<std::uint32_t, std::uint32_t> size, std::uint64_t settle_ms, std::int32_t projector) {
  // Checked before the unit is built and its writer opened, so a cancel that arrives between two
  // projectors opens no further file.
  if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
  // Location id and timestamp come from the caller and are the same for every projector of the
  // run, so its units differ by projector and by the names derived from it. The frame count is
  // declared here, before the first frame exists, and the loop below has to append exactly that
  // many.
  PipelineUnit unit = PipelineUnit::create(session, batch_id, request.sampling_device_id, device_name, projector,
                                           location_id, "image", size.first, size.second, kPatternsPerProjector,
                                           remote_video_name(request, projector, location_id),
                                           remote_thumb_name(request, projector, location_id), capture_timestamp);
  // An unfinished writer takes its unit and part file with it on every early return.
  auto writer = SpillWriter::open(context.capture_pipeline, std::move(unit));
  if (!writer) return fail(std::move(writer).error());
  const auto timeout = context.timings.acknowledgement_timeout;
  // The frames carry no index of their own here: a pattern's place in the unit is the order of
  // appending. That is why a failed frame ends the projector instead of being skipped, which would
  // shift all the later patterns by one.
  for (std::int32_t index = 0; index < static_cast<std::int32_t>(kPatternsPerProjector); ++index) {
    if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
    // The acknowledgement counter is read before the pattern is sent. Read afterwards, it could
    // already include a quick answer: with the counter at 7 and the answer making it 8, a baseline
    // of 7 lets the wait see something new, while a baseline of 8 would leave it waiting until the
    // timeout.
    auto baseline = read_show_pattern_by_index_ok_seq(context);
    if (!baseline) return fail(std::move(baseline).error());
    if (auto sent = send_show_pattern_by_index(context, request.brightness, index, projector); !sent) {
      return fail(std::move(sent).error());
    }
    if (auto shown = wait_show_pattern_by_index_ok(context, index, *baseline, timeout); !shown) {
      return fail(std::move(shown).error());
    }
    // The frame is taken after the acknowledgement and the settle time, not on the acknowledgement
    // alone. The sleep watches the session, so a cancel ends it early as an error and the open
    // unit goes with the writer.
    if (auto settled = sleep_cancellable(*context.capture_session, settle_ms, "image pattern settle"); !settled) {
      return fail(std::move(settled).error());
    }
    auto frame = camera_commands::capture_luma_frame_leased(runtime, lease);
    if (!frame) return fail(std::move(frame).error());
    if (auto appended = writer->append_frame(frame->data); !appended) return fail(std::move(appended).error());
  }
  // Sent while the writer is still unfinished: if the message cannot be sent, the projector fails
  // and its unit is dropped, even though all its frames have been taken.
  if (auto white = send_start_gamma_white(context, request.brightness, request.sampling_device_id); !white) {
    return fail(std::move(white).error());
  }
  // The last point at which a cancel drops this unit simply by leaving the function. Once finish
  // has taken it over, removing it is the work of cancel_batch in run_capture_workflow.
  if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
  // Copied out first, because finish takes the writer by move and the id is needed afterwards for
  // the lookup.
  const std::string unit_id = writer->unit_id();
  if (auto finished = SpillWriter::finish(std::move(*writer)); !finished) return fail(std::move(finished).error());
  // The result is built from the unit as the pipeline now stores it, looked up again by id. If it
  // is no longer there, the projector fails rather than reporting paths to the page.
  const auto stored = context.capture_pipeline->find_unit(unit_id);
  if (!stored) return fail(AppError(codes::kPipelineUnitDisappeared).with_param("unit_id", unit_id).to_envelope());
  return CaptureOutputFile{projector, stored->video_path, stored->remote_video_name, stored->thumb_path,
                           stored->remote_thumb_name};
}

// Sets up once what the projectors share (device name, location id, timestamp, frame size, settle
// time) and then captures them in the order of the request. A failing projector ends the loop and
// the collected result is dropped, but units finished for earlier projectors stay in the pipeline
// unless the caller sees a cancellation.
Result<CaptureWorkflowResult> run_image_mode(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                             const CameraLease& lease, const CaptureWorkflowRequest& request,
                                             const std::string& batch_id) {
  if (auto allowed = check_single_capture_allowed(context, request); !allowed) return fail(std::move(allowed).error());
  const auto session = session_for_request(context, request.user_id, request.project_id);
  if (!session) return fail(session.error());
  const std::string device_name = display_name(context, request.sampling_device_id);
  const std::string location_id = new_location_id();
  const std::string capture_timestamp = now_utc_iso8601();
  log_line(LogLevel::Info,
           fmt::format("CaptureWorkflow: image workflow started. locationId='{}', projectors={}, batchId={}.",
                       location_id, request.projector_ids.size(), batch_id));
  // Has to come before the first unit, which needs the frame size. A warm-up that succeeds without
  // a usable size is no failure: the request's size is used, with negative numbers raised to 0
  // first, since -5 converted directly to the unsigned type would become 4294967291.
  auto warmed = warm_up_camera(runtime, lease, kWarmUpFrames);
  if (!warmed) return fail(std::move(warmed).error());
  // The camera's own frame size wins over the request's.
  const std::pair<std::uint32_t, std::uint32_t> size =
      *warmed ? std::pair<std::uint32_t, std::uint32_t>((*warmed)->first, (*warmed)->second)
              : std::pair<std::uint32_t, std::uint32_t>(std::max(request.width, 0), std::max(request.height, 0));
  // Resolved once for the run, so every pattern of every projector waits the same time.
  const std::uint64_t settle_ms = effective_image_pattern_settle_ms(request.image_pattern_settle_ms);

  CaptureWorkflowResult result{batch_id, location_id, "image", {}, {}, {}};
  for (const std::int32_t projector : request.projector_ids) {
    auto output = capture_projector_images(context, runtime, lease, request, *session, batch_id, device_name,
                                           location_id, capture_timestamp, size, settle_ms, projector);
    if (!output) return fail(std::move(output).error());
    result.videos.push_back(std::move(*output));
  }
  log_line(LogLevel::Info, fmt::format("CaptureWorkflow: image workflow completed. locationId='{}', videos={}.",
                                       location_id, result.videos.size()));
  // An image unit is reported in both lists. The copy is made after the loop, when the videos are
  // complete.
  result.zips = result.videos;
  return result;
}

// Prepares the camera once and records the projectors one after the other with the same plan, so
// all recordings share the location id and the container rate. A recording that cannot be made
// ends the loop at once; a short one is noted and judged after the last projector, so the
// remaining projectors are still recorded.
Result<CaptureWorkflowResult> run_video_mode(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                             const CameraLease& lease, const CaptureWorkflowRequest& request,
                                             const std::string& batch_id) {
  if (auto allowed = check_single_capture_allowed(context, request); !allowed) return fail(std::move(allowed).error());
  // Dropped on every way out of here, which puts the camera's frame rate back.
  auto preparation = prepare_video_capture(lease);
  if (!preparation) return fail(std::move(preparation).error());
  const std::string location_id = new_location_id();
  log_line(LogLevel::Info, fmt::format("CaptureWorkflow: video workflow started. locationId='{}', projectors={}.",
                                       location_id, request.projector_ids.size()));
  // The container rate comes from the preparation, not from the request: 16, or the rate the
  // camera reports when it does not run at 16.
  const VideoRecordingPlan plan{.lease = lease,
                                .device_id = request.sampling_device_id,
                                .device_name = request.sampling_device_id,
                                .batch_id = batch_id,
                                .location_id = location_id,
                                .brightness = request.brightness,
                                .container_fps = preparation->container_fps,
                                .use_hardware_encoding = request.use_hardware_encoding,
                                .width = request.width,
                                .height = request.height,
                                .channels = request.channels,
                                .user_id = request.user_id,
                                .project_id = request.project_id,
                                .batch = false};
  CaptureWorkflowResult result{batch_id, location_id, "video", {}, {}, {}};
  RecordingVerdict verdict;
  for (const std::int32_t projector : request.projector_ids) {
    auto output =
        record_projector_video(context, runtime, plan, projector, remote_video_name(request, projector, location_id),
                               remote_thumb_name(request, projector, location_id));
    if (!output) return fail(std::move(output).error());
    // The verdict reads the recording before its output is moved into the result; in the opposite
    // order it would look at a moved-from value.
    verdict.note(projector, *output);
    result.videos.push_back(std::move(output->output));
  }
  log_line(LogLevel::Info, fmt::format("CaptureWorkflow: video workflow completed. locationId='{}', videos={}.",
                                       location_id, result.videos.size()));
  // A short recording fails the run as it fails the camera in a batch; its units stay queued.
  if (auto judged = verdict.judge(plan); !judged) return fail(std::move(judged).error());
  return result;
}

// Prologue step four on: the lease for manual capture (kept in `held` for the caller's clean-up),
// the camera opened, the mode's body.
Result<CaptureWorkflowResult> run_leased(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                         const CaptureWorkflowRequest& request, const std::string& batch_id,
                                         std::optional<CameraLease>& held) {
  // The preview hand-off has already run by now; a preview still holding this camera's lease would
  // make the request for it fail.
  auto lease = context.camera_manager->acquire_lease(request.sampling_device_id, CameraLeaseOwner::manual_capture);
  if (!lease) return fail(std::move(lease).error());
  // Handed to the caller before the connection is tried, so the camera stays leased through the
  // caller's clean-up whichever step below fails.
  held = *lease;
  if (auto connected = lease->ensure_connected(); !connected) return fail(std::move(connected).error());
  auto mode = normalize_mode(request.mode);
  if (!mode) return fail(std::move(mode).error());
  // Unknown modes were refused by normalize_mode just above, so whatever is not "image" here is
  // taken as video.
  return *mode == "image" ? run_image_mode(context, runtime, *lease, request, batch_id)
                          : run_video_mode(context, runtime, *lease, request, batch_id);
}

}  // namespace

Result<void> check_single_capture_allowed(const CaptureWorkflowContext& context,
                                          const CaptureWorkflowRequest& request) {
  if (request.projector_ids.empty()) return fail(AppError(codes::kCaptureProjectorQueueEmpty).to_envelope());
  if (is_blank(request.sampling_device_id)) return fail(AppError(codes::kCaptureSamplingDeviceIdMissing).to_envelope());
  // Two units of one projector would share one unit id and one set of files.
  if (std::set<std::int32_t>(request.projector_ids.begin(), request.projector_ids.end()).size() !=
      request.projector_ids.size()) {
    // The set drops repeats, so its size falls short of the list's: {1, 1} gives 1 against 2 and
    // is refused, {1, 2} gives 2 against 2 and passes.
    return fail(AppError(codes::kCaptureProjectorIdsDuplicated).to_envelope());
  }
  // The ids become folders below the program's folder; ".." would leave it.
  if (auto checked = check_path_segments("userId", request.user_id); !checked) return checked;
  if (auto checked = check_path_segments("projectId", request.project_id); !checked) return checked;
  // The ids must match the workspace the program currently holds; otherwise a page left behind by
  // a workspace change would file its units under another project.
  if (auto checked = check_request_workspace(context, request.user_id, request.project_id); !checked) return checked;

  // Works on a copy, so the runtime lock is not held during the pipeline and disk checks below,
  // and the error text can be moved out of it.
  auto copied = mqtt_service::runtime_copy(*context.runtime);
  if (!copied) return fail(std::move(copied).error());
  WorkspaceMqttRuntime& runtime = *copied;
  // Picks the most telling reason. A stored error goes out word for word, then a PC that is not
  // ready, then an empty projector list in the runtime record, which gets the same code as an
  // empty list in the request; anything else is state_not_allowed.
  if (!runtime.can_start_active_capture) {
    if (!is_blank(runtime.last_error)) return fail(std::move(runtime.last_error));
    if (!runtime.pc_ready) return fail(AppError(codes::kCapturePcNotReady).to_envelope());
    return fail(
        AppError(runtime.projector_ids.empty() ? codes::kCaptureProjectorQueueEmpty : codes::kCaptureStateNotAllowed)
            .to_envelope());
  }
  if (!context.capture_pipeline->session_snapshot())
    return fail(AppError(codes::kPipelineSessionNotReady).to_envelope());
  auto mode = normalize_mode(request.mode);
  if (!mode) return fail(std::move(mode).error());
  // Comes after the mode check because the estimate depends on the mode. One projector in image
  // mode at 1920 × 1080 needs 1920 × 1080 × 24 frames plus 10 percent, 54743040 raw bytes, and
  // 25165824 for the video; video mode needs no raw bytes.
  const BatchDiskEstimate estimate =
      batch_disk_estimate(*mode, request.projector_ids.size(), request.width, request.height);
  if (auto disk = context.capture_pipeline->check_disk_space(estimate.raw_bytes, estimate.video_bytes); !disk) {
    return fail(std::move(disk).error());
  }
  return {};
}

Result<void> manual_capture_handoff(const CaptureWorkflowContext& context, const std::string& device_id) {
  return preview_handoff(context, {device_id}, "manual_capture_handoff");
}

Result<CaptureWorkflowResult> run_capture_workflow(const CaptureWorkflowContext& context,
                                                   vrex::framework::Runtime& runtime,
                                                   const CaptureWorkflowRequest& request) {
  // Taken first and held in this frame to the end. Locals are destroyed in reverse order, so the
  // lease goes first, then the running mark, and the session last, when nothing of this run is in
  // use any more.
  auto session = context.capture_session->begin(CaptureSessionOwner::Manual);
  if (!session) return fail(std::move(session).error());
  if (auto handed = manual_capture_handoff(context, request.sampling_device_id); !handed) {
    return fail(std::move(handed).error());
  }
  const std::string device_id = request.sampling_device_id;
  const double brightness = request.brightness;
  const std::string batch_id = new_batch_id();
  // Until the run has ended, clearing the cache leaves what it writes and none of its locations is
  // registered (each is registered once, with every projector's unit).
  const RunningBatch writing = context.capture_pipeline->mark_batch_running(batch_id);

  // Released after the clean-up below, before the session.
  std::optional<CameraLease> lease;
  Result<CaptureWorkflowResult> outcome = run_leased(context, runtime, request, batch_id, lease);
  // Other errors leave the finished units alone. With projectors {1, 2}, a lost frame at projector
  // 2 keeps projector 1's unit, while a cancel at the same point removes it too. Failures of the
  // clean-up itself do not replace the outcome, so the page still learns that the run was
  // cancelled.
  if (!outcome && is_error_code(outcome.error(), codes::kCaptureCancelled)) {
    if (auto cancelled = context.capture_pipeline->cancel_batch(batch_id); !cancelled) {
      log_line(LogLevel::Warn,
               fmt::format("CaptureWorkflow: failed to discard cancelled batch '{}': {}", batch_id, cancelled.error()));
    }
    (void)send_start_gamma_white(context, brightness, device_id);
  }
  return outcome;
}

}  // namespace capture_workflow

void add_single_capture_commands(CommandTable& table, CaptureWorkflowContexts contexts) {
  table.add("run_capture_workflow", CommandForm::Async, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<CaptureWorkflowRequest>("request");
    if (!args) return fail(std::move(args).error());
    const auto& [request] = *args;
    // The workflow sleeps and polls for its whole run: on the blocking pool, so that it holds
    // no task worker.
    auto result = call.run_blocking([app = call.app(), context = contexts(), request = request]() mutable {
      // The context is fetched anew for each call, and the closure owns its copies of context and
      // request, so the run on the other thread does not refer to the parsed arguments.
      return capture_workflow::run_capture_workflow(context, app.runtime(), request);
    });
    if (!result) return fail(std::move(result).error());
    return to_json(result.value());
  });
}

}  // namespace zanthore
