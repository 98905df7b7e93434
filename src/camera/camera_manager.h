#pragma once
// CameraManager: the program's single owner of camera connections, one CameraSlot per trimmed
// device id, created on first use and kept for the run. Every bridge call for a camera is made with
// that camera's slot lock held, so operations on one camera never overlap while different cameras
// are served in parallel.
//
// Threads: the blocking pool (commands, workflows), the preview and MQTT workers, the thread that
// leaves the workspace (close_all) and the UI thread (status queries, shutdown).
// Locks, never nested: "camera_manager.shutdown" is taken and released before
// "camera_manager.device_map"; a slot's "camera_manager.camera_slot" only after the slot has been
// obtained, and it is held for a whole camera operation. The whole order: the lock table in
// app/app_state.h.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/camera_bridge.h"
#include "camera/camera_lease.h"
#include "ipc/camera_records.h"
#include "ipc/recording_info.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "common/update_hold.h"
#include "ipc/camera_result_records.h"

namespace zanthore {

// What a slot knows of its camera; every field is guarded by the slot lock.
struct CameraSlotFields {
  // Applied whenever the camera is opened: resolution, exposure (or else the frame rate), gain,
  // automatic gain.
  std::optional<double> desired_exposure_ms;
  std::optional<double> desired_fps;
  std::optional<double> desired_gain;
  std::optional<std::pair<std::int32_t, std::int32_t>> desired_resolution;
  std::optional<bool> desired_auto_gain;
  std::string last_error;           // of the last failed operation; emptied by a successful one
  std::string lifecycle = "closed";  // for display only; decisions use connected, handle, lease_owner
  std::optional<std::int32_t> handle;  // present exactly while connected
  bool connected = false;
  // The live preview saw the camera stop delivering frames (unplugged, say) while its handle
  // stays open for the camera's own reconnection; the status then reports the camera lost.
  // Cleared by a new frame, an open, a close and the end of the lease.
  bool frames_stalled = false;
  std::uint64_t connection_generation = 0;  // successful opens; never 0 after the first
  std::optional<CameraLeaseOwner> lease_owner;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_counter = 0;
};

// One camera: its id, its guarded fields and the condition a lease release notifies.
class CameraSlot : public std::enable_shared_from_this<CameraSlot> {
 public:
  CameraSlot(std::string device_id, camera_bridge::BridgeLibrary& bridge);

  const std::string device_id;  // trimmed; what the bridge opens and log lines show
  NamedMutex<CameraSlotFields> fields{"camera_manager.camera_slot"};
  std::condition_variable lease_released;  // waited on with the fields' guard

  // With the slot lock held. Opens and connects the camera unless it is open, then re-applies the
  // desired settings; a failure leaves it closed and "faulted" with the error as last_error.
  Result<void> open_and_configure(CameraSlotFields& fields);
  // With the slot lock held. Gives the handle back to the bridge; a refusal is only logged.
  void close(CameraSlotFields& fields);
  // Waits for the lease to be released, then closes. With a bound, a lease that outlives it is
  // logged and the camera is left open for the bridge's release of every camera.
  void close_when_released(std::optional<std::chrono::milliseconds> bound = std::nullopt);

  CameraSlotStatus status(const CameraSlotFields& fields) const;

  camera_bridge::BridgeLibrary& bridge() { return bridge_; }

 private:
  Result<void> reapply_desired(CameraSlotFields& fields, std::int32_t handle);

  camera_bridge::BridgeLibrary& bridge_;
};

class CameraManager {
 public:
  // How long shutdown waits for each leased camera before leaving it to the bridge.
  static constexpr std::chrono::milliseconds kShutdownLeaseWait{5000};

  // The running program's manager, over the process's bridge binding. No recording begins while
  // update_hold is held; once shut down for an update (update_hold stopped), its slots are refused
  // with the update's words.
  static std::shared_ptr<CameraManager> create(std::shared_ptr<const UpdateHold> update_hold = nullptr);
  static std::shared_ptr<CameraManager> create(camera_bridge::BridgeLibrary& bridge,
                                               std::shared_ptr<const UpdateHold> update_hold = nullptr);

  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // The slot of the trimmed id, created on first use; refused while closing or shut down
  // (app_update.station_held when an update stopped the station).
  Result<std::shared_ptr<CameraSlot>> slot(std::string_view device_id);
  Result<CameraSlotStatus> camera_status(std::string_view device_id);
  // Opens and configures the camera unless leased (camera.busy) or already connected.
  Result<void> connect(std::string_view device_id);

