#include "vrex_camera/CameraFactory.h"

#include "vrex_camera/CameraPluginManager.h"
#include "vrex_camera/Logger.h"
#include "vrex_camera/PluginAbi.h"

namespace vrex {

CameraFactory& CameraFactory::getInstance() {
    static CameraFactory instance;
    return instance;
}

void CameraFactory::initializeCameraPluginManager() {
    std::call_once(initialized_, [] {
        Logger::instance().info(std::string("VrexCamera SDK version ") + kSdkVersion + " (plugin ABI " +
                                std::to_string(kPluginAbiVersion) + ")");
        CameraPluginManager::getInstance();
    });
}

std::vector<CameraInfo> CameraFactory::enumerateDevices() {
    initializeCameraPluginManager();
    auto cameras = CameraPluginManager::getInstance().enumerateAllCameras();
    clearLastError();
    return cameras;
}

std::shared_ptr<CameraAdapter> CameraFactory::wrap(std::shared_ptr<CameraInterface> camera, const std::string& name) {
    if (!camera) {
        setLastError(CameraErrorCode::DeviceOpenFailed, "Failed to create camera: " + name, "CameraFactory", 0);
        return {};
    }
    clearLastError();
    return std::make_shared<CameraAdapter>(std::move(camera));
}

std::shared_ptr<CameraAdapter> CameraFactory::createCamera(const std::string& device_id) {
    initializeCameraPluginManager();
    return wrap(CameraPluginManager::getInstance().createCamera(device_id), device_id);
}

std::shared_ptr<CameraAdapter> CameraFactory::createCamera(const CameraInfo& info) {
    initializeCameraPluginManager();
    return wrap(CameraPluginManager::getInstance().createCamera(info), info.device_name);
}

CameraError CameraFactory::getLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

void CameraFactory::setLastError(CameraErrorCode code, const std::string& message, const std::string& source,
                                 long long native_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = CameraError{code, message, source, native_code};
}

void CameraFactory::clearLastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = CameraError{};
}

}  // namespace vrex

extern "C" {

__attribute__((visibility("default"))) const char* vrex_camera_get_version() { return vrex::kSdkVersion; }

__attribute__((visibility("default"))) int vrex_camera_get_plugin_abi_version() { return vrex::kPluginAbiVersion; }
}
