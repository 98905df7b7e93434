// Discovery of the attached industrial cameras and the process-wide cache of their SDK records,
// which CreateCamera reads. Any thread may call; the cache has a lock of its own that is never held
// across an SDK call or the construction of a device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_mvs/MvsApi.h"

namespace vrex::kelo {

// The descriptor of the camera at the given position of the SDK's device list.
CameraInfo describeCamera(const MV_CC_DEVICE_INFO& info, std::size_t position);

// Enumerates with up to five attempts; a successful one replaces the cache wholesale, in one step,
// and a fruitless one leaves it as it was and gives an empty list.
std::vector<CameraInfo> discoverCameras();

// A new unconnected device for an id of the cache, else null.
CameraInterface* createCamera(const char* device_id);

}  // namespace vrex::kelo
