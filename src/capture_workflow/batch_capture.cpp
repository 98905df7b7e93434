/*
 * Takes a batch request from the command table through its checks, its setup and the image or
 * video body to one result per device. The command handler moves the work to the blocking pool,
 * where run_batch_capture_workflow validates first, then takes the capture session, stops
 * previews, marks the batch as running and opens the progress record before it picks a body. That
 * order matters: a refused request returns before the session is taken or a preview stopped, and
 * progress is ended only after it was begun. The mode arrives as raw text, so the functions that
 * depend on it normalise it again rather than rely on an earlier caller.
 */
#include "capture_workflow/batch_capture.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture_workflow/capture_ids.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/image_batch.h"
#include "capture_workflow/projector_signalling.h"
#include "capture_workflow/video_batch.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore {
namespace capture_workflow {

namespace {

// Applied as a multiplication by 110 and a division by 100, which adds a tenth to the raw frame
// bytes.
constexpr std::uint64_t kImageRawMarginPercent = 110;
constexpr std::uint64_t kImageVideoEstimateBytes = 25165824;  // 24 MiB per unit
constexpr std::uint64_t kVideoVideoEstimateBytes = 5242880;   // 5 MiB per unit

// For a nonzero `a`, the product overflows exactly when b exceeds max / a, so the test itself
// cannot overflow. The zero check comes first because it guards that division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Image mode counts pattern frames, video mode counts recordings: 2 devices and 3 projectors give
// 6 units in video mode and 6 × 24 = 144 in image mode. The disk check counts 6 in both modes, so
// the two numbers must not be exchanged.
std::uint64_t planned_units(const BatchCaptureWorkflowRequest& request, std::string_view mode) {
  const std::uint64_t per_projector = mode == "image" ? kPatternsPerProjector : 1;
  return saturating_mul(saturating_mul(request.device_ids.size(), request.projector_ids.size()), per_projector);
}

}  // namespace

// Trimming and lower-casing come before the comparison, so " Image " is accepted as "image". On
// refusal the error carries the normalised text, not what the page sent.
Result<std::string> normalize_mode(std::string_view mode) {
  std::string normalized = ascii_lowercase(trim_unicode(mode));
  if (normalized != "image" && normalized != "video") {
    return fail(AppError(codes::kCaptureUnsupportedMode).with_param("mode", normalized).to_envelope());
  }
  return normalized;
}

BatchDiskEstimate batch_disk_estimate(std::string_view normalized_mode, std::uint64_t units, std::int32_t width,
                                      std::int32_t height) {
  // Anything but "image" is estimated as video, so the mode has to be normalised beforehand. Video
  // needs no raw bytes: 6 units give 0 and 31457280.
  if (normalized_mode != "image") return {0, saturating_mul(units, kVideoVideoEstimateBytes)};
  // A negative side would turn into a huge number in the unsigned cast; clamped to 0 it makes the
  // raw estimate 0 instead.
  const std::uint64_t frame = saturating_mul(static_cast<std::uint64_t>(std::max(width, 0)),
                                             static_cast<std::uint64_t>(std::max(height, 0)));
  // One byte is counted per pixel. For one unit of 1920 × 1080 that is 2073600 × 24 = 49766400
  // bytes, and 54743040 with the margin. Dividing last keeps the rounding loss below one byte; a
  // product that saturated comes out as a hundredth of the maximum, about 1.8e17.
  const std::uint64_t raw =
      saturating_mul(saturating_mul(saturating_mul(frame, kPatternsPerProjector), units), kImageRawMarginPercent) / 100;
  return {raw, saturating_mul(units, kImageVideoEstimateBytes)};
}

// Splits at both slash kinds and compares whole segments, so "a/../b" and "a\.." are refused while
// "a..b" passes.
Result<void> check_path_segments(std::string_view field, std::string_view text) {
  std::size_t start = 0;
  // The bound includes text.size() so that empty text and the empty piece after a trailing
  // separator still get a pass; `start` then becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    // Without a further separator the search returns npos, and the minimum turns that into the end
    // of the text. This is how a final ".." is caught: in "a/.." the last piece runs from 2 to 4.
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    if (text.substr(start, end - start) == "..") {
      return fail(AppError(codes::kCaptureInvalidPathSegment).with_param("field", field).to_envelope());
    }
    start = end + 1;
  }
  return {};
}

