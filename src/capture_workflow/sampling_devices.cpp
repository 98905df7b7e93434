/*
 * Holds the registration of the sampling devices: a request replaces the whole registry and may
 * set the image settle time, and a snapshot joins the registry with the session and runtime
 * records. The three commands at the end are thin wrappers that fetch a context, call one of these
 * functions and return its result as JSON. Registration nests its locks, registry outermost, while
 * the snapshot takes its locks one after another.
 */
#include "capture_workflow/sampling_devices.h"

#include <algorithm>
#include <cmath>

#include "common/text_util.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore {

namespace {

constexpr const char* kIdleMode = "idle";

// Zero, negative, infinite and NaN values count as not given.
std::optional<double> positive_finite(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

// Each value is judged by itself: exposure 20 with fps 0 keeps the exposure alone. If neither
// survives, the result is empty, so a present CameraSettings has at least one usable value.
std::optional<CameraSettings> kept_settings(const std::optional<CameraSettings>& sent) {
  if (!sent) return std::nullopt;
  CameraSettings kept{positive_finite(sent->exposure_ms), positive_finite(sent->fps)};
  if (!kept.exposure_ms && !kept.fps) return std::nullopt;
  return kept;
}

}  // namespace

namespace sampling_devices {

// The request is the complete list, not an addition: devices it leaves out are gone afterwards,
// and an empty list empties the registry.
Result<SamplingDevicesRuntime> set_sampling_devices_ready(const CaptureWorkflowContext& context,
                                                          const SetSamplingDevicesReadyRequest& request) {
  {
    auto registry = context.sampling_devices->lock();
    if (!registry) return fail(std::move(registry).error());
    auto& map = **registry;
    map.clear();

    std::string app_version;
    // An unreadable runtime record does not fail the registration; like a blank version, it leads
    // to the version from the context.
    if (auto runtime = mqtt_service::runtime_copy(*context.runtime)) app_version = runtime->app_version;
    if (is_blank(app_version)) app_version = context.app_version;

    for (const auto& item : request.devices) {
      // Trimming comes before the lookup, so "cam1" and " cam1 " are one device, and an id of
      // blanks alone is skipped without an error.
      const std::string device_id(trim_unicode(item.device_id));
      if (device_id.empty()) continue;
      std::string device_name = device_id;
      if (item.device_name && !is_blank(*item.device_name)) device_name = std::string(trim_unicode(*item.device_name));
      // For a repeated id the last entry wins. Each registered device starts idle, whatever mode
      // it had before.
      map.insert_or_assign(device_id, SamplingDevice{device_id, std::move(device_name), item.ready, item.init_ready,
                                                     kept_settings(item.camera_settings), kIdleMode, app_version, ""});
    }

    // Without settings in the request the earlier settle time stays. A given one is capped: 8000
    // becomes 5000, while 300 and 0 are kept.
    if (request.capture_preparation_settings) {
      auto settings = context.preparation_settings->lock();
      if (!settings) return fail(std::move(settings).error());
      **settings = std::min(request.capture_preparation_settings->image_pattern_settle_ms, kMaxImageWaitMs);
    }
  }
  // Without a workspace session nothing is published, and the registration still stands.
  (void)mqtt_service::queue_app_status(*context.mqtt_session, true, "set_sampling_devices_ready");
  // Called after the block above has released the registry, because the snapshot locks it again.
  return runtime_snapshot(context);
}

// The parts are read under separate locks, so a change between two blocks can show in one part and
// not in another. A failed lock gives an error, not a partial snapshot.
Result<SamplingDevicesRuntime> runtime_snapshot(const CaptureWorkflowContext& context) {
  SamplingDevicesRuntime snapshot;
  {
    auto session = context.mqtt_session->lock();
    if (!session) return fail(std::move(session).error());
    // With no session the platform id keeps its default, and the snapshot still succeeds.
    if (**session) snapshot.platform_id = (**session)->info.platform_id;
  }
  {
    auto runtime = mqtt_service::runtime_copy(*context.runtime);
    if (!runtime) return fail(std::move(runtime).error());
    snapshot.capture_mode = std::move(runtime->capture_mode);
    snapshot.app_version = std::move(runtime->app_version);
  }
  {
    auto registry = context.sampling_devices->lock();
    if (!registry) return fail(std::move(registry).error());
    for (const auto& [id, device] : **registry) snapshot.devices.push_back(device);
  }
  if (is_blank(snapshot.capture_mode)) snapshot.capture_mode = kIdleMode;
  return snapshot;
}

Result<CapturePreparationSettings> read_capture_preparation_settings(const CaptureWorkflowContext& context) {
  auto settings = context.preparation_settings->lock();
  if (!settings) return fail(std::move(settings).error());
  return CapturePreparationSettings{**settings};
}

}  // namespace sampling_devices

// The context is fetched inside each handler, at every call, and not once when the table is
// filled.
void add_sampling_device_commands(CommandTable& table, CaptureWorkflowContexts contexts) {
  table.add("set_sampling_devices_ready", CommandForm::Sync, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<SetSamplingDevicesReadyRequest>("request");
    if (!args) return fail(std::move(args).error());
    const auto& [request] = *args;
    auto snapshot = sampling_devices::set_sampling_devices_ready(contexts(), request);
    if (!snapshot) return fail(std::move(snapshot).error());
    return to_json(snapshot.value());
  });
  table.add("sampling_devices_runtime", CommandForm::Sync, [contexts](CommandCall&) -> Result<std::string> {
    auto snapshot = sampling_devices::runtime_snapshot(contexts());
    if (!snapshot) return fail(std::move(snapshot).error());
    return to_json(snapshot.value());
  });
  table.add("read_capture_preparation_settings", CommandForm::Sync, [contexts](CommandCall&) -> Result<std::string> {
    auto settings = sampling_devices::read_capture_preparation_settings(contexts());
    if (!settings) return fail(std::move(settings).error());
    return to_json(settings.value());
  });
}

}  // namespace zanthore
