#include "auto_exposure/auto_exposure_run.h"

#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "auto_exposure/auto_exposure_registry.h"
#include "auto_exposure/exposure_estimate.h"
#include "camera/camera_devices.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore::auto_exposure {

namespace {

std::vector<std::string> cameras_still_in(std::span<const AutoExposureCamera> cameras) {
  std::vector<std::string> ids;
  for (const AutoExposureCamera& camera : cameras) {
    if (!camera.excluded) ids.push_back(camera.device.device_id);
  }
  return ids;
}

bool positive_finite(std::optional<double> value) { return value && std::isfinite(*value) && *value > 0; }

// Whether the run may take its next step, asked before each: its claim still current (else
// workspace.claim_lost: another entry took the workspace), its own page not leaving the workspace
// (else workspace.left), and the session of the phase under way, if any, not closing (else
// mqtt.session_inactive: the program closes it). Never waits for a command that holds the claim.
Result<void> may_go_on(const AutoExposureContext& context, const mqtt_service::SessionLine* line = nullptr) {
  if (auto held = context.claim.check(codes::kWorkspaceClaimLost); !held) return held;
  if (context.capture_session) {
    auto stop = context.capture_session->stop_requested();
    if (!stop) return fail(std::move(stop).error());
    if (*stop == CaptureStop::WorkspaceClosing) return fail(AppError(codes::kWorkspaceLeft).to_envelope());
  }
  if (line != nullptr && line->acts && line->acts->closing()) {
    return fail(AppError(codes::kMqttSessionInactive).to_envelope());
  }
  return {};
}

// The session a phase starts on, taken from the workspace's slot while the run's claim is current,
// so that it is never the session of a workspace another entry took.
Result<mqtt_service::SessionLine> phase_line(const AutoExposureContext& context) {
  std::optional<mqtt_service::SessionLine> line;
  auto taken = context.claim.while_current(
      [&]() -> Result<void> {
        auto stored = mqtt_service::session_line(*context.mqtt_session);
        if (!stored) return fail(std::move(stored).error());
        line = std::move(*stored);
        return {};
      },
      codes::kWorkspaceClaimLost);
  if (!taken) return fail(std::move(taken).error());
  return std::move(*line);
}

// Leases, connects and probes each listed camera that is registered as ready, in list order; ends
// before a camera with the error of may_go_on.
Result<std::vector<AutoExposureCamera>> select_cameras(const AutoExposureContext& context,
                                                       const std::vector<SamplingDevice>& ready,
                                                       const std::vector<CameraDevice>& listed,
                                                       double probe_exposure_ms, std::chrono::milliseconds settle) {
  std::vector<AutoExposureCamera> cameras;
  for (const CameraDevice& device : listed) {
    if (auto going = may_go_on(context); !going) return fail(std::move(going).error());
    const SamplingDevice* record = nullptr;
    for (const SamplingDevice& candidate : ready) {
      if (candidate.device_id == device.device_id) record = &candidate;
    }
    if (record == nullptr) {
      log_line(LogLevel::Warn,
               fmt::format("auto exposure skipped unregistered camera: device_id='{}'.", device.device_id));
      continue;
    }
    auto lease = context.camera_manager->acquire_lease(device.device_id, CameraLeaseOwner::auto_exposure);
    Result<void> connected = lease ? lease->ensure_connected() : Result<void>(fail(lease.error()));
    if (!connected) {
      log_line(LogLevel::Warn, fmt::format("auto exposure excluded camera on open/connect: device_id='{}', error='{}'.",
                                           device.device_id, connected.error()));
      continue;
    }
    // The probe: the camera takes an exposure and gives a frame the estimate can read.
    Result<void> probed = [&]() -> Result<void> {
      if (auto set = lease->set_exposure(probe_exposure_ms); !set) return fail(std::move(set).error());
      std::this_thread::sleep_for(settle);
      auto frame = lease->capture_frame();
      if (!frame) return fail(std::move(frame).error());
      if (auto luma = frame_to_luma(*frame); !luma) return fail(std::move(luma).error());
      return {};
    }();
    if (!probed) {
      log_line(LogLevel::Warn, fmt::format("auto exposure excluded unsupported camera: device_id='{}', error='{}'.",
                                           device.device_id, probed.error()));
      continue;
    }
    cameras.push_back(AutoExposureCamera{*record, device, *lease, {}, {}, false});
  }
  return cameras;
}

// One gamma phase: the projectors asked to show it and acknowledged, the samples taken, the phase
// ended. The phase goes on the session it began on, which stays open until the phase is ended on
// it: whatever ends the phase after its start went out (a failed wait or capture, another entry,
// the run's page leaving, the session closing, a failed end publication), the end goes to the
// projectors the start lit, once more when the first end failed, and never to the projectors of a
// workspace another entry took.
Result<void> run_gamma_phase(const AutoExposureContext& context, std::span<AutoExposureCamera> cameras,
                             std::span<const double> samples, GammaPhase phase, std::optional<double> brightness,
                             const AutoExposureTimings& timings) {
  const bool black = phase == GammaPhase::Black;
  const std::string_view start_action = black ? kStartGammaBlack : kStartGammaWhite;
  const std::string_view end_action = black ? kEndGammaBlack : kEndGammaWhite;
  // With every camera excluded there is nobody to ask for, and so no acknowledgement to wait for.
  if (cameras_still_in(cameras).empty()) return {};

  auto baseline = gamma_ack_baseline(*context.runtime, phase);
  if (!baseline) return fail(std::move(baseline).error());
  auto line = phase_line(context);
  if (!line) return fail(std::move(line).error());
  const auto open = line->acts->hold();
  if (!open) return fail(AppError(codes::kMqttSessionInactive).to_envelope());
  const StepCheck go_on = [&] { return may_go_on(context, &*line); };
  if (auto going = go_on(); !going) return going;
  if (auto started = publish_gamma_action(*line, start_action, cameras_still_in(cameras), brightness); !started) {
    return started;
  }
  Result<void> outcome = wait_gamma_ack(*context.runtime, phase, *baseline, timings.ack, go_on);
  if (outcome) outcome = capture_sample_frames(cameras, samples, phase, timings.settle, go_on);
  if (outcome) outcome = publish_gamma_action(*line, end_action, cameras_still_in(cameras));
  if (!outcome) {
    if (auto cleanup = publish_gamma_action(*line, end_action, cameras_still_in(cameras)); !cleanup) {
      log_line(LogLevel::Warn, fmt::format("auto exposure cleanup {} failed: {}", end_action, cleanup.error()));
    }
  }
  return outcome;
}

}  // namespace

