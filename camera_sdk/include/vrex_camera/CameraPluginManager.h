// Finds camera plug-ins in plugins/<N>/<N>Plugin.so beside the core library, loads each lazily,
// checks its ABI, collects the cameras they report and creates and destroys camera objects
// through the plug-in that made them. Callers' threads only; it starts no thread.
//
// Locks: mutex_ guards plugins_ and cached_cameras_; each record's mutex guards its loading and
// unloading. mutex_ may be taken before a record's mutex, never the other way round. Plug-in entry
// points are called with no lock held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_camera/PluginAbi.h"

namespace vrex {

class CameraPluginManager {
public:
    struct PluginInfo {
        std::string name;
        std::string directory;
        std::string dll_path;
        std::string version = "1.0.0";
        bool loaded = false;
        void* module = nullptr;
        InitializePluginFn initialize_plugin = nullptr;
        ShutdownPluginFn shutdown_plugin = nullptr;
        DiscoverCamerasVecFn discover_cameras = nullptr;
        FreeDiscoveredCamerasFn free_discovered_cameras = nullptr;
        CreateCameraFn create_camera = nullptr;
        DestroyCameraFn destroy_camera = nullptr;
        std::mutex mutex;

        ~PluginInfo();
    };

    static CameraPluginManager& getInstance();

    CameraPluginManager(const CameraPluginManager&) = delete;
    CameraPluginManager& operator=(const CameraPluginManager&) = delete;

    std::vector<CameraInfo> enumerateAllCameras();
    std::shared_ptr<CameraInterface> createCamera(const CameraInfo& info);
    std::shared_ptr<CameraInterface> createCamera(const std::string& device_id);

private:
    CameraPluginManager() = default;
    ~CameraPluginManager();

    void scanCameraDirectory();
    bool loadPluginFromDirectory(const std::string& dll_path);
    bool loadPluginDLL(PluginInfo& plugin);
    void resetCameraCache();
    static void unloadPlugin(PluginInfo& plugin);

    std::vector<std::shared_ptr<PluginInfo>> plugins_;
    std::vector<CameraInfo> cached_cameras_;
    bool discovery_completed_ = false;  // the cache holds the list of a finished enumeration
    std::mutex mutex_;
};

// The folder that holds the core library itself; empty when the system cannot tell.
std::string sdkModuleDirectory();

}  // namespace vrex
