// The entry point of the SDK core: lists the cameras of all plug-ins and turns a camera id into a
// CameraAdapter around a device the plug-in manager made. One instance per process; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vrex_camera/CameraAdapter.h"
#include "vrex_camera/CameraInterface.h"

namespace vrex {

class CameraFactory {
public:
    static CameraFactory& getInstance();

    CameraFactory(const CameraFactory&) = delete;
    CameraFactory& operator=(const CameraFactory&) = delete;

    std::vector<CameraInfo> enumerateDevices();
    std::shared_ptr<CameraAdapter> createCamera(const std::string& device_id);
    std::shared_ptr<CameraAdapter> createCamera(const CameraInfo& info);
    CameraError getLastError() const;

private:
    CameraFactory() = default;

    void initializeCameraPluginManager();
    std::shared_ptr<CameraAdapter> wrap(std::shared_ptr<CameraInterface> camera, const std::string& name);
    void setLastError(CameraErrorCode code, const std::string& message, const std::string& source,
                      long long native_code);
    void clearLastError();

    std::once_flag initialized_;
    mutable std::mutex mutex_;
    CameraError last_error_;
};

}  // namespace vrex

// The core's plain exports.
extern "C" {
const char* vrex_camera_get_version();
int vrex_camera_get_plugin_abi_version();
}
