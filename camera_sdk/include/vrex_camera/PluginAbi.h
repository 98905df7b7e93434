// The plug-in ABI, version 2: the eight C exports every camera plug-in provides. Plug-ins include
// this header (with CameraInterface.h) and define the functions with C linkage; the core binds
// them by name at run time.
#pragma once

#include <vector>

#include "vrex_camera/CameraInterface.h"

#define VREX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace vrex {

inline constexpr int kPluginAbiVersion = 2;
inline constexpr const char* kSdkVersion = "2.0.1";

using GetPluginABIVersionFn = int (*)();
using GetPluginVersionFn = const char* (*)();
using InitializePluginFn = bool (*)(void* context);
using ShutdownPluginFn = void (*)();
using DiscoverCamerasVecFn = std::vector<CameraInfo>* (*)();
using FreeDiscoveredCamerasFn = void (*)(std::vector<CameraInfo>* cameras);
using CreateCameraFn = CameraInterface* (*)(const char* device_id);
using DestroyCameraFn = void (*)(CameraInterface* camera);

}  // namespace vrex
