/*
 * Turns requests that name a camera by id into bridge calls on one shared slot per trimmed id. A
 * command goes from id lookup through the shutdown test, the slot lock and the lease test to the
 * bridge call, which opens the camera on demand and may be repeated after a reopen. Settings that
 * a command got accepted are kept in the slot as desired values and applied again by the next
 * open, so they outlive a close. Leases share the slot's fields with commands: an owner in the
 * slot turns commands away and makes closing wait. Shutdown state is raised before slots are
 * closed, so that new lookups cannot reopen what is being closed.
 */
#include "camera/camera_manager.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "camera/file_output.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore {

namespace {

// Lifecycle texts stored in a slot; taking a lease overwrites them with the owner's name.
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kOpening = "opening";
constexpr std::string_view kConnectedIdle = "connected_idle";
constexpr std::string_view kFaulted = "faulted";
constexpr std::string_view kClosing = "closing";
// Not stored in the slot: status() puts it in place of the stored lifecycle while frames are
// stalled.
constexpr std::string_view kLost = "lost";

std::string shutting_down_error() { return AppError(codes::kCameraManagerShuttingDown).to_envelope(); }

// The next number of a counter that is never 0 once counted.
std::uint64_t next_nonzero(std::uint64_t value) {
  // Wraps from the largest value to 1 instead of 0, so 0 keeps meaning "nothing counted yet".
  return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

}  // namespace

// ---- CameraSlot ----

CameraSlot::CameraSlot(std::string id, camera_bridge::BridgeLibrary& bridge) : device_id(std::move(id)), bridge_(bridge) {}

// Does nothing on an open camera, so callers can run it before every operation at no cost; the
// desired settings are then not applied again. Otherwise it opens, connects, fills the fields and
// applies the desired settings, and a failure at any of these steps ends with no handle in the
// slot.
Result<void> CameraSlot::open_and_configure(CameraSlotFields& f) {
  if (f.connected && f.handle) return {};
  f.lifecycle = kOpening;
  // For failures before the handle is stored in the slot: there is nothing for close() to give
  // back, so recording the state and the error is enough.
  const auto faulted = [&f](std::string error) -> Result<void> {
    f.lifecycle = kFaulted;
    f.last_error = error;
    return fail(std::move(error));
  };

  // An id the bridge cannot be handed would otherwise leave the slot "opening" for good.
  if (auto nul = camera_bridge::nul_error(device_id)) return faulted(std::move(*nul));
  auto opened = camera_bridge::open_camera(bridge_, device_id);
  if (!opened) return faulted(std::move(opened).error());
  const std::int32_t handle = opened.value();
  // The handle is still a local here and unknown to close(), so a failed connect has to give it
  // back on the spot or it would stay open in the bridge.
  if (auto connected = camera_bridge::connect(bridge_, handle); !connected) {
    (void)camera_bridge::close_camera(bridge_, handle);
    return faulted(std::move(connected).error());
  }

  // The fields are filled before the settings are applied, so that close() finds the handle if one
  // of them is refused. The generation has then been used up as well: a refused setting on open 4
  // makes the next open number 5.
  f.handle = handle;
  f.connected = true;
  f.frames_stalled = false;
  f.connection_generation = next_nonzero(f.connection_generation);
  f.lifecycle = kConnectedIdle;

  if (auto applied = reapply_desired(f, handle); !applied) {
    f.last_error = applied.error();
    // close() leaves the lifecycle at "closed", so "faulted" must be written after it. It does not
    // touch last_error or the desired values, so the error stays visible and the next open tries
    // the same settings again.
    close(f);
    f.lifecycle = kFaulted;
    return applied;
  }
  log_line(LogLevel::Info, fmt::format("CameraManager: connected. deviceId='{}', generation={}, handle={}.", device_id,
                                       f.connection_generation, handle));
  return {};
}

// Stops at the first setting the camera refuses and hands that error up. Values that were never
// set are skipped, which leaves the camera's own setting alone.
Result<void> CameraSlot::reapply_desired(CameraSlotFields& f, std::int32_t handle) {
  if (f.desired_resolution) {
    const auto [width, height] = *f.desired_resolution;
    if (auto set = camera_bridge::set_resolution(bridge_, handle, width, height); !set) return set;
  }
  // A desired exposure decides the frame rate too: with 20 ms desired, 1000 / 20 = 50 is set if
  // the camera reads back 20, whatever desired_fps holds. The pair read back then replaces both
  // desired values, since this camera may have settled on slightly different ones.
  if (f.desired_exposure_ms) {
    auto applied = camera_manager::apply_exposure(bridge_, handle, *f.desired_exposure_ms);
    if (!applied) return fail(std::move(applied).error());
    f.desired_exposure_ms = applied->first;
    f.desired_fps = applied->second;
  } else if (f.desired_fps) {
    if (auto set = camera_bridge::set_fps(bridge_, handle, *f.desired_fps); !set) return set;
  }
  if (f.desired_gain) {
    if (auto set = camera_bridge::set_gain(bridge_, handle, *f.desired_gain); !set) return set;
  }
  // Tests whether a choice was recorded, not its value: a recorded false still goes to the camera
  // and switches automatic gain off.
  if (f.desired_auto_gain) {
    if (auto set = camera_bridge::enable_auto_gain(bridge_, handle, *f.desired_auto_gain); !set) return set;
  }
  return {};
}

// Can be called on a closed slot, where it just resets the state. The lease fields, last_error and
// the desired settings are left as they are, so a close in the middle of a lease does not end the
// lease.
void CameraSlot::close(CameraSlotFields& f) {
  // Emptying the field first means the handle is given back once at most, and the slot counts as
  // closed even if the bridge refuses.
  const auto handle = std::exchange(f.handle, std::nullopt);
  if (handle) {
    f.lifecycle = kClosing;
    auto code = camera_bridge::close_camera(bridge_, *handle);
    if (!code || code.value() != 0) {
      // A call that could not be made carries its own error; a call that returned a nonzero code
      // has its text fetched from the bridge.
      const std::string error = code ? camera_bridge::last_error_message(bridge_) : code.error();
      log_line(LogLevel::Warn, fmt::format("CameraManager: close failed. deviceId='{}', handle={}, error='{}'.",
                                           device_id, *handle, error));
    }
  }
  f.connected = false;
  f.frames_stalled = false;
  f.lifecycle = kClosed;
}

// Waiting on the condition gives up the slot lock, which the holder needs to finish its work and
// release. The lock is held again when the wait ends, so no new lease can slip in between the
// release and the close. With a poisoned lock it returns without closing.
void CameraSlot::close_when_released(std::optional<std::chrono::milliseconds> bound) {
  auto guard = fields.lock();
  if (!guard) return;
  auto& held = guard.value();
  const auto released = [&held] { return !held->lease_owner.has_value(); };
  if (!bound) {
    if (!held.wait(lease_released, released)) return;
  } else {
    // The deadline is fixed once from the steady clock, so early wakeups do not lengthen the wait
    // and changes of the system time do not affect it.
    auto waited = held.wait_until(lease_released, std::chrono::steady_clock::now() + *bound, released);
    if (!waited) return;
    if (!waited.value()) {
      // The predicate was still false at the deadline, so lease_owner holds a value and can be
      // read for the log line.
      log_line(LogLevel::Warn,
               fmt::format("CameraManager: lease not released in time; the camera is left to the bridge's release. "
                           "deviceId='{}', owner='{}', waitMs={}.",
                           device_id, lease_owner_text(*held->lease_owner), bound->count()));
      return;
    }
  }
  close(*held);
}

// Expects the slot lock to be held. Stalled frames override connected, lifecycle and last_error in
// the answer but not in the fields, so the stored values show again as soon as the flag is
// cleared.
CameraSlotStatus CameraSlot::status(const CameraSlotFields& f) const {
  CameraSlotStatus status;
  status.device_id = device_id;
  // A camera that stopped delivering frames reads as lost, whoever still holds its handle.
  status.connected = f.connected && !f.frames_stalled;
  status.lifecycle = f.frames_stalled ? std::string(kLost) : f.lifecycle;
  status.busy = f.lease_owner.has_value();
  status.busy_owner = f.lease_owner ? std::string(lease_owner_text(*f.lease_owner)) : std::string();
  status.last_error = f.frames_stalled ? AppError(codes::kCameraDeviceUnavailable).to_envelope() : f.last_error;
  return status;
}

// ---- CameraManager ----

CameraManager::CameraManager(camera_bridge::BridgeLibrary& bridge, std::shared_ptr<const UpdateHold> update_hold)
    : bridge_(bridge), update_hold_(std::move(update_hold)) {}

std::shared_ptr<CameraManager> CameraManager::create(std::shared_ptr<const UpdateHold> update_hold) {
  return create(camera_bridge::process_bridge(), std::move(update_hold));
}

std::shared_ptr<CameraManager> CameraManager::create(camera_bridge::BridgeLibrary& bridge,
                                                     std::shared_ptr<const UpdateHold> update_hold) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<CameraManager>(new CameraManager(bridge, std::move(update_hold)));
}

