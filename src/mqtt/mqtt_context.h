#pragma once
// The parts the workspace session and its commands work on. Holds its parts, not the program's
// whole state: the program builds one for every command call from what it owns.

#include <functional>
#include <memory>

#include "camera/camera_manager.h"
#include "capture_pipeline/capture_pipeline.h"
#include "common/named_lock.h"
#include "ipc/workflow_records.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"

namespace zanthore {

struct WorkspaceMqttContext {
  // The entered session ("workspace_mqtt.session"); absent until a workspace is entered.
  std::shared_ptr<WorkspaceMqttSessionSlot> session;
  // The record the page polls ("workspace_mqtt.runtime"); the worker gets its own share.
  std::shared_ptr<mqtt_service::RuntimeRecord> runtime;
  // The registry whose devices the app status and the last will list.
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices;
  // Leaving closes every camera.
  std::shared_ptr<CameraManager> camera_manager;
  // Entering installs the upload-completed notifier here.
  std::shared_ptr<CapturePipeline> capture_pipeline;
};

// Builds the context of one command call.
using WorkspaceMqttContexts = std::function<WorkspaceMqttContext()>;

}  // namespace zanthore
