#pragma once
// The projector requests of the capture workflows and their acknowledgement waits. The MQTT worker
// counts each kind of acknowledgement in the workspace runtime record; a workflow reads the
// counter first (the baseline), publishes, and then polls until the counter has passed the
// baseline. Acknowledgements are counted, not matched by message id, so a late or duplicate one
// may satisfy a later wait.
//
// Threads: the workflows' task workers, which the waits block. The runtime lock is held only to
// read one counter or test one condition, never across a sleep or a publication, and never while
// the capture-session lock is held.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace zanthore {

struct AppState;

namespace capture_workflow {

// Poll intervals of the waits.
inline constexpr std::chrono::milliseconds kAcknowledgementPoll{100};
inline constexpr std::chrono::milliseconds kPatternEndPoll{500};

// Baselines: the counter as it stands now.
Result<std::uint64_t> read_gamma_black_ok_seq(AppState& state);
Result<std::uint64_t> read_show_pattern_by_index_ok_seq(AppState& state);
Result<std::uint64_t> read_pattern_end_seq(AppState& state);

// Publications, queued on the workspace session (retain false); success means queued. A brightness
// or fps that is not finite is sent as null.
Result<void> send_start_gamma_black(AppState& state, std::string_view device_id);
// The image batch's form, for every camera: empty data.
Result<void> send_start_gamma_black_all(AppState& state);
Result<void> send_start_gamma_white_all(AppState& state, double brightness);
Result<void> send_start_gamma_white(AppState& state, double brightness, std::string_view device_id);
Result<void> send_show_pattern_by_index(AppState& state, double brightness, std::int32_t index,
                                        std::int32_t projector_id);
// "delay" is always 0.
Result<void> send_start_pattern(AppState& state, double brightness, std::string_view device_id, double fps,
                                std::string_view location_id, std::int32_t projector_id);
Result<void> send_capture_completed(AppState& state, std::string_view device_id, std::string_view location_id);

// Waits until the counter has passed the baseline (and, where given, the last index or projector
// id matches), checking for a cancel before every poll. Time-outs: capture.gamma_black_timeout,
// capture.show_pattern_timeout {index}, capture.pattern_end_timeout {projector_id}.
Result<void> wait_gamma_black_ok(AppState& state, std::uint64_t baseline, std::chrono::milliseconds timeout);
Result<void> wait_show_pattern_by_index_ok(AppState& state, std::int32_t index, std::uint64_t baseline,
                                           std::chrono::milliseconds timeout);
Result<void> wait_pattern_end(AppState& state, std::int32_t projector_id, std::uint64_t baseline,
                              std::chrono::milliseconds timeout);

}  // namespace capture_workflow
}  // namespace zanthore
