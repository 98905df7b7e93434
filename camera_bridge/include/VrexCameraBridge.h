/* The C interface of libVrexCameraBridge.so: integer camera handles, caller-owned output buffers
 * and one last error per calling thread. Plain C11; C++ callers see the same declarations.
 *
 * Conventions shared by every function:
 * - Handles are counted from 1 and never reused within a process.
 * - 0 is success; each function documents its negative codes.
 * - Text results are copied NUL-terminated into (buf, buf_len): -1 when buf is null or buf_len <= 0,
 *   -2 when buf_len is below the text's length + 1; neither writes anything nor records an error.
 * - Every other failure leaves a message on the calling thread, readable with vrex_get_last_error
 *   (text) and vrex_get_last_error_json ({"kind","message","cameraCode","source","nativeCode"}).
 *   A success never clears it.
 * - The library keeps no pointer to caller memory after a call returns. */
#ifndef VREX_CAMERA_BRIDGE_H
#define VREX_CAMERA_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VREX_BRIDGE_BUILDING)
#define VREX_BRIDGE_API __attribute__((visibility("default")))
#else
#define VREX_BRIDGE_API
#endif

/* Filled by vrex_capture_frame and vrex_get_latest_frame on success. */
typedef struct FrameInfo {
    int32_t width;
    int32_t height;
    int32_t channels;  /* bytes per pixel: 1, 3 (BGR) or 4 (BGRA) */
    int32_t stride;    /* bytes per row in the copied data */
    int64_t timestamp; /* capture time, microseconds */
    int32_t data_size; /* bytes written: height * stride */
} FrameInfo;

/* Read by vrex_start_recording_simple. use_hardware and bitrate_kbps are accepted but have no
 * effect: recordings are encoded in software at constant quality. */
typedef struct SimpleRecordingParams {
    const char* file_path;
    int32_t use_hardware;
    int32_t bitrate_kbps;
    double fps;       /* 0: the camera's rate */
    int32_t width;    /* 0 with height 0: the camera's size */
    int32_t height;
    int32_t channels;
} SimpleRecordingParams;

/* Read by vrex_encode_luma_frame_video. Negative crf/bf, non-positive gop and null or empty texts
 * keep the defaults (crf 23, gop 250, bf 2, preset medium, pix_fmt yuv420p, profile main). */
typedef struct LumaVideoParams {
    const char* file_path;
    int32_t width;
    int32_t height;
    int32_t frame_count;
    double fps; /* <= 0: 24 */
    int32_t use_hardware;
    int32_t bitrate_kbps;
    int32_t crf;
    int32_t gop;
    int32_t bf;
    const char* preset;
    const char* pix_fmt;
    const char* profile;
} LumaVideoParams;

/* The records cross between separately built programs: their layout is part of the interface. */
#if defined(__x86_64__) || defined(__aarch64__)
#ifdef __cplusplus
#define VREX_BRIDGE_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define VREX_BRIDGE_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, width) == 0, "FrameInfo.width");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, height) == 4, "FrameInfo.height");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, channels) == 8, "FrameInfo.channels");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, stride) == 12, "FrameInfo.stride");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, timestamp) == 16, "FrameInfo.timestamp");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(FrameInfo, data_size) == 24, "FrameInfo.data_size");
VREX_BRIDGE_LAYOUT_CHECK(sizeof(FrameInfo) == 32, "FrameInfo size");

VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, file_path) == 0, "SimpleRecordingParams.file_path");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, use_hardware) == 8, "SimpleRecordingParams.use_hardware");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, bitrate_kbps) == 12, "SimpleRecordingParams.bitrate_kbps");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, fps) == 16, "SimpleRecordingParams.fps");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, width) == 24, "SimpleRecordingParams.width");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, height) == 28, "SimpleRecordingParams.height");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(SimpleRecordingParams, channels) == 32, "SimpleRecordingParams.channels");
VREX_BRIDGE_LAYOUT_CHECK(sizeof(SimpleRecordingParams) == 40, "SimpleRecordingParams size");

VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, file_path) == 0, "LumaVideoParams.file_path");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, width) == 8, "LumaVideoParams.width");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, height) == 12, "LumaVideoParams.height");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, frame_count) == 16, "LumaVideoParams.frame_count");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, fps) == 24, "LumaVideoParams.fps");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, use_hardware) == 32, "LumaVideoParams.use_hardware");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, bitrate_kbps) == 36, "LumaVideoParams.bitrate_kbps");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, crf) == 40, "LumaVideoParams.crf");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, gop) == 44, "LumaVideoParams.gop");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, bf) == 48, "LumaVideoParams.bf");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, preset) == 56, "LumaVideoParams.preset");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, pix_fmt) == 64, "LumaVideoParams.pix_fmt");
VREX_BRIDGE_LAYOUT_CHECK(offsetof(LumaVideoParams, profile) == 72, "LumaVideoParams.profile");
VREX_BRIDGE_LAYOUT_CHECK(sizeof(LumaVideoParams) == 80, "LumaVideoParams size");
#undef VREX_BRIDGE_LAYOUT_CHECK
#endif

/* Handles and the last error. */

/* 0 and *out_handle; -1 null argument; -2 unknown device (list the devices first); -4 the device
 * is open or being opened or closed; -3 unexpected failure. Opening does not connect. */
