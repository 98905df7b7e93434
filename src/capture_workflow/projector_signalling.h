#pragma once
// The projector requests of the capture workflows and their acknowledgement waits. The MQTT worker
// counts each kind of acknowledgement in the workspace runtime record; a workflow reads the
// counter first (the baseline), publishes, and then polls until the counter has passed the
// baseline. Acknowledgements are counted, not matched by message id, so a late or duplicate one
// may satisfy a later wait.
//
// Threads: the workflows' task workers, which the waits block. The runtime lock is held only to
// read the record or test one condition, never across a sleep or a publication, and never while
// the capture-session lock is held (the whole order: the lock table in app/app_state.h).

#include <chrono>
#include <cstdint>
#include <string_view>

#include "capture_workflow/capture_context.h"
#include "common/result.h"

namespace zanthore {

namespace capture_workflow {

// Poll intervals of the waits.
inline constexpr std::chrono::milliseconds kAcknowledgementPoll{100};
inline constexpr std::chrono::milliseconds kPatternEndPoll{500};

// Baselines: the counter as it stands now.
Result<std::uint64_t> read_gamma_black_ok_seq(const CaptureWorkflowContext& context);
Result<std::uint64_t> read_show_pattern_by_index_ok_seq(const CaptureWorkflowContext& context);
Result<std::uint64_t> read_pattern_end_seq(const CaptureWorkflowContext& context);

// Publications, queued on the workspace session (retain false); success means queued. A brightness
// or fps that is not finite is sent as null.
Result<void> send_start_gamma_black(const CaptureWorkflowContext& context, std::string_view device_id);
// The image batch's form, for every camera: empty data.
Result<void> send_start_gamma_black_all(const CaptureWorkflowContext& context);
Result<void> send_start_gamma_white_all(const CaptureWorkflowContext& context, double brightness);
Result<void> send_start_gamma_white(const CaptureWorkflowContext& context, double brightness,
                                    std::string_view device_id);
Result<void> send_show_pattern_by_index(const CaptureWorkflowContext& context, double brightness, std::int32_t index,
                                        std::int32_t projector_id);
// "delay" is always 0.
Result<void> send_start_pattern(const CaptureWorkflowContext& context, double brightness, std::string_view device_id,
                                double fps, std::string_view location_id, std::int32_t projector_id);
Result<void> send_capture_completed(const CaptureWorkflowContext& context, std::string_view device_id,
                                    std::string_view location_id);

// Waits until the counter has passed the baseline (and, where given, the last index or projector
// id matches), checking for a cancel before every poll. Time-outs: capture.gamma_black_timeout,
// capture.show_pattern_timeout {index}, capture.pattern_end_timeout {projector_id}.
Result<void> wait_gamma_black_ok(const CaptureWorkflowContext& context, std::uint64_t baseline,
                                 std::chrono::milliseconds timeout);
Result<void> wait_show_pattern_by_index_ok(const CaptureWorkflowContext& context, std::int32_t index,
                                           std::uint64_t baseline, std::chrono::milliseconds timeout);
Result<void> wait_pattern_end(const CaptureWorkflowContext& context, std::int32_t projector_id, std::uint64_t baseline,
                              std::chrono::milliseconds timeout);

}  // namespace capture_workflow
}  // namespace zanthore
