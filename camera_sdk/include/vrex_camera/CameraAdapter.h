// The per-camera object the SDK core hands out: wraps one device made by a plug-in, keeps a
// last-error record, and (as it grows) runs the frame stream, the preview and the recording.
#pragma once

#include <memory>
#include <mutex>

#include "vrex_camera/CameraInterface.h"

namespace vrex {

class CameraAdapter {
public:
    explicit CameraAdapter(std::shared_ptr<CameraInterface> camera);
    ~CameraAdapter();

    CameraAdapter(const CameraAdapter&) = delete;
    CameraAdapter& operator=(const CameraAdapter&) = delete;

    CameraInfo getInfo() const;
    CameraError getLastError() const;

private:
    std::shared_ptr<CameraInterface> camera_;
    mutable std::mutex error_mutex_;
    mutable CameraError last_error_;
};

}  // namespace vrex
