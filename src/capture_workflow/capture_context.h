#pragma once
// The parts the capture workflows and the sampling-device registry work on. Holds its parts, not
// the program's whole state: the program builds one for every command call from what it owns, and
// the preview, an area above this one, comes in as the one callback it installs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_manager.h"
#include "capture_pipeline/capture_pipeline.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/capture_timings.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"

namespace zanthore {

struct CaptureWorkflowContext {
  std::shared_ptr<CameraManager> camera_manager;
  std::shared_ptr<mqtt_service::RuntimeRecord> runtime;
  // The workspace session's slot, for publications and the session's platform id.
  std::shared_ptr<WorkspaceMqttSessionSlot> mqtt_session;
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices;
  std::shared_ptr<NamedMutex<std::uint64_t>> preparation_settings;
  std::shared_ptr<CaptureSession> capture_session;
  std::shared_ptr<CapturePipeline> capture_pipeline;
  CaptureTimings timings;
  // Stops a live preview of one of these cameras, giving the reason; a preview of another camera
  // keeps running. Absent: there is no preview to stop.
  std::function<Result<void>(const std::vector<std::string>& device_ids, std::string_view reason)> stop_preview_of;
  // The program's version, for registry records while the runtime record names none.
  std::string app_version;
};

// Builds the context of one command call.
using CaptureWorkflowContexts = std::function<CaptureWorkflowContext()>;

}  // namespace zanthore
