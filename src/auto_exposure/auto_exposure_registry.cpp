/*
 * Copies the ready device records out of the shared registry for an exposure run, and later writes
 * the applied exposures back into the same map. Each function takes the map's lock for itself and
 * hands out no reference into the map, so a record can disappear between the two calls and the
 * write-back looks every id up again. Finding no ready device is an error for the caller, while
 * trouble in the write-back ends in warn lines.
 */
#include "auto_exposure/auto_exposure_registry.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore::auto_exposure {

Result<std::vector<SamplingDevice>> ready_sampling_devices(NamedMutex<SamplingDeviceMap>& registry) {
  std::vector<SamplingDevice> ready;
  {
    // The inner block ends the lock before the sort, which needs only the copies.
    auto map = registry.lock();
    if (!map) return fail(std::move(map).error());
    for (const auto& [id, device] : **map) {
      if (device.ready) ready.push_back(device);
    }
  }
  if (ready.empty()) return fail(AppError(codes::kAutoExposureNoReadySamplingDevices).to_envelope());
  // The map has no order of its own; a fixed one keeps the logs of two runs comparable.
  std::sort(ready.begin(), ready.end(),
            [](const SamplingDevice& a, const SamplingDevice& b) { return a.device_id < b.device_id; });
  return ready;
}

void persist_exposures(NamedMutex<SamplingDeviceMap>& registry, std::span<const AutoExposureCameraResult> results) {
  auto map = registry.lock();
  if (!map) {
    log_line("warn", kBackendSource,
             fmt::format("auto exposure persist failed to lock sampling devices: {}", map.error()));
    return;
  }
  for (const AutoExposureCameraResult& result : results) {
    const double exposure = result.estimated_exposure_ms;
    // The finite check is needed beside the sign check: a NaN compares false with 0 and would
    // pass.
    if (!std::isfinite(exposure) || exposure <= 0) {
      log_line("warn", kBackendSource,
               fmt::format("auto exposure persist skipped invalid exposure: device_id='{}', exposureMs={}.",
                           result.device_id, exposure));
      continue;
    }
    // A lookup with find cannot create a record for a device that has gone.
    auto record = (*map)->find(result.device_id);
    if (record == (*map)->end()) {
      log_line("warn", kBackendSource,
               fmt::format("auto exposure persist skipped unregistered device: device_id='{}'.", result.device_id));
      continue;
    }
    // The registry keeps only positive finite values; a frame rate that is not one stays unset.
    std::optional<double> fps;
    if (std::isfinite(result.fps) && result.fps > 0) fps = result.fps;
    // The whole settings value is replaced, so a frame rate stored earlier does not survive a
    // result without a usable one.
    record->second.camera_settings = CameraSettings{exposure, fps};
    log_line("info", kBackendSource,
             fmt::format("auto exposure persisted exposure to sampling device: device_id='{}', exposureMs={:.3f}.",
                         result.device_id, exposure));
  }
}

}  // namespace zanthore::auto_exposure
