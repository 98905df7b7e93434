#pragma once
// The runtime record's readers and writers for the areas above the MQTT session. The record
// ("workspace_mqtt.runtime") belongs to this area: the worker applies the rendering application's
// messages to it, and every other change is one of the named writes below, each made in one short
// hold of its lock, never across a wait, a camera call or a publication. Nothing here takes another
// lock while the record's is held (see the lock table at AppState).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ipc/mqtt_records.h"
#include "mqtt/mqtt_routing.h"

namespace zanthore::mqtt_service {

// The capture modes and the remote photo session's phases the record reports.
inline constexpr std::string_view kModePhoto = "pc_photo";
inline constexpr std::string_view kModeIdle = "idle";
inline constexpr std::string_view kPhaseWaiting = "waiting_take_photo";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseCancelling = "cancelling";

// A copy of the record; fails on a poisoned lock.
Result<WorkspaceMqttRuntime> runtime_copy(RuntimeRecord& runtime);

// Waits until `met` holds of the record or `until` has passed, whichever comes first; true when it
// held. The lock is released while waiting, and every change the worker makes wakes the wait.
Result<bool> wait_for_runtime(RuntimeRecord& runtime, std::chrono::steady_clock::time_point until,
                              const std::function<bool(const WorkspaceMqttRuntime&)>& met);

// The capture progress the page polls while a batch runs. A poisoned lock changes nothing: the
// begin reports it, the others are silent.
Result<void> begin_capture_progress(RuntimeRecord& runtime, std::string_view mode, std::uint64_t total_units);
void advance_capture_progress(RuntimeRecord& runtime, std::uint64_t units,
                              std::optional<std::uint64_t> unit_started_at_ms);
void end_capture_progress(RuntimeRecord& runtime, bool success);
// A camera of the running batch that is gone; the record names it until the next batch begins.
void note_capture_device_lost(RuntimeRecord& runtime, std::string_view device_id);

// The mirror of a remote photo session: entered as waiting for its first take_photo, moved on
// after every take_photo, marked cancelling while a handling still runs, ended with `phase`.
Result<void> enter_photo_mirror(RuntimeRecord& runtime, const std::vector<std::string>& device_ids,
                                std::uint64_t expected);
Result<void> photo_mirror_waiting(RuntimeRecord& runtime, std::int32_t projector_id, std::int32_t index,
                                  std::uint64_t captured_count);
Result<void> photo_mirror_cancelling(RuntimeRecord& runtime);
Result<void> finish_photo_mirror(RuntimeRecord& runtime, std::string_view phase);

}  // namespace zanthore::mqtt_service