VREX_BRIDGE_API int32_t vrex_open_camera(const char* device_id, int32_t* out_handle);
/* 0 closed (recording, preview and capture stopped, camera disconnected); -1 not an open handle. */
VREX_BRIDGE_API int32_t vrex_close_camera(int32_t handle);
/* 0 closed or not open; -1 null device_id; -2 unexpected failure. */
VREX_BRIDGE_API int32_t vrex_close_camera_by_device_id(const char* device_id);
/* 0 every handle closed; -1 unexpected failure. */
VREX_BRIDGE_API int32_t vrex_release_all_cameras(void);
VREX_BRIDGE_API int32_t vrex_get_last_error(char* buf, int32_t buf_len);
VREX_BRIDGE_API int32_t vrex_get_last_error_json(char* buf, int32_t buf_len);

/* Actions and setters: 0 done; -1 the camera refused (last error kind "camera_error"); -2 an
 * invalid or closing handle or an unexpected failure. Values pass to the camera unchecked. */
VREX_BRIDGE_API int32_t vrex_connect(int32_t handle);
VREX_BRIDGE_API int32_t vrex_disconnect(int32_t handle);
VREX_BRIDGE_API int32_t vrex_start_capture(int32_t handle);
VREX_BRIDGE_API int32_t vrex_stop_capture(int32_t handle);
VREX_BRIDGE_API int32_t vrex_start_preview(int32_t handle);
VREX_BRIDGE_API int32_t vrex_stop_preview(int32_t handle);
VREX_BRIDGE_API int32_t vrex_set_exposure(int32_t handle, double exposure_ms);
VREX_BRIDGE_API int32_t vrex_set_fps(int32_t handle, double fps);
VREX_BRIDGE_API int32_t vrex_set_gain(int32_t handle, double gain);
VREX_BRIDGE_API int32_t vrex_set_resolution(int32_t handle, int32_t width, int32_t height);
VREX_BRIDGE_API int32_t vrex_enable_auto_exposure(int32_t handle, int32_t enable);
VREX_BRIDGE_API int32_t vrex_enable_auto_gain(int32_t handle, int32_t enable);

/* Getters: 0 value written; -1 null output pointer (checked before the handle); -2 the camera
 * refused; -3 an invalid or closing handle or an unexpected failure. */
VREX_BRIDGE_API int32_t vrex_get_exposure(int32_t handle, double* exposure_ms);
VREX_BRIDGE_API int32_t vrex_get_fps(int32_t handle, double* fps);
VREX_BRIDGE_API int32_t vrex_get_gain(int32_t handle, double* gain);
VREX_BRIDGE_API int32_t vrex_get_resolution(int32_t handle, int32_t* width, int32_t* height);

/* Frames: height * stride bytes copied into buf, info filled when not null. 0 copied; -1 the
 * camera refused; -2 an invalid or closing handle or an unexpected failure; -3 empty frame; -4 buf
 * null or too small (neither buf nor info touched). vrex_capture_frame reads the camera on demand
 * (refused while the preview or a recording runs); vrex_get_latest_frame copies the preview's
 * newest frame. */
VREX_BRIDGE_API int32_t vrex_capture_frame(int32_t handle, void* buf, int32_t buf_len, FrameInfo* info);
VREX_BRIDGE_API int32_t vrex_get_latest_frame(int32_t handle, void* buf, int32_t buf_len, FrameInfo* info);

/* 1 previewing, 0 not, -1 an invalid or closing handle or an unexpected failure. */
VREX_BRIDGE_API int32_t vrex_is_previewing(int32_t handle);
/* The cameras of every plug-in as one JSON array; -10 unexpected failure. */
VREX_BRIDGE_API int32_t vrex_list_devices_json(char* buf, int32_t buf_len);
/* "VrexCameraBridge/0.2.0 (VrexCamera SDK <core version>)". */
VREX_BRIDGE_API int32_t vrex_get_version(char* buf, int32_t buf_len);

/* Recording: 0 started; -1 params or file_path null, or file_path names something other than a
 * regular file (a FIFO, a folder, a device); -2 the camera refused; -3 an invalid or closing handle
 * or an unexpected failure. */
VREX_BRIDGE_API int32_t vrex_start_recording_simple(int32_t handle, const SimpleRecordingParams* params);
/* 0 stopped and the file finalised (or no recording ran); -1 the camera refused, the recording
 * failed, or it was stopped before its first frame and wrote no file; -2 invalid handle or failure. */
VREX_BRIDGE_API int32_t vrex_stop_recording(int32_t handle);
/* The recording statistics as one JSON object; -2 also for an invalid handle or a failure, which
 * alone records a last error. */
VREX_BRIDGE_API int32_t vrex_get_recording_info_json(int32_t handle, char* buf, int32_t buf_len);

/* Encodes frame_count 8-bit grey frames of width * height bytes each, laid end to end in frames,
 * into an H.264 MP4 file. 0 the file is complete; -1 null argument; -2 bad dimensions or count;
 * -3 frames_len too small; -4 the encoder could not start, or file_path names something other
 * than a regular file; -5 a frame could not be written; -6 the file could not be finished; -7
 * unexpected failure. No camera or handle is involved. */
VREX_BRIDGE_API int32_t vrex_encode_luma_frame_video(const LumaVideoParams* params, const void* frames,
                                                     int32_t frames_len);

#ifdef __cplusplus
}
#endif

#endif /* VREX_CAMERA_BRIDGE_H */
