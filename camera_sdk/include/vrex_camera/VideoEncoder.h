// The interface through which a recording drives an encoder: one initialize with the request, one
// writeFrame per frame, finalize at the end, and getInfo at any time for the running statistics.
//
// One thread drives initialize, writeFrame and finalize; getInfo and isInitialized may be called
// from any other thread (implementations guard their statistics with a lock of their own).
#pragma once

#include <string>

#include "vrex_camera/CameraInterface.h"

namespace vrex {

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    virtual bool initialize(const VideoRecordingParams& params) = 0;
    virtual bool writeFrame(const ImageData& frame) = 0;
    virtual bool finalize() = 0;
    virtual RecordingInfo getInfo() const = 0;
    virtual VideoEncoderType getEncoderType() const = 0;
    virtual bool isInitialized() const = 0;
    virtual std::string getBackendName() const = 0;
};

}  // namespace vrex
