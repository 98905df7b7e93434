// Handles and the last error.
#include "BridgeRegistry.h"
#include "BridgeText.h"
#include "LastError.h"
#include "VrexCameraBridge.h"

using namespace vrex::bridge;

extern "C" {

int32_t vrex_open_camera(const char* device_id, int32_t* out_handle) {
    return guardedExport(-3, [&] { return openCamera(device_id, out_handle); });
}

int32_t vrex_close_camera(int32_t handle) {
    // There is no separate failure code: anything unexpected (memory) is reported as -1.
    return guardedExport(-1, [&] { return closeCamera(handle); });
}

int32_t vrex_close_camera_by_device_id(const char* device_id) {
    return guardedExport(-2, [&] { return closeCameraByDeviceId(device_id); });
}

int32_t vrex_release_all_cameras(void) {
    return guardedExport(-1, [] { return releaseAllCameras(); });
}

int32_t vrex_get_last_error(char* buf, int32_t buf_len) { return writeTextOutput(lastErrorText(), buf, buf_len); }

int32_t vrex_get_last_error_json(char* buf, int32_t buf_len) {
    return writeTextOutput(lastErrorJsonText(), buf, buf_len);
}

}  // extern "C"
