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
// obtained, and it is held for a whole camera operation.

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
#include "common/named_lock.h"
#include "common/result.h"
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
  std::uint64_t connection_generation = 0;  // successful opens; never 0 after the first
  std::optional<CameraLeaseOwner> lease_owner;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_counter = 0;
};

// One camera: its id, its guarded fields and the condition a lease release notifies.
class CameraSlot {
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

  // The running program's manager, over the process's bridge binding.
  static std::shared_ptr<CameraManager> create();
  static std::shared_ptr<CameraManager> create(camera_bridge::BridgeLibrary& bridge);

  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // The slot of the trimmed id, created on first use; refused while closing or shut down.
  Result<std::shared_ptr<CameraSlot>> slot(std::string_view device_id);
  Result<CameraSlotStatus> camera_status(std::string_view device_id);
  // Opens and configures the camera unless leased (camera.busy) or already connected.
  Result<void> connect(std::string_view device_id);

  // Closes every camera, each once its lease is released (no time limit); slots refuse meanwhile
  // and work again afterwards. Leaving the MQTT workspace calls it.
  void close_all();
  // As close_all, but refuses slots for good and waits at most `lease_wait` per leased camera.
  void shutdown(std::chrono::milliseconds lease_wait = kShutdownLeaseWait);

  // After a device listing: closes every unleased slot whose id is not listed and marks it
  // "unavailable" with camera.device_unavailable. An empty list marks every unleased slot.
  void mark_unavailable(const std::vector<std::string>& listed_ids);

  camera_bridge::BridgeLibrary& bridge() { return bridge_; }

 private:
  explicit CameraManager(camera_bridge::BridgeLibrary& bridge);

  struct ShutdownState {
    bool shut_down = false;   // for good, from shutdown on
    unsigned closing_all = 0;  // close_all calls running now
  };

  // References to every slot; empty when the map's lock is poisoned.
  std::vector<std::shared_ptr<CameraSlot>> all_slots();

  camera_bridge::BridgeLibrary& bridge_;
  NamedMutex<ShutdownState> shutdown_{"camera_manager.shutdown"};
  NamedMutex<std::map<std::string, std::shared_ptr<CameraSlot>>> device_map_{"camera_manager.device_map"};
};

namespace camera_manager {

// camera.busy {device_id as the caller passed it, owner}.
std::string busy_error(std::string_view device_id, CameraLeaseOwner owner);

// With the slot lock held: sets the exposure, then the frame rate it allows, and reads both back.
// Result: (exposure read back, frame rate read back).
Result<std::pair<double, double>> apply_exposure(camera_bridge::BridgeLibrary& bridge, std::int32_t handle,
                                                  double exposure_ms);
// 1000 / exposure; camera.invalid_exposure or camera.fps_derive_failed {exposure_ms}.
Result<double> fps_for_exposure(double exposure_ms);

}  // namespace camera_manager

}  // namespace zanthore
