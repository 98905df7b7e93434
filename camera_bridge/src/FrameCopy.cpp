#include "FrameCopy.h"

#include <cstring>
#include <limits>

#include "LastError.h"

namespace vrex::bridge {

std::int32_t copyFrameToBuffer(const ImageData& frame, void* buf, std::int32_t buf_len, FrameInfo* info) {
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.channels <= 0 || frame.stride <= 0) {
        recordBridgeError("Empty frame returned from SDK");
        return -3;
    }
    // In 64 bits: a 32-bit product could wrap to a small number and pass the check.
    const std::int64_t size = static_cast<std::int64_t>(frame.height) * static_cast<std::int64_t>(frame.stride);
    if (buf == nullptr || size > buf_len || size > std::numeric_limits<std::int32_t>::max()) {
        recordBridgeError("Output frame buffer is too small");
        return -4;
    }
    std::memcpy(buf, frame.data, static_cast<std::size_t>(size));
    if (info != nullptr) {
        info->width = frame.width;
        info->height = frame.height;
        info->channels = frame.channels;
        info->stride = frame.stride;
        info->timestamp = frame.timestamp;
        info->data_size = static_cast<std::int32_t>(size);
    }
    return 0;
}

}  // namespace vrex::bridge