// Surrounding blanks do not make a second slot: " cam1 " and "cam1" give the same one. The id is
// not checked against real cameras, so an unknown id gets a slot too and fails later, when it is
// opened.
Result<std::shared_ptr<CameraSlot>> CameraManager::slot(std::string_view device_id) {
  const std::string_view trimmed = trim_unicode(device_id);
  if (trimmed.empty()) return fail(AppError(codes::kCameraDeviceIdMissing).to_envelope());
  {
    auto state = shutdown_.lock();
    if (!state) return fail(std::move(state).error());
    // Asked first so that a stop for an update is answered with the update's own error; if the
    // hold does not refuse, the general shutdown error below applies.
    if ((*state)->shut_down && update_hold_) {
      if (auto refused = update_hold_->refuse_if_stopped(); !refused) return fail(std::move(refused).error());
    }
    // The enclosing block ends the hold of the shutdown lock before the map lock is taken; the two
    // must not be nested.
    if ((*state)->shut_down || (*state)->closing_all > 0) return fail(shutting_down_error());
  }
  auto map = device_map_.lock();
  if (!map) return fail(std::move(map).error());
  auto& slots = **map;
  // try_emplace leaves a null pointer for a new id, which is filled in under the same hold of the
  // map lock, before another thread can look the entry up.
  auto [entry, inserted] = slots.try_emplace(std::string(trimmed));
  if (inserted) entry->second = std::make_shared<CameraSlot>(entry->first, bridge_);
  return entry->second;
}

