#pragma once
// The batch capture command: every selected sampling camera, for a list of projectors, in image
// or video mode. This is the frame around the mode's body: the request's checks, the capture
// session, the batch id, the capture progress that the page polls in the runtime record, the
// clean-up after a cancel and the per-device result.
//
// Threads: the command's task holds one worker thread of the run time for the whole batch (the
// body blocks it with waits and sleeps); the camera captures go to the blocking pool. The locks
// "workspace_mqtt.runtime", "capture_session.state" and "sampling_devices.map" are taken one at a
// time, for a few field reads or writes, never across a wait, a camera call or a publication.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/command_table.h"
#include "ipc/workflow_records.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

inline constexpr std::uint32_t kPatternsPerProjector = 24;
inline constexpr std::string_view kMissingDeviceResult = "batch workflow did not produce a device result";
// BatchCaptureWorkflowResult::outcome.
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomePartial = "partial";
inline constexpr std::string_view kOutcomeFailed = "failed";

// The mode trimmed and ASCII lower-cased: "image" or "video", else capture.unsupported_mode
// {mode: the normalised text}.
Result<std::string> normalize_mode(std::string_view mode);

// The disk pre-check's new bytes for `units` units: raw bytes first, then video bytes; every
// product saturates.
struct BatchDiskEstimate {
  std::uint64_t raw_bytes = 0;
  std::uint64_t video_bytes = 0;
};
BatchDiskEstimate batch_disk_estimate(std::string_view normalized_mode, std::uint64_t units, std::int32_t width,
                                      std::int32_t height);

// capture.invalid_path_segment {field} when the text has a ".." segment.
Result<void> check_path_segments(std::string_view field, std::string_view text);

// A capture goes only into the workspace the program holds: the user and project of the entered
// broker session (whose projectors it drives) and of the pipeline session (under which its units
// are filed), where each is set. A page whose workspace another page has since moved to another
// project is refused with capture.workspace_mismatch {project_id: the program's}.
Result<void> check_request_workspace(const CaptureWorkflowContext& context, std::string_view user_id,
                                     std::string_view project_id);
// The pipeline session to file a unit under: pipeline.session_not_ready without one,
// capture.workspace_mismatch when it is no longer the request's user and project.
Result<PipelineSession> session_for_request(const CaptureWorkflowContext& context, std::string_view user_id,
                                            std::string_view project_id);

Result<void> validate_batch_request(const CaptureWorkflowContext& context, const BatchCaptureWorkflowRequest& request);

// Stops a running live preview of one of these cameras, giving `reason`; a preview of another
// camera keeps running.
Result<void> preview_handoff(const CaptureWorkflowContext& context, const std::vector<std::string>& device_ids,
                             std::string_view reason);
// The batch's hand-off ("batch_capture_handoff").
Result<void> batch_capture_handoff(const CaptureWorkflowContext& context, const std::vector<std::string>& device_ids);

// The runtime record's capture progress for this request: every unit the run plans. The record's
// area advances and ends it (mqtt/mqtt_runtime.h).
Result<void> begin_capture_progress(const CaptureWorkflowContext& context, const BatchCaptureWorkflowRequest& request);

BatchCaptureDeviceResult failed_device_result(std::string device_id, std::string device_name, std::string mode,
                                              std::string error);

// One entry per requested device in request order; a device without a result is failed with
// "batch workflow did not produce a device result".
BatchCaptureWorkflowResult build_batch_result(std::string batch_id, std::string mode,
                                              const std::vector<std::string>& device_ids,
                                              const std::unordered_map<std::string, std::string>& names,
                                              std::unordered_map<std::string, BatchCaptureDeviceResult> results);

Result<BatchCaptureWorkflowResult> run_batch_capture_workflow(const CaptureWorkflowContext& context,
                                                              vrex::framework::Runtime& runtime,
                                                              const BatchCaptureWorkflowRequest& request);

}  // namespace capture_workflow

// run_batch_capture_workflow, asynchronous, argument "request".
void add_batch_capture_commands(CommandTable& table, CaptureWorkflowContexts contexts);

}  // namespace zanthore
