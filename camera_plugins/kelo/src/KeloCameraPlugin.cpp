// The eight exports of the industrial camera plug-in (ABI 2). Nothing else leaves the library.
#include "KeloDiscovery.h"
#include "vrex_camera/PluginAbi.h"

VREX_PLUGIN_EXPORT int GetPluginABIVersion() { return vrex::kPluginAbiVersion; }

VREX_PLUGIN_EXPORT const char* GetPluginVersion() { return "2.0.1"; }

VREX_PLUGIN_EXPORT bool InitializePlugin(void* /*context*/) { return true; }

VREX_PLUGIN_EXPORT void ShutdownPlugin() {}

// The caller owns the vector and returns it through FreeDiscoveredCameras, so the library that
// allocated it also frees it. An empty result is still a vector, not null.
VREX_PLUGIN_EXPORT std::vector<vrex::CameraInfo>* DiscoverCamerasVec() {
    return new std::vector<vrex::CameraInfo>(vrex::kelo::discoverCameras());
}

VREX_PLUGIN_EXPORT void FreeDiscoveredCameras(std::vector<vrex::CameraInfo>* cameras) { delete cameras; }

// Null for a null or undiscovered id, or when construction throws.
VREX_PLUGIN_EXPORT vrex::CameraInterface* CreateCamera(const char* device_id) {
    return vrex::kelo::createCamera(device_id);
}

// Deletes through the virtual destructor; null is harmless.
VREX_PLUGIN_EXPORT void DestroyCamera(vrex::CameraInterface* camera) { delete camera; }