// Answers for leased cameras too and does not open the camera. It takes the slot lock, so it waits
// while a camera operation is running on that slot.
Result<CameraSlotStatus> CameraManager::camera_status(std::string_view device_id) {
  auto slot = this->slot(device_id);
  if (!slot) return fail(std::move(slot).error());
  auto guard = slot.value()->fields.lock();
  if (!guard) return fail(std::move(guard).error());
  return slot.value()->status(**guard);
}

// The lease test and the body share one hold of the slot lock, so a lease cannot be taken between
// them. The return type is spelled out from the body because the early fail() returns could not be
// deduced to the same type. The body must not lock the slot again.
template <class Body>
auto CameraManager::on_unleased_slot(std::string_view device_id, Body body)
    -> decltype(body(std::declval<CameraSlot&>(), std::declval<CameraSlotFields&>())) {
  auto slot = this->slot(device_id);
  if (!slot) return fail(std::move(slot).error());
  auto guard = slot.value()->fields.lock();
  if (!guard) return fail(std::move(guard).error());
  if ((*guard)->lease_owner) return fail(camera_manager::busy_error(device_id, *(*guard)->lease_owner));
  return body(*slot.value(), **guard);
}

Result<void> CameraManager::connect(std::string_view device_id) {
  return on_unleased_slot(device_id,
                          [](CameraSlot& slot, CameraSlotFields& fields) { return slot.open_and_configure(fields); });
}

