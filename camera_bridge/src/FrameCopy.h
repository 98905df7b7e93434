// Copies a frame from the core into a caller's buffer, refusing empty frames and buffers that
// cannot hold it.
#pragma once

#include <cstdint>

#include "VrexCameraBridge.h"
#include "vrex_camera/CameraInterface.h"

namespace vrex::bridge {

// 0 copied (height * stride bytes, rows as the frame holds them; info filled when not null);
// -3 empty frame; -4 buf null or smaller than the frame, or a frame too large for an int32
// length. Failures set the last error and write neither buf nor info.
std::int32_t copyFrameToBuffer(const ImageData& frame, void* buf, std::int32_t buf_len, FrameInfo* info);

// The same outcome for a frame the core has already copied into buf (copied) or refused to copy
// because buf was null or too small (not copied); `shape` describes the frame.
std::int32_t reportCopiedFrame(const ImageData& shape, bool copied, FrameInfo* info);

}  // namespace vrex::bridge
