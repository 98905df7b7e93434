#include "vrex_camera/CameraPluginManager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>

#include "ExceptionText.h"
#include "vrex_camera/Logger.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

namespace fs = std::filesystem;

namespace vrex {
namespace {

Logger& log() { return Logger::instance(); }

template <typename Fn>
Fn bindExport(void* module, const char* name) {
    return reinterpret_cast<Fn>(platform::librarySymbol(module, name));
}

}  // namespace

std::string sdkModuleDirectory() {
    static const int anchor = 0;
    return platform::moduleDirectoryOf(&anchor);
}

CameraPluginManager::PluginInfo::~PluginInfo() { CameraPluginManager::unloadPlugin(*this); }

CameraPluginManager& CameraPluginManager::getInstance() {
    static CameraPluginManager instance;
    return instance;
}

CameraPluginManager::~CameraPluginManager() {
    std::vector<CameraInfo> cache;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plugins_.clear();  // records no camera holds are unloaded here
        cache.swap(cached_cameras_);
    }
}

void CameraPluginManager::resetCameraCache() { cached_cameras_.clear(); }

void CameraPluginManager::scanCameraDirectory() {
    const std::string base = sdkModuleDirectory();
    if (base.empty()) {
        log().error("Failed to get DLL directory. Cannot scan for plugins.");
        return;
    }
    const fs::path plugins_dir = fs::path(base) / platform::kPluginsFolder;
    const std::string shown = plugins_dir.string();
    log().info("Checking plugin directory: " + shown);

    if (!fs::exists(plugins_dir)) {
        log().warn("Plugin directory does not exist: " + shown);
        return;
    }
    if (!fs::is_directory(plugins_dir)) {
        log().warn("Plugin path is not a directory: " + shown);
        return;
    }

    // Directory listings come in no fixed order here; visit plug-in folders sorted by name.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(plugins_dir)) {
        if (entry.is_directory()) folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());

    // Only a regular file (a link to one counts) can be a library: opening a FIFO at that name
    // would wait for a writer, and every listing after it with it.
    std::vector<std::string> candidates;
    for (const auto& folder : folders) {
        const fs::path library = folder / platform::pluginFileName(folder.filename().string());
        std::error_code ec;
        if (fs::is_regular_file(library, ec)) candidates.push_back(fs::absolute(library).string());
    }
    if (candidates.empty()) log().warn("No plugin DLLs found in directory: " + shown);

    int found = 0;
    for (const auto& candidate : candidates) {
        const bool registered = std::any_of(plugins_.begin(), plugins_.end(),
                                            [&](const auto& plugin) { return plugin->dll_path == candidate; });
        if (registered) {
            ++found;
            continue;
        }
        try {
            if (loadPluginFromDirectory(candidate)) {
                ++found;
                log().info("Loaded plugin from: " + candidate);
            }
        } catch (...) {
            log().error("Error loading plugin from " + candidate + ": " + exceptionText(std::current_exception()));
        }
    }

    if (found == 0) {
        log().warn("No camera plugins found in directory: " + shown);
    } else {
        log().info("Total plugins found: " + std::to_string(plugins_.size()));
    }
}

bool CameraPluginManager::loadPluginFromDirectory(const std::string& dll_path) {
    auto record = std::make_shared<PluginInfo>();
    const fs::path absolute = fs::absolute(dll_path);
    record->dll_path = absolute.string();
    record->directory = absolute.parent_path().string();
    record->name = absolute.parent_path().filename().string();
    plugins_.push_back(std::move(record));
    return true;
}

bool CameraPluginManager::loadPluginDLL(PluginInfo& plugin) {
    std::lock_guard<std::mutex> lock(plugin.mutex);
    if (plugin.loaded) return true;

    // Registered at an earlier scan: what stands at the path now may be no library at all.
    std::error_code ec;
    if (!fs::is_regular_file(plugin.dll_path, ec)) {
        log().error("Failed to load plugin DLL: " + plugin.dll_path + " (Error: not a regular file)");
        return false;
    }
    // Named first: a plug-in whose start never ends leaves this line last in the log.
    log().info("Loading plugin DLL: " + plugin.dll_path);
    // The plug-in's own dependencies are found in its folder through its RUNPATH ($ORIGIN).
    void* module = platform::openLibrary(plugin.dll_path);
    if (module == nullptr) {
        log().error("Failed to load plugin DLL: " + plugin.dll_path + " (Error: " + platform::lastLoaderError() + ")");
        return false;
    }
    plugin.module = module;
    plugin.discover_cameras = bindExport<DiscoverCamerasVecFn>(module, "DiscoverCamerasVec");
    plugin.free_discovered_cameras = bindExport<FreeDiscoveredCamerasFn>(module, "FreeDiscoveredCameras");
    plugin.create_camera = bindExport<CreateCameraFn>(module, "CreateCamera");
    plugin.destroy_camera = bindExport<DestroyCameraFn>(module, "DestroyCamera");
    plugin.initialize_plugin = bindExport<InitializePluginFn>(module, "InitializePlugin");
    plugin.shutdown_plugin = bindExport<ShutdownPluginFn>(module, "ShutdownPlugin");

    if (auto get_version = bindExport<GetPluginVersionFn>(module, "GetPluginVersion")) {
        if (const char* version = get_version()) plugin.version = version;
    }

    auto reject = [&plugin]() {
        platform::closeLibrary(plugin.module);
        plugin.module = nullptr;
        plugin.initialize_plugin = nullptr;
        plugin.shutdown_plugin = nullptr;
        plugin.discover_cameras = nullptr;
        plugin.free_discovered_cameras = nullptr;
        plugin.create_camera = nullptr;
        plugin.destroy_camera = nullptr;
        return false;
    };

    auto get_abi = bindExport<GetPluginABIVersionFn>(module, "GetPluginABIVersion");
    const int abi = get_abi != nullptr ? get_abi() : 0;
    if (abi != kPluginAbiVersion) {
        log().error("Plugin ABI version mismatch: " + plugin.dll_path + " (plugin=" + std::to_string(abi) +
                    ", core=" + std::to_string(kPluginAbiVersion) + "). Rebuild the plugin against the current SDK.");
        return reject();
    }
    if (plugin.discover_cameras == nullptr || plugin.create_camera == nullptr || plugin.destroy_camera == nullptr) {
        log().error("Plugin DLL missing required exports: " + plugin.dll_path);
        return reject();
    }
    if (plugin.initialize_plugin != nullptr && !plugin.initialize_plugin(nullptr)) {
        log().error("Plugin initialization failed: " + plugin.name);
        return reject();
    }

    plugin.loaded = true;
    log().info("Successfully loaded plugin DLL: " + plugin.name);
    return true;
}

