#include "camera/camera_manager.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/app_log.h"
#include "common/error_code.h"
#include "common/text_util.h"

namespace zanthore {

namespace {

constexpr std::string_view kClosed = "closed";
constexpr std::string_view kOpening = "opening";
constexpr std::string_view kConnectedIdle = "connected_idle";
constexpr std::string_view kFaulted = "faulted";
constexpr std::string_view kClosing = "closing";

std::string shutting_down_error() { return AppError("camera.manager_shutting_down").to_envelope(); }

// The next number of a counter that is never 0 once counted.
std::uint64_t next_nonzero(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

}  // namespace

std::string_view lease_owner_text(CameraLeaseOwner owner) {
  switch (owner) {
    case CameraLeaseOwner::preview: return "preview";
    case CameraLeaseOwner::manual_capture: return "manual_capture";
    case CameraLeaseOwner::auto_exposure: return "auto_exposure";
    case CameraLeaseOwner::controlled_photo: return "controlled_photo";
  }
  return "";
}

// ---- CameraSlot ----

CameraSlot::CameraSlot(std::string id, camera_bridge::BridgeLibrary& bridge) : device_id(std::move(id)), bridge_(bridge) {}

Result<void> CameraSlot::open_and_configure(CameraSlotFields& f) {
  if (f.connected && f.handle) return {};
  f.lifecycle = kOpening;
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
  if (auto connected = camera_bridge::connect(bridge_, handle); !connected) {
    (void)camera_bridge::close_camera(bridge_, handle);
    return faulted(std::move(connected).error());
  }

  f.handle = handle;
  f.connected = true;
  f.connection_generation = next_nonzero(f.connection_generation);
  f.lifecycle = kConnectedIdle;

  if (auto applied = reapply_desired(f, handle); !applied) {
    f.last_error = applied.error();
    close(f);
    f.lifecycle = kFaulted;
    return applied;
  }
  log_line("info", kBackendSource,
           fmt::format("CameraManager: connected. deviceId='{}', generation={}, handle={}.", device_id,
                       f.connection_generation, handle));
  return {};
}

Result<void> CameraSlot::reapply_desired(CameraSlotFields& f, std::int32_t handle) {
  if (f.desired_resolution) {
    const auto [width, height] = *f.desired_resolution;
    if (auto set = camera_bridge::set_resolution(bridge_, handle, width, height); !set) return set;
  }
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
  if (f.desired_auto_gain) {
    if (auto set = camera_bridge::enable_auto_gain(bridge_, handle, *f.desired_auto_gain); !set) return set;
  }
  return {};
}

void CameraSlot::close(CameraSlotFields& f) {
  const auto handle = std::exchange(f.handle, std::nullopt);
  if (handle) {
    f.lifecycle = kClosing;
    auto code = camera_bridge::close_camera(bridge_, *handle);
    if (!code || code.value() != 0) {
      const std::string error = code ? camera_bridge::last_error_message(bridge_) : code.error();
      log_line("warn", kBackendSource,
               fmt::format("CameraManager: close failed. deviceId='{}', handle={}, error='{}'.", device_id, *handle,
                           error));
    }
  }
  f.connected = false;
  f.lifecycle = kClosed;
}

void CameraSlot::close_when_released(std::optional<std::chrono::milliseconds> bound) {
  auto guard = fields.lock();
  if (!guard) return;
  auto& held = guard.value();
  const auto released = [&held] { return !held->lease_owner.has_value(); };
  if (!bound) {
    if (!held.wait(lease_released, released)) return;
  } else {
    auto waited = held.wait_until(lease_released, std::chrono::steady_clock::now() + *bound, released);
    if (!waited) return;
    if (!waited.value()) {
      log_line("warn", kBackendSource,
               fmt::format("CameraManager: lease not released in time; the camera is left to the bridge's release. "
                           "deviceId='{}', owner='{}', waitMs={}.",
                           device_id, lease_owner_text(*held->lease_owner), bound->count()));
      return;
    }
  }
  close(*held);
}

CameraSlotStatus CameraSlot::status(const CameraSlotFields& f) const {
  CameraSlotStatus status;
  status.device_id = device_id;
  status.connected = f.connected;
  status.lifecycle = f.lifecycle;
  status.busy = f.lease_owner.has_value();
  status.busy_owner = f.lease_owner ? std::string(lease_owner_text(*f.lease_owner)) : std::string();
  status.last_error = f.last_error;
  return status;
}

// ---- CameraManager ----

CameraManager::CameraManager(camera_bridge::BridgeLibrary& bridge) : bridge_(bridge) {}

std::shared_ptr<CameraManager> CameraManager::create() { return create(camera_bridge::process_bridge()); }

std::shared_ptr<CameraManager> CameraManager::create(camera_bridge::BridgeLibrary& bridge) {
  return std::shared_ptr<CameraManager>(new CameraManager(bridge));
}

Result<std::shared_ptr<CameraSlot>> CameraManager::slot(std::string_view device_id) {
  const std::string_view trimmed = trim_unicode(device_id);
  if (trimmed.empty()) return fail(AppError("camera.device_id_missing").to_envelope());
  {
    auto state = shutdown_.lock();
    if (!state) return fail(std::move(state).error());
    if ((*state)->shut_down || (*state)->closing_all > 0) return fail(shutting_down_error());
  }
  auto map = device_map_.lock();
  if (!map) return fail(std::move(map).error());
  auto& slots = **map;
  auto [entry, inserted] = slots.try_emplace(std::string(trimmed));
  if (inserted) entry->second = std::make_shared<CameraSlot>(entry->first, bridge_);
  return entry->second;
}

Result<CameraSlotStatus> CameraManager::camera_status(std::string_view device_id) {
  auto slot = this->slot(device_id);
  if (!slot) return fail(std::move(slot).error());
  auto guard = slot.value()->fields.lock();
  if (!guard) return fail(std::move(guard).error());
  return slot.value()->status(**guard);
}

Result<void> CameraManager::connect(std::string_view device_id) {
  auto slot = this->slot(device_id);
  if (!slot) return fail(std::move(slot).error());
  auto guard = slot.value()->fields.lock();
  if (!guard) return fail(std::move(guard).error());
  auto& f = **guard;
  if (f.lease_owner) return fail(camera_manager::busy_error(device_id, *f.lease_owner));
  return slot.value()->open_and_configure(f);
}

std::vector<std::shared_ptr<CameraSlot>> CameraManager::all_slots() {
  std::vector<std::shared_ptr<CameraSlot>> slots;
  auto map = device_map_.lock();
  if (!map) return slots;
  for (const auto& [id, slot] : **map) slots.push_back(slot);
  return slots;
}

void CameraManager::close_all() {
  bool counted = false;
  if (auto state = shutdown_.lock()) {
    ++(*state)->closing_all;
    counted = true;
  }
  for (const auto& slot : all_slots()) slot->close_when_released();
  if (!counted) return;
  if (auto state = shutdown_.lock()) --(*state)->closing_all;
}

void CameraManager::shutdown(std::chrono::milliseconds lease_wait) {
  if (auto state = shutdown_.lock()) (*state)->shut_down = true;
  for (const auto& slot : all_slots()) slot->close_when_released(lease_wait);
}

// ---- helpers ----

namespace camera_manager {

std::string busy_error(std::string_view device_id, CameraLeaseOwner owner) {
  return AppError("camera.busy")
      .with_param("device_id", device_id)
      .with_param("owner", lease_owner_text(owner))
      .to_envelope();
}

Result<double> fps_for_exposure(double exposure_ms) {
  if (!std::isfinite(exposure_ms) || exposure_ms <= 0) {
    return fail(AppError("camera.invalid_exposure").with_param("exposure_ms", exposure_ms).to_envelope());
  }
  const double fps = 1000.0 / exposure_ms;
  if (std::isinf(fps) || fps == 0) {
    return fail(AppError("camera.fps_derive_failed").with_param("exposure_ms", exposure_ms).to_envelope());
  }
  return fps;
}

Result<std::pair<double, double>> apply_exposure(camera_bridge::BridgeLibrary& bridge, std::int32_t handle,
                                                  double exposure_ms) {
  if (auto set = camera_bridge::set_exposure(bridge, handle, exposure_ms); !set) return fail(std::move(set).error());
  auto read_exposure = camera_bridge::get_exposure(bridge, handle);
  if (!read_exposure) return fail(std::move(read_exposure).error());
  auto fps = fps_for_exposure(read_exposure.value());
  if (!fps) return fail(std::move(fps).error());
  if (auto set = camera_bridge::set_fps(bridge, handle, fps.value()); !set) return fail(std::move(set).error());
  auto actual_fps = camera_bridge::get_fps(bridge, handle);
  if (!actual_fps) return fail(std::move(actual_fps).error());
  if (!std::isfinite(actual_fps.value()) || actual_fps.value() <= 0) {
    return fail(AppError("camera.invalid_fps").with_param("actual_fps", actual_fps.value()).to_envelope());
  }
  read_exposure = camera_bridge::get_exposure(bridge, handle);
  if (!read_exposure) return fail(std::move(read_exposure).error());
  if (auto check = fps_for_exposure(read_exposure.value()); !check) return fail(std::move(check).error());
  return std::make_pair(read_exposure.value(), actual_fps.value());
}

}  // namespace camera_manager

}  // namespace zanthore