namespace {

std::string workspace_mismatch(std::string_view held_project) {
  return AppError(codes::kCaptureWorkspaceMismatch).with_param("project_id", held_project).to_envelope();
}

// Only the request's side is trimmed; the held ids are compared exactly as they are stored.
bool same_workspace(std::string_view user_id, std::string_view project_id, std::string_view held_user,
                    std::string_view held_project) {
  return trim_unicode(user_id) == held_user && trim_unicode(project_id) == held_project;
}

}  // namespace

// A workspace that is not set restricts nothing, so this succeeds when neither the broker session
// nor the pipeline session exists. A caller that needs a pipeline session has to ask for it
// separately, as validate_batch_request does.
Result<void> check_request_workspace(const CaptureWorkflowContext& context, std::string_view user_id,
                                     std::string_view project_id) {
  auto entered = mqtt_service::entered_workspace(*context.mqtt_session);
  if (!entered) return fail(std::move(entered).error());
  if (*entered && !same_workspace(user_id, project_id, (*entered)->user_id, (*entered)->project_id)) {
    return fail(workspace_mismatch((*entered)->project_id));
  }
  const auto session = context.capture_pipeline->session_snapshot();
  if (session && !same_workspace(user_id, project_id, session->user_id, session->project_id)) {
    return fail(workspace_mismatch(session->project_id));
  }
  return {};
}

// The comparison and the returned value come from the same snapshot, so a session replaced in
// between cannot slip in unchecked.
Result<PipelineSession> session_for_request(const CaptureWorkflowContext& context, std::string_view user_id,
                                            std::string_view project_id) {
  auto session = context.capture_pipeline->session_snapshot();
  if (!session) return fail(AppError(codes::kPipelineSessionNotReady).to_envelope());
  if (!same_workspace(user_id, project_id, session->user_id, session->project_id)) {
    return fail(workspace_mismatch(session->project_id));
  }
  return std::move(*session);
}

// Checks run from the request's own fields to the program's state and end with the disk, and the
// first failure is the one reported. Nothing is reserved here: the answers hold for the moment of
// the call, and the capture session is taken afterwards by the caller.
Result<void> validate_batch_request(const CaptureWorkflowContext& context, const BatchCaptureWorkflowRequest& request) {
  if (request.device_ids.empty()) return fail(AppError(codes::kCaptureDeviceIdsEmpty).to_envelope());
  if (request.projector_ids.empty()) return fail(AppError(codes::kCaptureProjectorIdsEmpty).to_envelope());
  // A set drops repeats, so a smaller size means a duplicate. Ids are compared as given: "cam1"
  // and "cam1 " count as two.
  if (std::set<std::string>(request.device_ids.begin(), request.device_ids.end()).size() != request.device_ids.size()) {
    return fail(AppError(codes::kCaptureDeviceIdsDuplicated).to_envelope());
  }
  // Two units of one device and projector would share one unit id and one set of files.
  if (std::set<std::int32_t>(request.projector_ids.begin(), request.projector_ids.end()).size() !=
      request.projector_ids.size()) {
    return fail(AppError(codes::kCaptureProjectorIdsDuplicated).to_envelope());
  }
  // The ids become folders below the program's folder; ".." would leave it.
  if (auto checked = check_path_segments("userId", request.user_id); !checked) return checked;
  if (auto checked = check_path_segments("projectId", request.project_id); !checked) return checked;
  if (auto checked = check_request_workspace(context, request.user_id, request.project_id); !checked) return checked;

  auto runtime = mqtt_service::runtime_copy(*context.runtime);
  if (!runtime) return fail(std::move(runtime).error());
  if (!runtime->can_start_active_capture) {
    // The runtime record's own last error explains the refusal better than the general state code,
    // which is used when that text is empty.
    if (!runtime->last_error.empty()) return fail(std::move(runtime->last_error));
    return fail(AppError(codes::kCaptureStateNotAllowed).to_envelope());
  }
  // The workspace check above lets a missing session pass, so its absence has to be refused here.
  if (!context.capture_pipeline->session_snapshot())
    return fail(AppError(codes::kPipelineSessionNotReady).to_envelope());
  auto mode = normalize_mode(request.mode);
  if (!mode) return fail(std::move(mode).error());
  // Devices times projectors, without the 24 patterns: batch_disk_estimate multiplies those in
  // itself for image mode.
  const std::uint64_t units = saturating_mul(request.device_ids.size(), request.projector_ids.size());
  const BatchDiskEstimate estimate = batch_disk_estimate(*mode, units, request.width, request.height);
  auto disk = context.capture_pipeline->check_disk_space(estimate.raw_bytes, estimate.video_bytes);
  if (!disk) return fail(std::move(disk).error());
  return {};
}

