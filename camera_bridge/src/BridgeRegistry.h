// The process-wide map from camera handles to camera contexts, and the guard through which every
// handle export reaches its camera.
//
// Locks: the registry lock guards the handle and identifier maps and the handle counter only; it
// is never held across a call into the core or while waiting for a context lock. Each context's
// own lock is held for the whole of one camera operation, so calls on one handle run one at a
// time and a close waits for the call in progress. The two are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/CameraAdapter.h"
#include "vrex_camera/CameraInterface.h"

namespace vrex::bridge {

// One open handle. Shared by the registry and by every call in progress on it.
struct CameraContext {
    std::shared_ptr<CameraAdapter> adapter;  // cleared by the close sequence
    CameraInfo info;                         // copied once at open
    std::string requested_device_id;         // the identifier as the caller gave it
    std::mutex mutex;
    bool closing = false;  // set under mutex when the close sequence starts; never cleared
};

// Holds a context, its lock and the adapter for one camera operation. Members are declared so that
// they go in the order adapter, lock, context.
struct LockedCameraContext {
    std::shared_ptr<CameraContext> context;
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<CameraAdapter> adapter;
};

// Throws std::runtime_error "Invalid camera handle" or "Camera handle is closing".
LockedCameraContext lockCameraContext(std::int32_t handle);

// Stops recording, preview and capture and disconnects, each step's failure ignored, then drops
// the adapter. Waits for the operation in progress on the context.
void closeCameraContext(const std::shared_ptr<CameraContext>& context) noexcept;

// Records a failed adapter call: the adapter's error as "camera_error", or the fallback as a
// bridge error when there is no adapter.
void recordCameraError(const std::shared_ptr<CameraAdapter>& adapter, const std::string& fallback);

// The registry steps of the handle exports; each returns the export's code.
std::int32_t openCamera(const char* device_id, std::int32_t* out_handle);
std::int32_t closeCamera(std::int32_t handle);
std::int32_t closeCameraByDeviceId(const char* device_id);
std::int32_t releaseAllCameras();

}  // namespace vrex::bridge
