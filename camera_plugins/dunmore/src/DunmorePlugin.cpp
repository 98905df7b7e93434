// The eight exports of the USB camera plug-in. The library keeps no state between calls: every
// discovery enumerates afresh, and a device finds its camera by position when it connects.
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "DunmoreDevice.h"
#include "vrex_camera/PluginAbi.h"

VREX_PLUGIN_EXPORT int GetPluginABIVersion() { return vrex::kPluginAbiVersion; }

VREX_PLUGIN_EXPORT const char* GetPluginVersion() { return "2.0.1"; }

VREX_PLUGIN_EXPORT bool InitializePlugin(void* /*context*/) { return true; }

VREX_PLUGIN_EXPORT void ShutdownPlugin() {}

// An exception (a device text that cannot be converted, or no memory) leaves the call; the core
// reports this plug-in's discovery as failed.
VREX_PLUGIN_EXPORT std::vector<vrex::CameraInfo>* DiscoverCamerasVec() {
    return new std::vector<vrex::CameraInfo>(vrex::dunmore::discoverCameras());
}

VREX_PLUGIN_EXPORT void FreeDiscoveredCameras(std::vector<vrex::CameraInfo>* cameras) { delete cameras; }

VREX_PLUGIN_EXPORT vrex::CameraInterface* CreateCamera(const char* device_id) {
    if (device_id == nullptr) return nullptr;
    try {
        return new vrex::dunmore::DunmoreDevice(device_id);
    } catch (...) {
        return nullptr;
    }
}

VREX_PLUGIN_EXPORT void DestroyCamera(vrex::CameraInterface* camera) { delete camera; }