Result<void> preview_handoff(const CaptureWorkflowContext& context, const std::vector<std::string>& device_ids,
                             std::string_view reason) {
  // The callback is optional; without one there is no preview to stop and the hand-off succeeds.
  if (!context.stop_preview_of) return {};
  return context.stop_preview_of(device_ids, reason);
}

Result<void> batch_capture_handoff(const CaptureWorkflowContext& context, const std::vector<std::string>& device_ids) {
  return preview_handoff(context, device_ids, "batch_capture_handoff");
}

Result<void> begin_capture_progress(const CaptureWorkflowContext& context, const BatchCaptureWorkflowRequest& request) {
  auto mode = normalize_mode(request.mode);
  if (!mode) return fail(std::move(mode).error());
  return mqtt_service::begin_capture_progress(*context.runtime, *mode, planned_units(request, *mode));
}

// A set `error` is what build_batch_result counts as a failure; the fields not assigned here keep
// their defaults.
BatchCaptureDeviceResult failed_device_result(std::string device_id, std::string device_name, std::string mode,
                                              std::string error) {
  BatchCaptureDeviceResult result;
  result.device_id = std::move(device_id);
  result.device_name = std::move(device_name);
  result.mode = std::move(mode);
  result.error = std::move(error);
  return result;
}

// Walks the requested ids, not the results, which fixes the order and drops results for devices
// nobody asked for. With A succeeded, B failed and C missing, C gets the placeholder error, two of
// three count as failed and the outcome is "partial".
BatchCaptureWorkflowResult build_batch_result(std::string batch_id, std::string mode,
                                              const std::vector<std::string>& device_ids,
                                              const std::unordered_map<std::string, std::string>& names,
                                              std::unordered_map<std::string, BatchCaptureDeviceResult> results) {
  BatchCaptureWorkflowResult batch{std::move(batch_id), mode, {}, {}};
  for (const std::string& id : device_ids) {
    const auto found = results.find(id);
    if (found != results.end()) {
      batch.devices.push_back(std::move(found->second));
      // The entry has just been moved from. Erasing it means a repeated id would get the
      // missing-result error rather than an emptied record.
      results.erase(found);
      continue;
    }
    const auto name = names.find(id);
    batch.devices.push_back(
        failed_device_result(id, name != names.end() ? name->second : id, mode, std::string(kMissingDeviceResult)));
  }
  std::vector<std::string> failed;
  for (const BatchCaptureDeviceResult& device : batch.devices) {
    if (device.error) failed.push_back(fmt::format("{} ({})", device.device_id, *device.error));
  }
  // The empty test comes first, so a batch without devices would read as completed, not failed;
  // validation refuses such a request earlier.
  batch.outcome = failed.empty()                          ? std::string(kOutcomeCompleted)
                  : failed.size() == batch.devices.size() ? std::string(kOutcomeFailed)
                                                          : std::string(kOutcomePartial);
  log_line(failed.empty() ? LogLevel::Info : LogLevel::Warn,
           fmt::format("BatchCapture: run ended. batchId={}, outcome={}, succeeded={}, failed={}{}{}.", batch.batch_id,
                       batch.outcome, batch.devices.size() - failed.size(), failed.size(), failed.empty() ? "" : ": ",
                       fmt::join(failed, ", ")));
  return batch;
}

