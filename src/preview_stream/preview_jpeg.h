#pragma once
// One frame of the camera's latest-frame copy turned into the JPEG the preview serves: checked,
// converted to packed RGB and encoded at the preview's quality. Stateless; the capture worker calls
// it outside every lock.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace zanthore::preview_stream {

inline constexpr std::uint8_t kPreviewJpegQuality = 75;

// What the bridge reported of the frame it copied.
struct PreviewFrameInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;  // 1 grey, 3 BGR, 4 BGRA
  std::int32_t stride = 0;    // bytes per row
};

// `bytes` are the bytes the bridge reported as copied. Errors: preview.invalid_frame_metadata for a
// size below 1 or rows shorter than width × channels, preview.frame_buffer_too_small {actual,
// expected_min_len}, preview.unsupported_channels {channels}, or the encoder's message.
Result<std::vector<std::uint8_t>> frame_to_jpeg(std::span<const std::uint8_t> bytes, const PreviewFrameInfo& info);

}  // namespace zanthore::preview_stream