// Copies the references so that callers can lock slots, and wait on them, after the map lock is
// gone; otherwise one busy camera would hold up every lookup.
std::vector<std::shared_ptr<CameraSlot>> CameraManager::all_slots() {
  std::vector<std::shared_ptr<CameraSlot>> slots;
  auto map = device_map_.lock();
  if (!map) return slots;
  for (const auto& [id, slot] : **map) slots.push_back(slot);
  return slots;
}

// Raises the count before listing the slots, so that lookups are already refused while cameras are
// being closed. It is a count because calls may overlap: with two running it is 2, the first to
// end makes it 1, and slots are refused until the second makes it 0. The shutdown lock is not held
// during the waits.
void CameraManager::close_all(std::optional<std::chrono::milliseconds> lease_wait) {
  bool counted = false;
  if (auto state = shutdown_.lock()) {
    ++(*state)->closing_all;
    counted = true;
  }
  for (const auto& slot : all_slots()) slot->close_when_released(lease_wait);
  // Without the increment there must be no decrement: the unsigned count would wrap from 0 to its
  // largest value and refuse slots from then on.
  if (!counted) return;
  if (auto state = shutdown_.lock()) --(*state)->closing_all;
}

// The flag goes up before the slots are listed and is not taken back. The slots are handled one
// after another, each with its own deadline, so the waits add up: three cameras with leases that
// are not released take up to 3 x 5000 = 15000 ms with the default bound.
void CameraManager::shutdown(std::chrono::milliseconds lease_wait) {
  if (auto state = shutdown_.lock()) (*state)->shut_down = true;
  for (const auto& slot : all_slots()) slot->close_when_released(lease_wait);
}

Result<CameraLease> CameraManager::acquire_lease(std::string_view device_id, CameraLeaseOwner owner) {
  return on_unleased_slot(device_id, [owner](CameraSlot& slot, CameraSlotFields& f) -> Result<CameraLease> {
    // Each lease gets a new number, the first being 1, so a handle from lease 1 can be told from
    // the current lease 2 even when both have the same owner.
    f.lease_counter = next_nonzero(f.lease_counter);
    f.lease_generation = f.lease_counter;
    f.lease_owner = owner;
    f.lifecycle = std::string(lease_owner_text(owner));
    // The record shares ownership of the slot, so the slot lives as long as a copy of the lease
    // does. shared_from_this() works because slot() creates slots through make_shared.
    return CameraLease(std::make_shared<const CameraLease::Record>(slot.shared_from_this(), f.lease_generation, owner));
  });
}

// ---- command-side operations ----

template <class Store>
void CameraManager::record_desired(std::string_view device_id, Store store) {
  // A fresh lookup, which may be refused if a close began after the setter returned. The value is
  // then not recorded, and the setter still reports success because the camera did take it. There
  // is no lease test here, so a lease taken in between does not lose the value.
  auto slot = this->slot(device_id);
  if (!slot) return;
  if (auto guard = slot.value()->fields.lock()) store(**guard);
}

template <class Call>
auto CameraManager::slot_call(std::string_view device_id, std::optional<std::string_view> operation, Call call) {
  return on_unleased_slot(device_id, [&](CameraSlot& slot, CameraSlotFields& fields) {
    return camera_manager::run_with_recovery(slot, fields, operation,
                                             [&](std::int32_t handle) { return call(slot.bridge(), handle); });
  });
}

// Does not open a closed camera and succeeds on it. The desired settings stay, so the next
// operation that opens the camera restores them.
Result<void> CameraManager::disconnect(std::string_view device_id) {
  return on_unleased_slot(device_id, [](CameraSlot& slot, CameraSlotFields& fields) -> Result<void> {
    slot.close(fields);
    return {};
  });
}

Result<double> CameraManager::get_exposure(std::string_view device_id) {
  return slot_call(device_id, "get_exposure", camera_bridge::get_exposure);
}

