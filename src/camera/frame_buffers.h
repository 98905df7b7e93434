#pragma once
// The buffers a capture hands the bridge to copy a frame into (room for the largest frame), shared
// by every thread. The first touch of a page costs more than copying the frame into it: a buffer
// of one's own on every thread a capture happens to land on made the first frames on each pay for
// fresh pages, and kept them. A capture takes an idle buffer, or a new one when all are in use,
// and gives it back once the frame has been copied out. Any thread; one lock guards the idle list.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/camera_result_records.h"

namespace zanthore::camera_bridge {

class FrameBufferPool {
 public:
  // One buffer taken out of the pool until the lease is dropped; no other capture uses it meanwhile.
  class Lease {
   public:
    Lease(FrameBufferPool& pool, std::unique_ptr<FrameBytes> buffer) : pool_(&pool), buffer_(std::move(buffer)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    std::uint8_t* data() { return buffer_->data(); }

   private:
    FrameBufferPool* pool_;
    std::unique_ptr<FrameBytes> buffer_;
  };

  // `bytes` per buffer; at most `kept` idle buffers stay, the others are freed when given back.
  FrameBufferPool(std::size_t bytes, std::size_t kept) : bytes_(bytes), kept_(kept) {}

  Lease take();
  // Buffers held while idle.
  std::size_t idle() const;

 private:
  void give_back(std::unique_ptr<FrameBytes> buffer);

  const std::size_t bytes_;
  const std::size_t kept_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FrameBytes>> idle_;
};

// The process's pool of capture buffers (kFrameBufferBytes each).
FrameBufferPool& capture_frame_buffers();

}  // namespace zanthore::camera_bridge