void CameraPluginManager::unloadPlugin(PluginInfo& plugin) {
    std::lock_guard<std::mutex> lock(plugin.mutex);
    if (!plugin.loaded) return;
    if (plugin.shutdown_plugin != nullptr) {
        try {
            plugin.shutdown_plugin();
        } catch (...) {
            log().error("Plugin shutdown failed: " + plugin.name);
        }
    }
    if (plugin.module != nullptr) {
        platform::closeLibrary(plugin.module);
        plugin.module = nullptr;
    }
    plugin.loaded = false;
    log().info("Unloaded plugin: " + plugin.name);
}

std::vector<CameraInfo> CameraPluginManager::enumerateAllCameras() {
    std::vector<std::shared_ptr<PluginInfo>> plugins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Later enumerations build their list aside: a camera opened on another thread meanwhile
        // is looked up in the last complete list, never in a half-built or empty one.
        if (!discovery_completed_) resetCameraCache();
        scanCameraDirectory();
        plugins = plugins_;
    }

    std::vector<CameraInfo> result;
    for (const auto& plugin : plugins) {
        if (!loadPluginDLL(*plugin)) continue;
        try {
            std::size_t reported = 0;
            if (std::vector<CameraInfo>* cameras = plugin->discover_cameras()) {
                // The list goes back to its plug-in even when copying from it throws.
                const auto free_list = [&plugin](std::vector<CameraInfo>* list) {
                    if (plugin->free_discovered_cameras != nullptr) {
                        plugin->free_discovered_cameras(list);
                    } else {
                        delete list;
                    }
                };
                std::unique_ptr<std::vector<CameraInfo>, decltype(free_list)> owned(cameras, free_list);
                for (const CameraInfo& camera : *cameras) {
                    CameraInfo tagged = camera;
                    tagged.plugin_id = plugin->name;
                    result.push_back(std::move(tagged));
                }
                reported = cameras->size();
            }
            log().info("Plugin '" + plugin->name + "' discovered " + std::to_string(reported) + " total so far");
        } catch (...) {
            log().error("Plugin '" + plugin->name + "' discovery failed: " + exceptionText(std::current_exception()));
        }
    }

    {
        std::vector<CameraInfo> completed = result;
        std::lock_guard<std::mutex> lock(mutex_);
        cached_cameras_.swap(completed);
        discovery_completed_ = true;
    }
    log().info("Total cameras discovered: " + std::to_string(result.size()));
    return result;
}

std::shared_ptr<CameraInterface> CameraPluginManager::createCamera(const CameraInfo& info) {
    std::shared_ptr<PluginInfo> plugin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& candidate : plugins_) {
            if (candidate->name == info.plugin_id) {
                plugin = candidate;
                break;
            }
        }
    }
    if (!plugin) {
        log().error("No plugin found for camera '" + info.device_name + "' with plugin_id '" + info.plugin_id + "'");
        return {};
    }
    if (!loadPluginDLL(*plugin)) {
        log().error("Failed to load plugin '" + plugin->name + "' for camera '" + info.device_name + "'");
        return {};
    }

    try {
        CameraInterface* raw =
            plugin->create_camera != nullptr ? plugin->create_camera(info.device_id.c_str()) : nullptr;
        if (raw == nullptr) {
            log().error("Failed to create camera '" + info.device_name + "' using plugin '" + plugin->name + "'");
            return {};
        }
        // The deleter keeps the record (and so the library) alive until the object is gone.
        std::shared_ptr<CameraInterface> camera(raw, [plugin](CameraInterface* object) mutable {
            if (plugin->destroy_camera != nullptr) {
                plugin->destroy_camera(object);
            } else {
                delete object;
            }
            plugin.reset();
        });
        log().info("Created camera '" + info.device_name + "' using plugin '" + plugin->name + "'");
        return camera;
    } catch (...) {
        log().error("Plugin '" + plugin->name + "' failed to create camera: " + exceptionText(std::current_exception()));
        return {};
    }
}

std::shared_ptr<CameraInterface> CameraPluginManager::createCamera(const std::string& device_id) {
    CameraInfo match;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& camera : cached_cameras_) {
            if (camera.device_id == device_id) {
                match = camera;
                found = true;
                break;
            }
        }
    }
    if (found && !match.device_id.empty()) return createCamera(match);
    log().error("Camera with device ID '" + device_id + "' not found");
    return {};
}

}  // namespace vrex