// Does not use slot_call and record_desired, because the outcome must be recorded in the same hold
// as the camera work. After a lost connection the reopen first applies the old desired exposure,
// then the call sets the new one.
Result<std::pair<double, double>> CameraManager::set_exposure(std::string_view device_id, double exposure_ms) {
  return on_unleased_slot(device_id, [exposure_ms](CameraSlot& slot, CameraSlotFields& fields) {
    auto applied = camera_manager::run_with_recovery(slot, fields, "set_exposure", [&](std::int32_t handle) {
      return camera_manager::apply_exposure_or_put_back(slot.bridge(), handle, exposure_ms);
    });
    // Recorded in the same hold; every failure after the busy test clears both.
    fields.desired_exposure_ms = applied ? std::optional(applied->first) : std::nullopt;
    fields.desired_fps = applied ? std::optional(applied->second) : std::nullopt;
    return applied;
  });
}

Result<double> CameraManager::get_fps(std::string_view device_id) {
  return slot_call(device_id, "get_fps", camera_bridge::get_fps);
}

Result<void> CameraManager::set_fps(std::string_view device_id, double fps) {
  auto set = slot_call(device_id, "set_fps",
                       [fps](auto& bridge, std::int32_t handle) { return camera_bridge::set_fps(bridge, handle, fps); });
  // Stores the requested rate, not one read back. It is used by a reopen only when no exposure is
  // desired, as the exposure otherwise determines the rate.
  if (set) record_desired(device_id, [fps](CameraSlotFields& fields) { fields.desired_fps = fps; });
  return set;
}

Result<double> CameraManager::get_gain(std::string_view device_id) {
  return slot_call(device_id, "get_gain", camera_bridge::get_gain);
}

Result<void> CameraManager::set_gain(std::string_view device_id, double gain) {
  auto set = slot_call(device_id, "set_gain", [gain](auto& bridge, std::int32_t handle) {
    return camera_bridge::set_gain(bridge, handle, gain);
  });
  if (set) record_desired(device_id, [gain](CameraSlotFields& fields) { fields.desired_gain = gain; });
  return set;
}

Result<void> CameraManager::enable_auto_gain(std::string_view device_id, bool enable) {
  auto set = slot_call(device_id, "enable_auto_gain", [enable](auto& bridge, std::int32_t handle) {
    return camera_bridge::enable_auto_gain(bridge, handle, enable);
  });
  if (set) record_desired(device_id, [enable](CameraSlotFields& fields) { fields.desired_auto_gain = enable; });
  return set;
}

Result<std::pair<std::int32_t, std::int32_t>> CameraManager::get_resolution(std::string_view device_id) {
  return slot_call(device_id, "get_resolution", camera_bridge::get_resolution);
}

Result<void> CameraManager::set_resolution(std::string_view device_id, std::int32_t width, std::int32_t height) {
  auto set = slot_call(device_id, "set_resolution", [width, height](auto& bridge, std::int32_t handle) {
    return camera_bridge::set_resolution(bridge, handle, width, height);
  });
  if (set) {
    record_desired(device_id, [width, height](CameraSlotFields& fields) {
      fields.desired_resolution = std::make_pair(width, height);
    });
  }
  return set;
}

Result<CapturedFrame> CameraManager::capture_frame(std::string_view device_id) {
  return on_unleased_slot(device_id, [](CameraSlot& slot, CameraSlotFields& fields) {
    return camera_manager::capture_frame_with_recovery(slot, fields);
  });
}

Result<RecordingInfo> CameraManager::get_recording_info(std::string_view device_id) {
  return on_unleased_slot(device_id, [](CameraSlot& slot, CameraSlotFields& fields) {
    return camera_manager::get_recording_info_with_recovery(slot, fields, true);
  });
}

// No operation name is passed, so a lost connection is reported and the start is not repeated.
Result<void> CameraManager::start_recording(std::string_view device_id, const RecordingRequest& request) {
  auto path = camera_manager::recording_output_path(request);
  if (!path) return fail(std::move(path).error());
  return slot_call(device_id, std::nullopt, [&](auto& bridge, std::int32_t handle) -> Result<void> {
    // Tested inside the call, so the camera has been opened by then and a refusal is stored as the
    // slot's last_error. The slot lock keeps this test and the start together as seen by
    // recording_devices.
    if (update_hold_) {
      if (auto refused = update_hold_->refuse_if_held(); !refused) return refused;
    }
    return camera_bridge::start_recording_simple(bridge, handle, request, path.value());
  });
}

