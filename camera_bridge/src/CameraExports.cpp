// Device list, version, camera settings, frames and preview.
#include <algorithm>
#include <cstdio>

#include "BridgeRegistry.h"
#include "BridgeText.h"
#include "FrameCopy.h"
#include "LastError.h"
#include "VrexCameraBridge.h"
#include "vrex_camera/CameraFactory.h"

using namespace vrex::bridge;
using vrex::CameraAdapter;

namespace {

constexpr const char* kBridgeVersion = "0.2.0";

// Lock the handle, make one call, 0 when it returns true, -1 with the camera's error when it
// returns false, -2 for an invalid handle or anything thrown.
template <typename Call>
int32_t cameraAction(int32_t handle, const char* fallback, Call&& call) {
    return guardedExport(-2, [&] {
        // The guard holds the context lock until the lambda returns, so the call and the reading
        // of its error form one step for this handle.
        LockedCameraContext guard = lockCameraContext(handle);
        if (call(*guard.adapter)) return 0;
        // The fallback text is used when the adapter has no error on record, or as the message
        // when its record has none.
        recordCameraError(guard.adapter, fallback);
        return -1;
    });
}

// Pointers are checked before the handle: -1 null pointer, -2 the camera refused, -3 thrown.
template <typename Call>
int32_t cameraGetter(int32_t handle, bool pointers_present, const char* null_text, const char* fallback, Call&& call) {
    // Returns before lockCameraContext, so a null pointer with a bad handle gives -1, and the
    // lambdas that dereference the pointer run only when it is present.
    if (!pointers_present) {
        recordBridgeError(null_text);
        return -1;
    }
    return guardedExport(-3, [&] {
        LockedCameraContext guard = lockCameraContext(handle);
        if (call(*guard.adapter)) return 0;
        recordCameraError(guard.adapter, fallback);
        return -2;
    });
}

// Runs one frame-producing call under the lock into a local ImageData, then copies it out. -1
// means the camera refused and -2 that something was thrown; the other codes come from
// copyFrameToBuffer. buf is not examined before the camera call, so a buffer that is too small
// still costs a frame read.
template <typename Call>
int32_t frameExport(int32_t handle, void* buf, int32_t buf_len, FrameInfo* info, const char* fallback, Call&& call) {
    return guardedExport(-2, [&] {
        LockedCameraContext guard = lockCameraContext(handle);
        vrex::ImageData frame;
        if (!call(*guard.adapter, frame)) {
            recordCameraError(guard.adapter, fallback);
            return -1;
        }
        // The copy happens before guard is released, so a close on another thread waits until buf
        // is filled.
        return copyFrameToBuffer(frame, buf, buf_len, info);
    });
}

}  // namespace

