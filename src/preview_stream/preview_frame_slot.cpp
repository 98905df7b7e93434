/*
 * Hands the newest JPEG from the storing thread to waiting readers through a mutex and a condition
 * variable; readers get copies, so a later store never changes an image they hold.
 */
#include "preview_stream/preview_frame_slot.h"

namespace zanthore::preview_stream {

bool store_frame(PreviewFrameSlot& slot, PreviewFrameSlot::Jpeg jpeg) {
  {
    auto guard = slot.image.lock();
    if (!guard) return false;
    **guard = std::move(jpeg);
    ++slot.generation;
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once.
  slot.stored.notify_all();
  return true;
}

std::optional<PreviewFrameSlot::Jpeg> wait_for_frame(PreviewFrameSlot& slot, std::chrono::milliseconds timeout) {
  auto guard = slot.image.lock();
  if (!guard) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& image = **guard;
  auto arrived = guard->wait_until(slot.stored, deadline, [&image] { return image.has_value(); });
  if (!arrived || !*arrived) return std::nullopt;
  return image;
}

std::optional<NumberedJpeg> wait_for_newer_frame(PreviewFrameSlot& slot, std::uint64_t seen,
                                                 std::chrono::milliseconds timeout) {
  auto guard = slot.image.lock();
  if (!guard) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& image = **guard;
  // A reader that passes back the generation it last got skips what came between: with seen 4 and
  // three stores since, it gets only number 7.
  auto arrived = guard->wait_until(slot.stored, deadline,
                                   [&] { return image.has_value() && slot.generation != seen; });
  if (!arrived || !*arrived) return std::nullopt;
  return NumberedJpeg{*image, slot.generation};
}

}  // namespace zanthore::preview_stream
