#pragma once
// The frame slot of one live preview stream: the newest JPEG the capture worker made, shared with
// the MJPEG server thread and the starting command. The worker stores, the others copy; the image
// stays until a newer one replaces it. Its one lock is taken by no one who holds another lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/named_lock.h"

namespace zanthore {

struct PreviewFrameSlot {
  using Jpeg = std::vector<std::uint8_t>;

  NamedMutex<std::optional<Jpeg>> image{"preview_stream.frame_slot"};
  // Counts the stores; read and written only under the image's lock.
  std::uint64_t generation = 0;
  // Notified (all waiters) after each store.
  std::condition_variable stored;
};

// An image and the store that put it there.
struct NumberedJpeg {
  PreviewFrameSlot::Jpeg jpeg;
  std::uint64_t generation = 0;
};

namespace preview_stream {

// Replaces the slot's image and wakes every waiter. A poisoned slot lock drops the image: false.
bool store_frame(PreviewFrameSlot& slot, PreviewFrameSlot::Jpeg jpeg);

// A copy of the slot's image, at once when one is stored; else waits up to `timeout` for the
// first one. None when the time runs out or the lock is poisoned.
std::optional<PreviewFrameSlot::Jpeg> wait_for_frame(PreviewFrameSlot& slot, std::chrono::milliseconds timeout);

// A copy of the slot's image once it is newer than the store numbered `seen` (0: none seen yet);
// waits up to `timeout` for one. None when the time runs out or the lock is poisoned.
std::optional<NumberedJpeg> wait_for_newer_frame(PreviewFrameSlot& slot, std::uint64_t seen,
                                                 std::chrono::milliseconds timeout);

}  // namespace preview_stream
}  // namespace zanthore