Result<void> capture_sample_frames(std::span<AutoExposureCamera> cameras, std::span<const double> samples,
                                   GammaPhase phase, std::chrono::milliseconds settle, const StepCheck& go_on) {
  for (const double exposure : samples) {
    if (go_on) {
      if (auto going = go_on(); !going) return going;
    }
    for (AutoExposureCamera& camera : cameras) {
      if (camera.excluded) continue;
      if (auto set = camera.lease.set_exposure(exposure); !set) {
        camera.excluded = true;
        log_line(LogLevel::Warn,
                 fmt::format(
                     "auto exposure excluded camera on set_exposure: device_id='{}', exposure_ms={:.3f}, error='{}'.",
                     camera.device.device_id, exposure, set.error()));
      }
    }
    std::this_thread::sleep_for(settle);
    for (AutoExposureCamera& camera : cameras) {
      if (camera.excluded) continue;
      auto frame = camera.lease.capture_frame();
      auto luma = frame ? frame_to_luma(*frame) : Result<LumaFrame>(fail(frame.error()));
      if (!luma) {
        camera.excluded = true;
        log_line(
            LogLevel::Warn,
            fmt::format("auto exposure excluded camera on capture: device_id='{}', exposure_ms={:.3f}, error='{}'.",
                        camera.device.device_id, exposure, luma.error()));
        continue;
      }
      (phase == GammaPhase::Black ? camera.black_frames : camera.white_frames).push_back(std::move(*luma));
    }
  }
  return {};
}

