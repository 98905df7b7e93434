#pragma once
// AppState: the one shared application state, created once at start-up, handed to the framework
// as managed state and reachable from every command, hook and worker for the life of the process.
// Each part sits behind its own named lock (or holds its own locks) and is never replaced; the
// record itself is never locked as a whole. The camera manager, the MQTT runtime and session,
// the capture session, the sampling-device registry, the controlled-photo session and results,
// the preview stream and the capture pipeline join the record with their subsystems.

#include <cstdint>
#include <memory>

#include "camera/camera_manager.h"
#include "common/named_lock.h"
#include "ipc/pipeline_records.h"
#include "ipc/workflow_records.h"

namespace zanthore {

struct AppState {
  // First, so that it is built first and goes last.
  std::shared_ptr<CameraManager> camera_manager = CameraManager::create();
  std::shared_ptr<NamedMutex<std::uint64_t>> capture_preparation_settings = std::make_shared<NamedMutex<std::uint64_t>>(
      "sampling_devices.preparation_settings", kDefaultImagePatternSettleMs);
  std::shared_ptr<NamedMutex<UploadProgress>> upload_progress =
      std::make_shared<NamedMutex<UploadProgress>>("upload.progress");
};

}  // namespace zanthore
