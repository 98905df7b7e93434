#include "vrex_camera/CameraAdapter.h"

namespace vrex {

CameraAdapter::CameraAdapter(std::shared_ptr<CameraInterface> camera) : camera_(std::move(camera)) {}

CameraAdapter::~CameraAdapter() = default;

CameraInfo CameraAdapter::getInfo() const { return camera_ ? camera_->getInfo() : CameraInfo{}; }

CameraError CameraAdapter::getLastError() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_;
}

}  // namespace vrex