  // Closes every camera, each once its lease is released (without a bound, or within
  // `lease_wait` per leased camera, after which that camera is left open); slots refuse meanwhile
  // and work again afterwards. Leaving the MQTT workspace calls it.
  void close_all(std::optional<std::chrono::milliseconds> lease_wait = std::nullopt);
  // As close_all, but refuses slots for good and waits at most `lease_wait` per leased camera.
  void shutdown(std::chrono::milliseconds lease_wait = kShutdownLeaseWait);

  // After a device listing: closes every unleased slot whose id is not listed and marks it
  // "unavailable" with camera.device_unavailable. An empty list marks every unleased slot.
  void mark_unavailable(const std::vector<std::string>& listed_ids);

  // Gives the camera to one task until the last copy of the lease is dropped; camera.busy while
  // another task holds it. Neither opens nor checks the camera.
  Result<CameraLease> acquire_lease(std::string_view device_id, CameraLeaseOwner owner);

  // The command-side camera operations. Each refuses with camera.busy while the camera is leased,
  // opens it when it is closed, and (but for the recordings) closes, reopens and retries once
  // after a lost connection, all in one hold of the slot lock.
  Result<void> disconnect(std::string_view device_id);
  Result<double> get_exposure(std::string_view device_id);
  // Sets the exposure and the frame rate it allows; the values read back become the desired
  // exposure and frame rate, and a failure clears both (and gives the camera back the exposure it
  // had, apply_exposure_or_put_back).
  Result<std::pair<double, double>> set_exposure(std::string_view device_id, double exposure_ms);
  Result<double> get_fps(std::string_view device_id);
  Result<void> set_fps(std::string_view device_id, double fps);
  Result<double> get_gain(std::string_view device_id);
  Result<void> set_gain(std::string_view device_id, double gain);
  Result<void> enable_auto_gain(std::string_view device_id, bool enable);
  Result<std::pair<std::int32_t, std::int32_t>> get_resolution(std::string_view device_id);
  Result<void> set_resolution(std::string_view device_id, std::int32_t width, std::int32_t height);
  Result<CapturedFrame> capture_frame(std::string_view device_id);
  Result<RecordingInfo> get_recording_info(std::string_view device_id);
  // Resolves the output path first (the request's filePath, else videos/<local date>.mp4), so a
  // busy camera does not stop the folder's creation. app_update.installing while an install holds
  // the station, looked at with the slot lock held (recording_devices reads under it).
  Result<void> start_recording(std::string_view device_id, const RecordingRequest& request);
  Result<void> stop_recording(std::string_view device_id);
  // The cameras whose recording runs (or is being finished) now, as the bridge tells it.
  std::vector<std::string> recording_devices();

  camera_bridge::BridgeLibrary& bridge() { return bridge_; }

 private:
  CameraManager(camera_bridge::BridgeLibrary& bridge, std::shared_ptr<const UpdateHold> update_hold);

  struct ShutdownState {
    bool shut_down = false;   // for good, from shutdown on
    unsigned closing_all = 0;  // close_all calls running now
  };

  // References to every slot; empty when the map's lock is poisoned.
  std::vector<std::shared_ptr<CameraSlot>> all_slots();

  // The prologue of the command-side operations: the slot, its lock, the busy test; then `body`
  // with the slot and its fields, the lock held.
  template <class Body>
  auto on_unleased_slot(std::string_view device_id, Body body)
      -> decltype(body(std::declval<CameraSlot&>(), std::declval<CameraSlotFields&>()));
  // The prologue, then one bridge call `call(bridge, handle)` through the recovery procedure;
  // without an operation name there is no retry.
  template <class Call>
  auto slot_call(std::string_view device_id, std::optional<std::string_view> operation, Call call);
  // After a setter succeeded: stores its value as desired in a second hold, when the slot can
  // still be had.
  template <class Store>
  void record_desired(std::string_view device_id, Store store);

