#include "camera/frame_buffers.h"

#include "camera/camera_bridge.h"

namespace zanthore::camera_bridge {

namespace {

// Captures of two cameras at once find their buffers ready; more at once get buffers of their own
// for that capture only.
constexpr std::size_t kKeptCaptureBuffers = 2;

}  // namespace

FrameBufferPool::Lease::~Lease() {
  if (buffer_) pool_->give_back(std::move(buffer_));
}

FrameBufferPool::Lease FrameBufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(buffer));
    }
  }
  // Not zeroed: the bridge overwrites what it reports, and only those pages are ever touched.
  return Lease(*this, std::make_unique<FrameBytes>(bytes_));
}

std::size_t FrameBufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void FrameBufferPool::give_back(std::unique_ptr<FrameBytes> buffer) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kept_) idle_.push_back(std::move(buffer));
}

FrameBufferPool& capture_frame_buffers() {
  // Never destroyed: a capture on a thread left running at exit may still give its buffer back.
  static FrameBufferPool& pool = *new FrameBufferPool(static_cast<std::size_t>(kFrameBufferBytes), kKeptCaptureBuffers);
  return pool;
}

}  // namespace zanthore::camera_bridge
