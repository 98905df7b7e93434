/*
 * Checks the reported sizes against the bytes given before any pixel is read, then converts the
 * rows to RGB and hands the result to the JPEG encoder.
 */
#include "preview_stream/preview_jpeg.h"

#include "camera/frame_images.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore::preview_stream {

Result<std::vector<std::uint8_t>> frame_to_jpeg(std::span<const std::uint8_t> bytes, const PreviewFrameInfo& info) {
  const auto invalid_metadata = [] { return fail(AppError(codes::kPreviewInvalidFrameMetadata).to_envelope()); };
  if (info.channels < 1 || info.stride < 1 || info.height < 1 || info.width < 1) return invalid_metadata();
  // Widened before multiplying, since the product can pass the int32 range: 65536 × 32768 is
  // 2147483648. The check above keeps negatives out of these casts.
  const std::uint64_t needed = std::uint64_t(info.stride) * std::uint64_t(info.height);
  if (needed > bytes.size()) {
    return fail(AppError(codes::kPreviewFrameBufferTooSmall)
                    .with_param("actual", std::uint64_t{bytes.size()})
                    .with_param("expected_min_len", needed)
                    .to_envelope());
  }
  // Comes before the row check, so 2 channels are reported as unsupported even when the rows are
  // also too short.
  if (info.channels != 1 && info.channels != 3 && info.channels != 4) {
    return fail(AppError(codes::kPreviewUnsupportedChannels).with_param("channels", info.channels).to_envelope());
  }
  // A row shorter than its pixels would make the conversion read into the next row and, on the
  // last one, past the bytes copied.
  if (std::int64_t{info.stride} < std::int64_t{info.width} * info.channels) return invalid_metadata();

  // The stride goes along with the width because rows may be padded: 5 BGR pixels take 15 bytes,
  // yet a stride of 16 passes.
  const auto rgb = camera_commands::frame_rows_to_rgb(
      bytes.data(), static_cast<std::size_t>(info.width), static_cast<std::size_t>(info.height),
      static_cast<std::size_t>(info.channels), static_cast<std::size_t>(info.stride));
  return camera_commands::encode_rgb_jpeg_bytes(rgb.data(), static_cast<std::uint32_t>(info.width),
                                                static_cast<std::uint32_t>(info.height), kPreviewJpegQuality);
}

}  // namespace zanthore::preview_stream