  camera_bridge::BridgeLibrary& bridge_;
  const std::shared_ptr<const UpdateHold> update_hold_;
  NamedMutex<ShutdownState> shutdown_{"camera_manager.shutdown"};
  NamedMutex<std::map<std::string, std::shared_ptr<CameraSlot>>> device_map_{"camera_manager.device_map"};
};

namespace camera_manager {

// camera.busy {device_id as the caller passed it, owner}.
std::string busy_error(std::string_view device_id, CameraLeaseOwner owner);

// A lost connection: the text holds one of the six marks, ASCII letters compared without case.
bool is_recoverable_error(std::string_view text);
std::string handle_missing();
std::string handle_missing_after_recovery();

// The camera work of one operation, with the slot lock held: opens the camera if needed, makes the
// call with its handle and, when `operation` is given and the failure is a lost connection, logs,
// closes, reopens and calls once more. last_error follows the outcome.
template <class Call>
auto run_with_recovery(CameraSlot& slot, CameraSlotFields& fields, std::optional<std::string_view> operation,
                       Call call) -> decltype(call(std::int32_t{}));

// With the slot lock held: one frame, with recovery.
Result<CapturedFrame> capture_frame_with_recovery(CameraSlot& slot, CameraSlotFields& fields);
// With the slot lock held: the recording statistics; recovery only when `recover`. A reopen
// brings no statistics back, but it leaves the camera ready for the next recording.
Result<RecordingInfo> get_recording_info_with_recovery(CameraSlot& slot, CameraSlotFields& fields, bool recover);

// The output path of a recording as text for the bridge: the request's filePath when not blank,
// else <base>/videos/<local date YYYYMMDD>.mp4; folders created.
Result<std::string> recording_output_path(const RecordingRequest& request);

// With the slot lock held: sets the exposure, then the frame rate it allows, and reads both back.
// Result: (exposure read back, frame rate read back). `exposure_set`, when given, is set once the
// camera has taken the exposure.
Result<std::pair<double, double>> apply_exposure(camera_bridge::BridgeLibrary& bridge, std::int32_t handle,
                                                  double exposure_ms, bool* exposure_set = nullptr);
// The command's exposure: as apply_exposure, but an exposure that fails after the camera took it
// (its frame rate refused, or not read back) is replaced by the exposure the camera had, so that a
// refused exposure leaves the camera as it was and what it reads back is what it runs at (a
// refused frame rate was never set). Where the earlier exposure cannot be read or set back, the
// camera keeps the new one; the failure is the answer either way.
Result<std::pair<double, double>> apply_exposure_or_put_back(camera_bridge::BridgeLibrary& bridge,
                                                              std::int32_t handle, double exposure_ms);
// 1000 / exposure; camera.invalid_exposure or camera.fps_derive_failed {exposure_ms}.
Result<double> fps_for_exposure(double exposure_ms);

}  // namespace camera_manager

namespace camera_manager {

void log_recovery(const CameraSlot& slot, const CameraSlotFields& fields, std::string_view operation,
                  std::string_view error);

template <class Call>
auto run_with_recovery(CameraSlot& slot, CameraSlotFields& fields, std::optional<std::string_view> operation,
                       Call call) -> decltype(call(std::int32_t{})) {
  if (auto opened = slot.open_and_configure(fields); !opened) return fail(std::move(opened).error());
  if (!fields.handle) return fail(handle_missing());
  auto first = call(*fields.handle);
  if (first) {
    fields.last_error.clear();
    return first;
  }
  if (!operation || !is_recoverable_error(first.error())) {
    fields.last_error = first.error();
    return first;
  }
  log_recovery(slot, fields, *operation, first.error());
  slot.close(fields);
  if (auto reopened = slot.open_and_configure(fields); !reopened) return fail(std::move(reopened).error());
  if (!fields.handle) return fail(handle_missing_after_recovery());
  auto second = call(*fields.handle);
  if (second) fields.last_error.clear();
  else fields.last_error = second.error();
  return second;
}

}  // namespace camera_manager

}  // namespace zanthore
