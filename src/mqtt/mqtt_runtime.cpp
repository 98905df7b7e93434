/*
 * Each function takes the record's lock once, does its work and lets go on return, so a reader
 * sees a group of fields change together. Two independent groups are kept: batch progress, which
 * runs begin, advance and end, and the photo mirror, which runs enter, waiting and finish. Begin
 * and enter set the totals and clear what the previous run left, so they come first. No write here
 * signals `runtime.changed`; a waiter on these fields retests them only when something else wakes
 * it or its time runs out.
 */
#include "mqtt/mqtt_runtime.h"

#include <algorithm>
#include <limits>

namespace zanthore::mqtt_service {

Result<WorkspaceMqttRuntime> runtime_copy(RuntimeRecord& runtime) {
  auto record = runtime.lock();
  if (!record) return fail(std::move(record).error());
  return WorkspaceMqttRuntime(**record);
}

Result<bool> wait_for_runtime(RuntimeRecord& runtime, std::chrono::steady_clock::time_point until,
                              const std::function<bool(const WorkspaceMqttRuntime&)>& met) {
  auto record = runtime.lock();
  if (!record) return fail(std::move(record).error());
  // Runs with the lock held, so `met` must not lock the runtime record itself. It reads through
  // the guard at each test and so sees the current values.
  const auto holds = [&] { return met(static_cast<const WorkspaceMqttRuntime&>(**record)); };
  // Tested before any wait, so a condition that already holds gives true even when `until` has
  // passed.
  if (holds()) return true;
  return record->wait_until(runtime.changed, until, holds);
}

Result<void> begin_capture_progress(RuntimeRecord& runtime, std::string_view mode, std::uint64_t total_units) {
  auto locked = runtime.lock();
  if (!locked) return fail(std::move(locked).error());
  WorkspaceMqttRuntime& record = **locked;
  record.capture_progress_active = true;
  record.capture_progress_mode = std::string(mode);
  record.capture_progress_completed_units = 0;
  // The ceiling for every later advance: with a total of 0 the completed count stays 0.
  record.capture_progress_total_units = total_units;
  record.capture_progress_current_unit_started_at_ms.reset();
  record.capture_progress_phase = "capturing";
  record.encoding_completed_units = 0;
  record.encoding_total_units = 0;
  record.capture_progress_lost_device_ids.clear();
  return {};
}

void advance_capture_progress(RuntimeRecord& runtime, std::uint64_t units,
                              std::optional<std::uint64_t> unit_started_at_ms) {
  auto locked = runtime.lock();
  if (!locked) return;
  WorkspaceMqttRuntime& record = **locked;
  const std::uint64_t completed = record.capture_progress_completed_units;
  // Saturates instead of wrapping: with 2 completed and the largest 64-bit value as `units`, a
  // plain sum would wrap to 1 and progress would run backwards.
  const std::uint64_t sum = units > std::numeric_limits<std::uint64_t>::max() - completed
                                ? std::numeric_limits<std::uint64_t>::max()
                                : completed + units;
  // With 3 of 5 completed, 4 more units give 7, which is stored as 5.
  record.capture_progress_completed_units = std::min(record.capture_progress_total_units, sum);
  record.capture_progress_current_unit_started_at_ms = unit_started_at_ms;
}

void end_capture_progress(RuntimeRecord& runtime, bool success) {
  auto locked = runtime.lock();
  if (!locked) return;
  WorkspaceMqttRuntime& record = **locked;
  // A failed batch keeps the count it reached. Mode, total and lost devices stay readable either
  // way.
  if (success) record.capture_progress_completed_units = record.capture_progress_total_units;
  record.capture_progress_active = false;
  record.capture_progress_current_unit_started_at_ms.reset();
  record.capture_progress_phase.clear();
  record.encoding_completed_units = 0;
  record.encoding_total_units = 0;
}

void note_capture_device_lost(RuntimeRecord& runtime, std::string_view device_id) {
  auto locked = runtime.lock();
  if (!locked) return;
  auto& lost = (*locked)->capture_progress_lost_device_ids;
  // A device reported twice is listed once, in order of first loss.
  if (std::find(lost.begin(), lost.end(), device_id) == lost.end()) lost.emplace_back(device_id);
}

Result<void> enter_photo_mirror(RuntimeRecord& runtime, const std::vector<std::string>& device_ids,
                                std::uint64_t expected) {
  auto locked = runtime.lock();
  if (!locked) return fail(std::move(locked).error());
  WorkspaceMqttRuntime& mirror = **locked;
  mirror.controlled_photo_active = true;
  mirror.capture_mode = std::string(kModePhoto);
  mirror.controlled_photo_phase = std::string(kPhaseWaiting);
  mirror.controlled_photo_device_ids = device_ids;
  mirror.controlled_photo_captured_count = 0;
  mirror.controlled_photo_expected_count = expected;
  mirror.controlled_photo_current_projector_id.reset();
  mirror.controlled_photo_current_index.reset();
  return {};
}

Result<void> photo_mirror_waiting(RuntimeRecord& runtime, std::int32_t projector_id, std::int32_t index,
                                  std::uint64_t captured_count) {
  auto locked = runtime.lock();
  if (!locked) return fail(std::move(locked).error());
  WorkspaceMqttRuntime& mirror = **locked;
  mirror.controlled_photo_phase = std::string(kPhaseWaiting);
  mirror.controlled_photo_current_projector_id = projector_id;
  mirror.controlled_photo_current_index = index;
  // An absolute count that replaces the old one, unlike the increment `advance_capture_progress`
  // takes.
  mirror.controlled_photo_captured_count = captured_count;
  return {};
}

Result<void> photo_mirror_cancelling(RuntimeRecord& runtime) {
  auto locked = runtime.lock();
  if (!locked) return fail(std::move(locked).error());
  // Once `finish_photo_mirror` has cleared the active flag, a late cancel leaves the final phase,
  // such as "completed", as it is.
  if ((*locked)->controlled_photo_active) (*locked)->controlled_photo_phase = std::string(kPhaseCancelling);
  return {};
}

Result<void> finish_photo_mirror(RuntimeRecord& runtime, std::string_view phase) {
  auto locked = runtime.lock();
  if (!locked) return fail(std::move(locked).error());
  WorkspaceMqttRuntime& mirror = **locked;
  mirror.controlled_photo_active = false;
  mirror.capture_mode = std::string(kModeIdle);
  // The final phase and both photo counts remain readable until the next enter overwrites them.
  mirror.controlled_photo_phase = std::string(phase);
  mirror.controlled_photo_current_projector_id.reset();
  mirror.controlled_photo_current_index.reset();
  mirror.controlled_photo_device_ids.clear();
  return {};
}

}  // namespace zanthore::mqtt_service