Result<void> CameraManager::stop_recording(std::string_view device_id) {
  // Goes through the same path as the other commands, so a closed camera is opened before the stop
  // is sent. A retry would first close the handle the recording was started on, hence no operation
  // name.
  return slot_call(device_id, std::nullopt, camera_bridge::stop_recording);
}

// Goes over the slots directly instead of through slot(), so it also answers during a close or
// shutdown and includes leased cameras. Closed cameras are skipped, not opened, and a camera whose
// statistics cannot be read is left out of the list.
std::vector<std::string> CameraManager::recording_devices() {
  std::vector<std::string> recording;
  for (const auto& slot : all_slots()) {
    auto fields = slot->fields.lock();
    if (!fields || !(*fields)->handle) continue;
    const auto info = camera_bridge::get_recording_info(bridge_, *(*fields)->handle);
    if (info && writes_recording_file(recording_status_of(*info))) recording.push_back(slot->device_id);
  }
  return recording;
}

// ---- helpers ----

namespace camera_manager {

namespace {

// The marks of a lost connection in an error text, the bridge's kind and message included.
constexpr std::string_view kLostConnectionMarks[] = {"invalid_handle",  "invalid camera handle", "not_connected",
                                                     "not connected",   "connection_lost",       "disconnected"};

}  // namespace

// Looks for a mark anywhere in the text: "Invalid Camera Handle 7" is lowered and contains
// "invalid camera handle", so it counts. The marks must therefore be written in lower case.
bool is_recoverable_error(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  for (const auto mark : kLostConnectionMarks) {
    if (lowered.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string handle_missing() { return AppError(codes::kCameraHandleMissing).to_envelope(); }

std::string handle_missing_after_recovery() { return AppError(codes::kCameraHandleMissingAfterRecovery).to_envelope(); }

// Called before the close, so the generation logged is that of the lost connection: 3 here is
// followed by 4 in the "connected" line of a successful reopen.
void log_recovery(const CameraSlot& slot, const CameraSlotFields& fields, std::string_view operation,
                  std::string_view error) {
  log_line(LogLevel::Warn,
           fmt::format("CameraManager: recovering operation. deviceId='{}', generation={}, operation='{}', error='{}'.",
                       slot.device_id, fields.connection_generation, operation, error));
}

Result<CapturedFrame> capture_frame_with_recovery(CameraSlot& slot, CameraSlotFields& fields) {
  return run_with_recovery(slot, fields, "capture_frame",
                           [&](std::int32_t handle) { return camera_bridge::capture_frame(slot.bridge(), handle); });
}

Result<RecordingInfo> get_recording_info_with_recovery(CameraSlot& slot, CameraSlotFields& fields, bool recover) {
  // The optional type is written out because a string literal and std::nullopt have no common type
  // for the conditional operator.
  return run_with_recovery(slot, fields, recover ? std::optional<std::string_view>("get_recording_info") : std::nullopt,
                           [&](std::int32_t handle) { return camera_bridge::get_recording_info(slot.bridge(), handle); });
}

Result<std::string> recording_output_path(const RecordingRequest& request) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's buffer, whereas localtime shares a static one between threads.
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 give "20240105.mp4". The name
  // holds no time of day, so it is the same for the whole day.
  const std::string default_name =
      fmt::format("{:04}{:02}{:02}.mp4", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  auto path = resolve_recording_path(request.file_path, default_name);
  if (!path) return fail(std::move(path).error());
  // The encoder opens the file on the recording thread with the first frame: a FIFO there would
  // hold that thread, and the stop that joins it, for good.
  const std::string text = to_utf8_lossy(path.value().string());
  if (auto target = camera_files::check_output_target(path.value(), text); !target) {
    return fail(std::move(target).error());
  }
  return text;
}

std::string busy_error(std::string_view device_id, CameraLeaseOwner owner) {
  return AppError(codes::kCameraBusy)
      .with_param("device_id", device_id)
      .with_param("owner", lease_owner_text(owner))
      .to_envelope();
}

Result<double> fps_for_exposure(double exposure_ms) {
  // The finite test is needed for NaN, which would pass the comparison with 0.
  if (!std::isfinite(exposure_ms) || exposure_ms <= 0) {
    return fail(AppError(codes::kCameraInvalidExposure).with_param("exposure_ms", exposure_ms).to_envelope());
  }
  const double fps = 1000.0 / exposure_ms;
  // A positive exposure can still be too small to invert: 1e-306 ms would give 1e309, which is
  // beyond the range of a double and becomes infinity.
  if (std::isinf(fps) || fps == 0) {
    return fail(AppError(codes::kCameraFpsDeriveFailed).with_param("exposure_ms", exposure_ms).to_envelope());
  }
  return fps;
}

// The rate is derived from the exposure the camera reports, not from the one asked for. Asked for
// 20 ms, a camera that settles on 25 ms is given 1000 / 25 = 40; if it then reports 39.9 and still
// 25 ms, the result is (25, 39.9).
Result<std::pair<double, double>> apply_exposure(camera_bridge::BridgeLibrary& bridge, std::int32_t handle,
                                                  double exposure_ms, bool* exposure_set) {
  if (auto set = camera_bridge::set_exposure(bridge, handle, exposure_ms); !set) return fail(std::move(set).error());
  // Set before the steps that can still fail, so the caller knows that the camera's exposure has
  // already changed.
  if (exposure_set != nullptr) *exposure_set = true;
  auto read_exposure = camera_bridge::get_exposure(bridge, handle);
  if (!read_exposure) return fail(std::move(read_exposure).error());
  auto fps = fps_for_exposure(read_exposure.value());
  if (!fps) return fail(std::move(fps).error());
  if (auto set = camera_bridge::set_fps(bridge, handle, fps.value()); !set) return fail(std::move(set).error());
  auto actual_fps = camera_bridge::get_fps(bridge, handle);
  if (!actual_fps) return fail(std::move(actual_fps).error());
  if (!std::isfinite(actual_fps.value()) || actual_fps.value() <= 0) {
    return fail(AppError(codes::kCameraInvalidFps).with_param("actual_fps", actual_fps.value()).to_envelope());
  }
  // Read again because setting the rate may have moved the exposure. The check that follows tests
  // only that the value is usable; the rate is not set a second time.
  read_exposure = camera_bridge::get_exposure(bridge, handle);
  if (!read_exposure) return fail(std::move(read_exposure).error());
  if (auto check = fps_for_exposure(read_exposure.value()); !check) return fail(std::move(check).error());
  return std::make_pair(read_exposure.value(), actual_fps.value());
}

Result<std::pair<double, double>> apply_exposure_or_put_back(camera_bridge::BridgeLibrary& bridge,
                                                              std::int32_t handle, double exposure_ms) {
  // A failed read does not stop the command; it only means there is nothing to put back later.
  const auto before = camera_bridge::get_exposure(bridge, handle);
  bool exposure_set = false;
  auto applied = apply_exposure(bridge, handle, exposure_ms, &exposure_set);
  // Nothing to undo on success, when the camera did not take the new exposure, or when the earlier
  // one is unknown.
  if (applied || !exposure_set || !before) return applied;
  // A failure here is logged and the original error is returned, so that run_with_recovery can
  // still recognise a lost connection in it and try again after a reopen.
  if (auto back = camera_bridge::set_exposure(bridge, handle, before.value()); !back) {
    log_line(LogLevel::Warn, fmt::format("CameraManager: the exposure before a refused one could not be set back. "
                                         "exposure_ms={}, error='{}'.",
                                         before.value(), back.error()));
  }
  return applied;
}

}  // namespace camera_manager

}  // namespace zanthore
