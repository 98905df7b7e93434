// How the bridge turns its C records into the core's recording request: every video made through
// the bridge is encoded in software at constant quality, whatever the caller asked for.
#pragma once

#include <cstdint>

#include "VrexCameraBridge.h"
#include "vrex_camera/CameraInterface.h"

namespace vrex::bridge {

// The bridge's fixed encoder settings: software, bitrate 0, crf 23, preset medium, gop 250, bf 2,
// yuv420p, main. Replaces whatever the request held.
void applyRecordingDefaults(VideoRecordingParams& params);

// The request of vrex_start_recording_simple (p and its file_path not null).
VideoRecordingParams simpleRecordingRequest(const SimpleRecordingParams& p);

// The request of vrex_encode_luma_frame_video: 1-channel frames, 24 fps when p.fps <= 0, the
// defaults, then the caller's non-default crf, gop, bf and texts.
VideoRecordingParams lumaVideoRequest(const LumaVideoParams& p);

// Capture time of frame index at fps: 1,000,000 / fps * index microseconds, truncated.
std::int64_t lumaFrameTimestamp(double fps, std::int32_t index);

}  // namespace vrex::bridge
