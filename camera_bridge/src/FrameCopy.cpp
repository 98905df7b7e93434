/*
 * Checks a frame's shape and size, then either copies its bytes and describes them to the caller
 * or, when the core has made the copy itself, turns that outcome into the same codes. Both ways
 * test for an empty frame first, then for the size, and fill the info last, so a refusal leaves
 * the caller's info as it was.
 */
#include "FrameCopy.h"

#include <cstring>
#include <limits>

#include "LastError.h"

namespace vrex::bridge {

namespace {

bool hasShape(const ImageData& frame) {
    return frame.width > 0 && frame.height > 0 && frame.channels > 0 && frame.stride > 0;
}

// In 64 bits: a 32-bit product could wrap to a small number and pass the check.
std::int64_t frameBytes(const ImageData& frame) {
    return static_cast<std::int64_t>(frame.height) * static_cast<std::int64_t>(frame.stride);
}

std::int32_t refuseBuffer() {
    recordBridgeError("Output frame buffer is too small");
    return -4;
}

void fillInfo(const ImageData& frame, FrameInfo* info) {
    if (info == nullptr) return;
    info->width = frame.width;
    info->height = frame.height;
    info->channels = frame.channels;
    info->stride = frame.stride;
    info->timestamp = frame.timestamp;
    // The narrowing is exact because both callers refuse sizes above the int32 maximum first.
    info->data_size = static_cast<std::int32_t>(frameBytes(frame));
}

}  // namespace

std::int32_t copyFrameToBuffer(const ImageData& frame, void* buf, std::int32_t buf_len, FrameInfo* info) {
    if (frame.data == nullptr || !hasShape(frame)) {
        recordBridgeError("Empty frame returned from SDK");
        return -3;
    }
    const std::int64_t size = frameBytes(frame);
    // buf_len widens to 64 bits here, so a negative length is below the positive size and is
    // refused too.
    if (buf == nullptr || size > buf_len || size > std::numeric_limits<std::int32_t>::max()) return refuseBuffer();
    std::memcpy(buf, frame.data, static_cast<std::size_t>(size));
    fillInfo(frame, info);
    return 0;
}

std::int32_t reportCopiedFrame(const ImageData& shape, bool copied, FrameInfo* info) {
    if (!hasShape(shape)) {
        recordBridgeError("Empty frame returned from SDK");
        return -3;
    }
    if (!copied || frameBytes(shape) > std::numeric_limits<std::int32_t>::max()) return refuseBuffer();
    fillInfo(shape, info);
    return 0;
}

}  // namespace vrex::bridge