AutoExposureCameraResult applied_camera_result(const CameraDevice& device, double applied_ms,
                                               std::optional<double> read_back_ms,
                                               std::optional<double> read_back_fps) {
  const double exposure = positive_finite(read_back_ms) ? *read_back_ms : applied_ms;
  const double fps = positive_finite(read_back_fps) ? *read_back_fps : 1000.0 / applied_ms;
  return {device.device_id, device.device_name, exposure, fps};
}

Result<std::vector<AutoExposureCameraResult>> run_auto_exposure(const AutoExposureContext& context, double brightness,
                                                                const AutoExposureTimings& timings) {
  if (auto checked = check_brightness(brightness); !checked) return fail(std::move(checked).error());
  const std::vector<double> samples = sample_exposures();

  auto ready = ready_sampling_devices(*context.sampling_devices);
  if (!ready) return fail(std::move(ready).error());
  auto listing = camera_commands::list_sdk_devices(context.camera_manager->bridge());
  if (!listing) return fail(std::move(listing).error());
  if (listing->devices.empty()) return fail(AppError(codes::kAutoExposureNoCameraDevices).to_envelope());

  // Declared before any lease is taken: the leases go when the run returns, whatever the outcome.
  auto selected = select_cameras(context, *ready, listing->devices, samples.front(), timings.settle);
  if (!selected) return fail(std::move(selected).error());
  std::vector<AutoExposureCamera> cameras = std::move(*selected);
  if (cameras.empty()) return fail(AppError(codes::kAutoExposureNoSupportedCameras).to_envelope());

  if (auto black = run_gamma_phase(context, cameras, samples, GammaPhase::Black, std::nullopt, timings); !black) {
    return fail(std::move(black).error());
  }
  if (auto white = run_gamma_phase(context, cameras, samples, GammaPhase::White, brightness, timings); !white) {
    return fail(std::move(white).error());
  }

  const double default_exposure = kDefaultExposureSteps * samples.front();
  auto apply = [](AutoExposureCamera& camera, double exposure) -> Result<AutoExposureCameraResult> {
    auto set = camera.lease.set_exposure(exposure);
    if (!set) return fail(std::move(set).error());
    return applied_camera_result(camera.device, exposure, set->first, set->second);
  };
  std::vector<AutoExposureCameraResult> results;
  for (AutoExposureCamera& camera : cameras) {
    if (auto going = may_go_on(context); !going) return fail(std::move(going).error());
    const std::string& id = camera.device.device_id;
    if (camera.excluded || camera.black_frames.size() != samples.size() ||
        camera.white_frames.size() != samples.size()) {
      auto applied = apply(camera, default_exposure);
      if (applied) {
        results.push_back(std::move(*applied));
      } else {
        log_line(LogLevel::Warn,
                 fmt::format("auto exposure skip camera after capture failure: device_id='{}', error='{}'.", id,
                             applied.error()));
      }
      continue;
    }
    // An estimate that fails (a scene the projectors do not light) is the default, without a word.
    auto estimated = estimate_camera_exposure(samples, camera.black_frames, camera.white_frames);
    const double exposure = estimated ? *estimated : default_exposure;
    camera.black_frames.clear();
    camera.white_frames.clear();
    auto applied = apply(camera, exposure);
    if (!applied) {
      log_line(LogLevel::Warn,
               fmt::format("auto exposure apply failed, trying default exposure: device_id='{}', error='{}'.", id,
                           applied.error()));
      applied = apply(camera, default_exposure);
      if (!applied) {
        log_line(LogLevel::Warn,
                 fmt::format("auto exposure default apply failed, skipping camera: device_id='{}', error='{}'.", id,
                             applied.error()));
        continue;
      }
    }
    results.push_back(std::move(*applied));
  }
  if (results.empty()) return fail(AppError(codes::kAutoExposureAllCamerasFailed).to_envelope());

  if (auto going = may_go_on(context); !going) return fail(std::move(going).error());
  persist_exposures(*context.sampling_devices, results);
  return results;
}

}  // namespace zanthore::auto_exposure
