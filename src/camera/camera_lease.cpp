/*
 * Carries out camera operations for a task that holds a lease on a camera slot. Apart from
 * connection_generation, each operation first locks the slot and checks that the lease is still
 * the current one, failing with the lease-inactive error if not. Most then make one bridge call
 * through the shared recovery procedure. When the record behind a lease is destroyed, it frees the
 * slot if the lease is still current and wakes those waiting for a release.
 */
#include "camera/camera_lease.h"

#include "camera/camera_manager.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore {

namespace {

// Both parts must match, because the same kind of owner can take the camera again: a preview lease
// of generation 4 is stale once the slot holds preview with generation 5. A free slot has an empty
// owner, which equals no value, so no lease is current there.
bool is_current(const CameraSlotFields& fields, CameraLeaseOwner owner, std::uint64_t generation) {
  return fields.lease_owner == owner && fields.lease_generation == generation;
}

}  // namespace

std::string_view lease_owner_text(CameraLeaseOwner owner) {
  switch (owner) {
    case CameraLeaseOwner::preview: return "preview";
    case CameraLeaseOwner::manual_capture: return "manual_capture";
    case CameraLeaseOwner::auto_exposure: return "auto_exposure";
    case CameraLeaseOwner::controlled_photo: return "controlled_photo";
  }
  // Reached only for a value that no case names. Without a default label, compilers can warn when
  // a new enumerator is left out.
  return "";
}

// Only stores the identity and writes nothing to the slot, so the slot's owner and generation must
// be set to the same values elsewhere for the lease to count as current.
CameraLease::Record::Record(std::shared_ptr<CameraSlot> slot_in, std::uint64_t generation_in,
                            CameraLeaseOwner owner_in)
    : slot(std::move(slot_in)), generation(generation_in), owner(owner_in) {}

// Frees the slot only while this record is current, so a late destruction cannot end a newer
// owner's lease. The guard's scope closes before the notification, so woken waiters do not find
// the lock still held here.
CameraLease::Record::~Record() {
  if (auto fields = slot->fields.lock()) {
    auto& f = **fields;
    if (is_current(f, owner, generation)) {
      f.lease_owner.reset();
      f.lifecycle = f.connected ? "connected_idle" : "closed";
      // Nobody watches the frames any more; the next operation on the camera finds out for itself.
      f.frames_stalled = false;
    }
  }
  // Also when the lock is poisoned: the waiters of close_all and shutdown then see the poison and
  // return, where without a wake-up they would wait for good.
  slot->lease_released.notify_all();
}

// Lock and check come first, and the guard is held until the body returns, so the lease cannot
// change hands halfway through. A poisoned lock is returned as its own error.
template <class Body>
auto CameraLease::with_current_lease(Body body) const {
  using Out = decltype(body(std::declval<CameraSlot&>(), std::declval<CameraSlotFields&>()));
  CameraSlot& target = *record_->slot;
  auto guard = target.fields.lock();
  if (!guard) return Out(fail(std::move(guard).error()));
  if (!is_current(**guard, record_->owner, record_->generation)) {
    return Out(fail(AppError(codes::kCameraLeaseInactive).to_envelope()));
  }
  return body(target, **guard);
}

// The prologue, then one bridge call `call(bridge, handle)` through the recovery procedure.
template <class Call>
auto CameraLease::leased_call(std::optional<std::string_view> operation, Call call) const {
  // The handle arrives as a parameter on each call instead of being captured, so a retry after
  // reopening the camera can work with the new one.
  return with_current_lease([&](CameraSlot& slot, CameraSlotFields& fields) {
    return camera_manager::run_with_recovery(slot, fields, operation,
                                             [&](std::int32_t handle) { return call(slot.bridge(), handle); });
  });
}

// Does not check the lease, so a stale one can still ask. A lock that cannot be taken gives 0
// instead of an error.
std::uint64_t CameraLease::connection_generation() const {
  auto fields = record_->slot->fields.lock();
  return fields ? (*fields)->connection_generation : 0;
}

