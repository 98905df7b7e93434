#pragma once
// Camera leases: one task's exclusive use of one camera. While a slot has a lease owner, the
// command-side operations refuse with camera.busy, another acquisition gets camera.busy, and
// closing every camera waits for the release. The holder works through the lease's own operations,
// which reach the slot directly (no id lookup, no refusal while the manager shuts down) and test
// that the lease is still the slot's current one.
//
// Threads: any. Copies of a lease may live on several threads (a workflow hands copies to the
// blocking pool); the last copy to go releases the lease. Every operation takes the slot lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "VrexCameraBridge.h"
#include "common/result.h"
#include "ipc/camera_records.h"
#include "ipc/camera_result_records.h"
#include "ipc/recording_info.h"

namespace zanthore {

class CameraSlot;
class CameraManager;

// Who holds a camera lease; no lease is the absence of an owner.
enum class CameraLeaseOwner { preview, manual_capture, auto_exposure, controlled_photo };

// The owner's name: the slot's lifecycle while leased, busyOwner and camera.busy's owner.
std::string_view lease_owner_text(CameraLeaseOwner owner);

// A copyable handle over one lease; all copies are one lease, released with the last of them.
class CameraLease {
 public:
  CameraLeaseOwner owner() const { return record_->owner; }
  std::uint64_t generation() const { return record_->generation; }
  const std::shared_ptr<CameraSlot>& slot() const { return record_->slot; }

  // The slot's connection generation for log lines; 0 when its lock is poisoned. No lease test.
  std::uint64_t connection_generation() const;

  // Opens and configures the camera unless it is open.
  Result<void> ensure_connected() const;
  Result<double> get_exposure() const;
  // As the command-side set_exposure: the read-back pair becomes the desired exposure and frame
  // rate; any failure, camera.lease_inactive included, clears both.
  Result<std::pair<double, double>> set_exposure(double exposure_ms) const;
  Result<double> get_fps() const;
  // Sets the rate on the camera only: a reopen restores the desired rate, not this one.
  Result<void> set_fps(double fps) const;
  Result<CapturedFrame> capture_frame() const;
  Result<void> start_recording(const RecordingRequest& request) const;
  // The live preview's bridge calls, each in one hold of the slot lock with the camera opened if
  // needed and no retry. The latest frame goes into the caller's buffer; the bytes copied are in
  // `data_size` of the returned figures (camera.invalid_preview_frame_length beyond the buffer).
  Result<void> start_preview() const;
  Result<FrameInfo> get_latest_frame(std::uint8_t* buffer, std::int32_t length) const;
  Result<void> stop_preview() const;
  // The live preview's verdict on its camera: stalled when no new frame came for a while, so
  // that the slot's status reports the camera lost until frames come again.
  Result<void> report_frames_stalled(bool stalled) const;
  Result<void> stop_recording() const;
  // The recording statistics; a lost connection is reopened and read once more.
  Result<RecordingInfo> get_recording_info() const;

 private:
  friend class CameraManager;

  // The shared part: releases the lease when the last handle drops it.
  struct Record {
    std::shared_ptr<CameraSlot> slot;
    std::uint64_t generation = 0;
    CameraLeaseOwner owner = CameraLeaseOwner::preview;

    Record(std::shared_ptr<CameraSlot> slot, std::uint64_t generation, CameraLeaseOwner owner);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
  };

  explicit CameraLease(std::shared_ptr<const Record> record) : record_(std::move(record)) {}

  // The lease operations' prologue: the slot lock, then camera.lease_inactive unless current.
  template <class Body>
  auto with_current_lease(Body body) const;
  // The prologue, then one bridge call through the recovery procedure (none: no retry).
  template <class Call>
  auto leased_call(std::optional<std::string_view> operation, Call call) const;

  std::shared_ptr<const Record> record_;
};

}  // namespace zanthore
