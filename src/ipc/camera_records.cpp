/*
 * Replaces absent optional image settings with defaults and forces given ones into a usable range.
 */
#include "ipc/camera_records.h"

#include <algorithm>

namespace zanthore {

std::uint8_t effective_jpeg_quality(std::optional<std::uint8_t> quality) {
  if (!quality) return kDefaultJpegQuality;
  // A given 0 becomes 1 and 255 becomes 100.
  return std::clamp<std::uint8_t>(*quality, 1, 100);
}

std::uint32_t effective_thumbnail_side(std::optional<std::uint32_t> side, std::uint32_t default_side) {
  if (!side) return default_side;
  return std::max<std::uint32_t>(*side, 1);
}

}  // namespace zanthore