Result<void> CameraLease::ensure_connected() const {
  return with_current_lease([](CameraSlot& slot, CameraSlotFields& fields) -> Result<void> {
    if (auto opened = slot.open_and_configure(fields); !opened) return opened;
    // A successful opening is not taken as proof of a handle; last_error is cleared only once both
    // hold.
    if (!fields.handle) return fail(camera_manager::handle_missing());
    fields.last_error.clear();
    return {};
  });
}

Result<double> CameraLease::get_exposure() const { return leased_call("get_exposure", camera_bridge::get_exposure); }

Result<std::pair<double, double>> CameraLease::set_exposure(double exposure_ms) const {
  auto applied = leased_call("set_exposure", [exposure_ms](auto& bridge, std::int32_t handle) {
    return camera_manager::apply_exposure(bridge, handle, exposure_ms);
  });
  // A second hold: between the two, another operation may have run on the slot.
  if (auto fields = record_->slot->fields.lock()) {
    auto& f = **fields;
    // Records the applied values, not the requested ones: a result of 20 and 30 sets the desired
    // exposure to 20 and the desired rate to 30. A failure empties both.
    f.desired_exposure_ms = applied ? std::optional(applied->first) : std::nullopt;
    f.desired_fps = applied ? std::optional(applied->second) : std::nullopt;
  }
  return applied;
}

Result<double> CameraLease::get_fps() const { return leased_call("get_fps", camera_bridge::get_fps); }

Result<void> CameraLease::set_fps(double fps) const {
  return leased_call("set_fps",
                     [fps](auto& bridge, std::int32_t handle) { return camera_bridge::set_fps(bridge, handle, fps); });
}

Result<CapturedFrame> CameraLease::capture_frame() const {
  return with_current_lease([](CameraSlot& slot, CameraSlotFields& fields) {
    return camera_manager::capture_frame_with_recovery(slot, fields);
  });
}

Result<void> CameraLease::start_recording(const RecordingRequest& request) const {
  // Worked out before the lock is taken, so a bad request fails without holding the slot, and a
  // retry would use the same path.
  auto path = camera_manager::recording_output_path(request);
  if (!path) return fail(std::move(path).error());
  return leased_call(std::nullopt, [&](auto& bridge, std::int32_t handle) {
    return camera_bridge::start_recording_simple(bridge, handle, request, path.value());
  });
}

Result<void> CameraLease::start_preview() const { return leased_call(std::nullopt, camera_bridge::start_preview); }

Result<FrameInfo> CameraLease::get_latest_frame(std::uint8_t* buffer, std::int32_t length) const {
  return leased_call(std::nullopt, [&](auto& bridge, std::int32_t handle) -> Result<FrameInfo> {
    FrameInfo info{};
    if (auto copied = camera_bridge::get_latest_frame(bridge, handle, buffer, length, info); !copied) {
      return fail(std::move(copied).error());
    }
    // Comparing as unsigned also catches negative sizes: -1 becomes 4294967295, which exceeds a
    // length of 1000 just as 1200 does. Callers can then trust data_size as a bound within their
    // buffer.
    if (static_cast<std::uint32_t>(info.data_size) > static_cast<std::uint32_t>(length)) {
      return fail(AppError(codes::kCameraInvalidPreviewFrameLength).to_envelope());
    }
    return info;
  });
}

Result<void> CameraLease::stop_preview() const { return leased_call(std::nullopt, camera_bridge::stop_preview); }

Result<void> CameraLease::report_frames_stalled(bool stalled) const {
  return with_current_lease([stalled](CameraSlot&, CameraSlotFields& fields) -> Result<void> {
    // A camera that is not connected is never marked stalled, whatever the caller reports. The
    // record's destructor clears the mark when the lease ends.
    fields.frames_stalled = stalled && fields.connected;
    return {};
  });
}

Result<void> CameraLease::stop_recording() const { return leased_call(std::nullopt, camera_bridge::stop_recording); }

// Needs a current lease although it only reads, so a stale holder gets the inactive error and not
// the figures of another owner's recording.
Result<RecordingInfo> CameraLease::get_recording_info() const {
  return with_current_lease([](CameraSlot& slot, CameraSlotFields& fields) {
    // Read without recovery: a lost connection here must not reopen the camera in the middle of a
    // workflow, whose own steps notice it.
    return camera_manager::get_recording_info_with_recovery(slot, fields, false);
  });
}

}  // namespace zanthore
