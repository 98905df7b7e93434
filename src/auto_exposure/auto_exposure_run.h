#pragma once
// The auto exposure run: every ready sampling device the SDK lists is leased for auto exposure,
// probed, then photographed at the ten sample exposures while the projectors show black and again
// while they show white at the operator's brightness; each camera gets the estimated exposure (or
// the default one), applied and stored in the registry.
//
// Runs on one blocking-pool thread for its whole length, with blocking sleeps and polls; the
// cameras' leases are held until it returns. Locks are taken one at a time through the helpers it
// calls (sampling_devices.map, workspace_mqtt.runtime, workspace_mqtt.session, capture_session.state,
// the slot locks). The run does not look at the capture session's cancel request, but ends when its
// page leaves the workspace.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "auto_exposure/gamma_signalling.h"
#include "camera/camera_lease.h"
#include "camera/camera_manager.h"
#include "camera/frame_images.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/capture_timings.h"
#include "common/result.h"
#include "ipc/camera_result_records.h"
#include "ipc/log_records.h"
#include "ipc/workspace_claim.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"
#include "preview_stream/preview_stream.h"

namespace zanthore::auto_exposure {

// After every exposure change, before the frame that should show it.
inline constexpr std::chrono::milliseconds kExposureSettle{50};
// The exposure of a camera that could not be estimated: five sample steps.
inline constexpr int kDefaultExposureSteps = 5;

// The parts the run and its command work on. Holds its parts, not the program's whole state; the
// program builds one for every command call.
struct AutoExposureContext {
  std::shared_ptr<CameraManager> camera_manager;
  std::shared_ptr<mqtt_service::RuntimeRecord> runtime;
  // The workspace session's slot, for the gamma publications.
  std::shared_ptr<WorkspaceMqttSessionSlot> mqtt_session;
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices;
  std::shared_ptr<CaptureSession> capture_session;
  std::shared_ptr<PreviewStreamSlot> preview_stream;
  CaptureTimings timings;
  // The workspace's claim the run began under: it goes on only while that claim is current.
  ActClaim claim;
};
using AutoExposureContexts = std::function<AutoExposureContext()>;

// One camera during a run.
struct AutoExposureCamera {
  SamplingDevice registry_record;
  CameraDevice device;
  CameraLease lease;
  std::vector<LumaFrame> black_frames;
  std::vector<LumaFrame> white_frames;
  bool excluded = false;  // a capture step failed; skipped by everything after it
};

struct AutoExposureTimings {
  GammaAckTiming ack;  // per phase
  std::chrono::milliseconds settle = kExposureSettle;
};

// For each sample: every camera still in is set to the exposure, one shared settle, then every
// camera still in is captured and its grey frame appended to the phase's list. A failing camera is
// excluded with its warn line and left out from then on. Before each sample `go_on` is asked: its
// error ends the captures.
Result<void> capture_sample_frames(std::span<AutoExposureCamera> cameras, std::span<const double> samples,
                                   GammaPhase phase, std::chrono::milliseconds settle = kExposureSettle,
                                   const StepCheck& go_on = {});

// The result of an applied exposure: the read-back values, or the applied exposure and the frame
// rate it allows where the camera gave none (a value that is not a positive finite number counts
// as none).
AutoExposureCameraResult applied_camera_result(const CameraDevice& device, double applied_ms,
                                               std::optional<double> read_back_ms, std::optional<double> read_back_fps);

// The run itself. Fails with auto_exposure.brightness_out_of_range, .no_ready_sampling_devices,
// .no_camera_devices, .no_supported_cameras, .mqtt_wait_timeout {action}, .all_cameras_failed,
// the MQTT service's publication error or a poisoned-lock error; per-camera problems only exclude
// the camera or give it the default exposure. The run holds to the claim it began under and to its
// page's stay in the workspace: each step that drives a camera or publishes to the projectors
// begins only while that claim is current and the page has not left, and the first step that finds
// otherwise ends the run with workspace.claim_lost (another entry took the workspace) or
// workspace.left (its page left), as does mqtt.session_inactive a session that closes under the
// phase under way. The run then applies and stores no exposure, and ends the phase under way on the
// projectors it lit, through the session it began on, before that session closes (which waits for
// it, up to kOpenActsEndWait): nothing reaches the projectors of a workspace another entry took.
Result<std::vector<AutoExposureCameraResult>> run_auto_exposure(const AutoExposureContext& context, double brightness,
                                                                const AutoExposureTimings& timings = {});

}  // namespace zanthore::auto_exposure