Result<BatchCaptureWorkflowResult> run_batch_capture_workflow(const CaptureWorkflowContext& context,
                                                              vrex::framework::Runtime& runtime,
                                                              const BatchCaptureWorkflowRequest& request) {
  if (auto valid = validate_batch_request(context, request); !valid) return fail(std::move(valid).error());
  auto session = context.capture_session->begin(CaptureSessionOwner::Manual);
  if (!session) return fail(std::move(session).error());
  // A cancel already requested by now ends the run before any preview is stopped or progress
  // begun.
  if (auto checked = check_cancelled(*context.capture_session); !checked) return fail(std::move(checked).error());
  if (auto handed = batch_capture_handoff(context, request.device_ids); !handed) return fail(std::move(handed).error());
  const std::vector<std::string> device_ids = request.device_ids;
  const double brightness = request.brightness;
  const std::string batch_id = new_batch_id();
  // Until the run has ended, clearing the cache leaves what it writes and none of its locations is
  // registered (each is registered once, with every projector's unit).
  const RunningBatch writing = context.capture_pipeline->mark_batch_running(batch_id);
  // Failing here returns directly, without end_capture_progress: no progress was begun that would
  // need ending.
  if (auto begun = begin_capture_progress(context, request); !begun) return fail(std::move(begun).error());

  // From here on failures are stored in `outcome` instead of returned, so that the code after the
  // body still ends the progress.
  auto mode = normalize_mode(request.mode);
  Result<BatchCaptureWorkflowResult> outcome = !mode ? Result<BatchCaptureWorkflowResult>(fail(std::move(mode).error()))
                                               : *mode == "image"
                                                   ? run_batch_image_workflow(context, runtime, request, batch_id)
                                                   : run_batch_video_workflow(context, runtime, request, batch_id);

  // Only a cancel discards the batch and sends the cameras' gamma white; other errors skip this
  // block. A failed discard is logged, and the caller still receives the cancel error.
  if (!outcome && is_error_code(outcome.error(), codes::kCaptureCancelled)) {
    if (auto cancelled = context.capture_pipeline->cancel_batch(batch_id); !cancelled) {
      log_line(LogLevel::Warn,
               fmt::format("BatchCapture: failed to discard cancelled batch '{}': {}", batch_id, cancelled.error()));
    }
    // Results are ignored so that one failing device does not keep the remaining ones from getting
    // the command.
    for (const std::string& id : device_ids) (void)send_start_gamma_white(context, brightness, id);
  }
  // ok() says that the body returned a result, not that the devices succeeded: single failures sit
  // in the result's device entries.
  mqtt_service::end_capture_progress(*context.runtime, outcome.ok());
  return outcome;
}

}  // namespace capture_workflow

void add_batch_capture_commands(CommandTable& table, CaptureWorkflowContexts contexts) {
  // `contexts` is captured by value and called once per command, so each run asks for its context
  // anew.
  table.add("run_batch_capture_workflow", CommandForm::Async, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<BatchCaptureWorkflowRequest>("request");
    if (!args) return fail(std::move(args).error());
    // The binding merely names the element inside `args`; the job below captures its own copy and
    // does not depend on this frame.
    const auto& [request] = *args;
    // The workflow sleeps and polls for its whole run: on the blocking pool, so that it holds
    // no task worker.
    auto result = call.run_blocking([app = call.app(), context = contexts(), request = request]() mutable {
      return capture_workflow::run_batch_capture_workflow(context, app.runtime(), request);
    });
    if (!result) return fail(std::move(result).error());
    // Failed devices travel inside this JSON; the command itself fails only when the workflow
    // returned an error.
    return to_json(result.value());
  });
}

}  // namespace zanthore