extern "C" {

// This export and those below it down to vrex_enable_auto_gain add only the adapter method and the
// fallback text; return codes, locking and error recording come from cameraAction.
int32_t vrex_connect(int32_t handle) {
    return cameraAction(handle, "connect returned false", [](CameraAdapter& a) { return a.connect(); });
}

int32_t vrex_disconnect(int32_t handle) {
    return cameraAction(handle, "disconnect returned false", [](CameraAdapter& a) { return a.disconnect(); });
}

int32_t vrex_start_capture(int32_t handle) {
    return cameraAction(handle, "startCapture returned false", [](CameraAdapter& a) { return a.startCapture(); });
}

int32_t vrex_stop_capture(int32_t handle) {
    return cameraAction(handle, "stopCapture returned false", [](CameraAdapter& a) { return a.stopCapture(); });
}

int32_t vrex_start_preview(int32_t handle) {
    // No callback: the preview only keeps the adapter's latest frame, read by vrex_get_latest_frame.
    return cameraAction(handle, "startPreview returned false",
                        [](CameraAdapter& a) { return a.startPreview(vrex::FrameCallback{}); });
}

int32_t vrex_stop_preview(int32_t handle) {
    return cameraAction(handle, "stopPreview returned false", [](CameraAdapter& a) { return a.stopPreview(); });
}

int32_t vrex_set_exposure(int32_t handle, double exposure_ms) {
    return cameraAction(handle, "setExposure returned false",
                        [&](CameraAdapter& a) { return a.setExposure(exposure_ms); });
}

int32_t vrex_set_fps(int32_t handle, double fps) {
    return cameraAction(handle, "setFPS returned false", [&](CameraAdapter& a) { return a.setFPS(fps); });
}

int32_t vrex_set_gain(int32_t handle, double gain) {
    return cameraAction(handle, "setGain returned false", [&](CameraAdapter& a) { return a.setGain(gain); });
}

int32_t vrex_set_resolution(int32_t handle, int32_t width, int32_t height) {
    return cameraAction(handle, "setResolution returned false",
                        [&](CameraAdapter& a) { return a.setResolution(width, height); });
}

// Any nonzero value switches it on, so -1 does the same as 1.
int32_t vrex_enable_auto_exposure(int32_t handle, int32_t enable) {
    return cameraAction(handle, "enableAutoExposure returned false",
                        [&](CameraAdapter& a) { return a.enableAutoExposure(enable != 0); });
}

int32_t vrex_enable_auto_gain(int32_t handle, int32_t enable) {
    return cameraAction(handle, "enableAutoGain returned false",
                        [&](CameraAdapter& a) { return a.enableAutoGain(enable != 0); });
}

int32_t vrex_get_exposure(int32_t handle, double* exposure_ms) {
    return cameraGetter(handle, exposure_ms != nullptr, "exposure_ms pointer is null", "getExposure returned false",
                        [&](CameraAdapter& a) { return a.getExposure(*exposure_ms); });
}

int32_t vrex_get_fps(int32_t handle, double* fps) {
    return cameraGetter(handle, fps != nullptr, "fps pointer is null", "getFPS returned false",
                        [&](CameraAdapter& a) { return a.getFPS(*fps); });
}

int32_t vrex_get_gain(int32_t handle, double* gain) {
    return cameraGetter(handle, gain != nullptr, "gain pointer is null", "getGain returned false",
                        [&](CameraAdapter& a) { return a.getGain(*gain); });
}

int32_t vrex_get_resolution(int32_t handle, int32_t* width, int32_t* height) {
    // Both pointers must be present: with one of them null the camera is not asked and the result
    // is -1.
    return cameraGetter(handle, width != nullptr && height != nullptr, "width or height pointer is null",
                        "getResolution returned false",
                        [&](CameraAdapter& a) { return a.getResolution(*width, *height); });
}

int32_t vrex_capture_frame(int32_t handle, void* buf, int32_t buf_len, FrameInfo* info) {
    return frameExport(handle, buf, buf_len, info, "captureFrame returned false",
                       [](CameraAdapter& a, vrex::ImageData& frame) { return a.captureFrame(frame); });
}

int32_t vrex_get_latest_frame(int32_t handle, void* buf, int32_t buf_len, FrameInfo* info) {
    // Polled by the preview many times a second: the frame goes once, straight into buf.
    return guardedExport(-2, [&] {
        LockedCameraContext guard = lockCameraContext(handle);
        vrex::ImageData shape;
        bool copied = false;
        // A negative length cast straight to 64 bits unsigned would become an enormous capacity:
        // -1 would read as 18446744073709551615. It counts as 0 instead.
        const std::uint64_t capacity = buf_len > 0 ? static_cast<std::uint64_t>(buf_len) : 0;
        if (!guard.adapter->getLatestFrame(buf, capacity, shape, copied)) {
            recordCameraError(guard.adapter, "getLatestFrame returned false");
            return -1;
        }
        // A true result with copied false is no camera refusal, so no camera error is recorded
        // here; reportCopiedFrame takes over with shape, copied and info, and its result is the
        // export's.
        return reportCopiedFrame(shape, copied, info);
    });
}

int32_t vrex_is_previewing(int32_t handle) {
    // The temporary guard lives to the end of the whole expression, so the lock is held until
    // isPreviewing has answered. Failures need -1 because 0 already means not previewing.
    return guardedExport(-1, [&] { return lockCameraContext(handle).adapter->isPreviewing() ? 1 : 0; });
}

int32_t vrex_list_devices_json(char* buf, int32_t buf_len) {
    return guardedExport(-10, [&] {
        // The devices are enumerated before the buffer is checked, so a retry after -2 enumerates
        // again and may need a different length. No handle or context lock is involved.
        const std::string json = deviceListToJson(vrex::CameraFactory::getInstance().enumerateDevices());
        return writeTextOutput(json, buf, buf_len);
    });
}

int32_t vrex_get_version(char* buf, int32_t buf_len) {
    // Built without allocating, so nothing can be thrown here.
    const char* core = vrex_camera_get_version();
    char text[256];
    // A missing core version prints as "unknown", since passing null for %s is undefined.
    const int length = std::snprintf(text, sizeof text, "VrexCameraBridge/%s (VrexCamera SDK %s)", kBridgeVersion,
                                     core != nullptr ? core : "unknown");
    if (length < 0) return -2;
    // snprintf returns the length the full text would have had: 300 is brought down to the 255
    // characters actually held in text. The NUL is not counted, as writeTextOutput adds its own.
    return writeTextOutput(std::string_view(text, std::min(static_cast<std::size_t>(length), sizeof text - 1)), buf,
                           buf_len);
}

}  // extern "C"
