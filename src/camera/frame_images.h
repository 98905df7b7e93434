#pragma once
// Camera frames turned into 8-bit luma, and the image files of the camera commands: the greyscale
// PNG of save_frame_image, and the JPEG thumbnails of a captured frame, of luma bytes (the
// pipeline's package thumbnail) and of an image file resized to a given size.
//
// Stateless and lock-free: the commands run these on the runtime's blocking pool, the pipeline's
// encode thread calls write_luma_thumbnail. Every check that needs no file system runs before any
// folder or file is touched; a file that the encoder failed to finish is left as written.

#include "common/result.h"
#include "ipc/camera_result_records.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zanthore {

// One 8-bit grey image, rows packed top to bottom; made by camera_commands::frame_to_luma and, with
// its own weights and rounding, by auto_exposure::frame_to_luma.
struct LumaFrame {
  FrameBytes data;  // width × height bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the capture step of save_frame_image hands to the PNG writer.
struct PendingFrameImage {
  std::string device_id;              // for the log
  std::filesystem::path output_path;  // absolute, from resolve_output_path
  std::string file_path;              // output_path as text, for the log
  LumaFrame frame;
};

// An 8-bit image of 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) interleaved channels, rows
// packed. The decoded source and the resized image of make_image_thumbnail.
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;
};

namespace camera_commands {

// Largest thumbnail side the JPEG format can hold; sizes beyond it are refused before any work.
inline constexpr std::uint32_t kMaxThumbnailSide = 65535;
// Most pixels a thumbnail made from an image file may have (4096 × 4096): the size is the caller's
// choice, and the resize holds several buffers of it, so a 1 × 1 image could otherwise ask for
// gigabytes.
inline constexpr std::uint64_t kMaxImageThumbnailPixels = 4096ull * 4096ull;

// Refuses a frame whose sizes are not positive, whose rows are shorter than the pixels the
// conversions read from them, or whose data is shorter than height × step.
Result<void> validate_frame(const CapturedFrame& frame, std::string_view purpose);
// A valid frame of 1, 3 or 4 channels as luma (BGR weights 29, 150, 77 of 256).
Result<LumaFrame> frame_to_luma(CapturedFrame frame);
// validate_frame with purpose "image", then frame_to_luma.
Result<LumaFrame> capture_image_frame(CapturedFrame frame);

// The luma frame as an 8-bit greyscale PNG (fastest deflate, no row filters); logs its timing.
Result<std::string> write_frame_png(PendingFrameImage job);
// The frame as a baseline JPEG of its full size.
Result<std::string> write_frame_thumbnail(CapturedFrame frame, const std::filesystem::path& path, std::uint8_t quality);
// Luma bytes as a grey baseline JPEG; the path is resolved as an output path and the file synced.
Result<std::string> write_luma_thumbnail(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                                         const std::string& path_text, std::uint8_t quality);
// The image file (PNG or JPEG, by extension) resized to exactly width × height, as a JPEG.
Result<std::string> make_image_thumbnail(const std::filesystem::path& thumb_path,
                                         const std::filesystem::path& source_path, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality);

// Rows of 1 (grey), 3 (BGR) or 4 (BGRA, alpha ignored) channel pixels, `stride` bytes apart, as
// packed RGB. The caller has checked that every row holds width × channels bytes.
std::vector<std::uint8_t> frame_rows_to_rgb(const std::uint8_t* data, std::size_t width, std::size_t height,
                                            std::size_t channels, std::size_t stride);
// Packed RGB rows as a baseline JPEG in memory (quality clamped to 1 to 100); the failure is the
// encoder's message.
Result<std::vector<std::uint8_t>> encode_rgb_jpeg_bytes(const std::uint8_t* rgb, std::uint32_t width,
                                                        std::uint32_t height, std::uint8_t quality);

// Building blocks of the thumbnails.
// camera.thumbnail_size_overflow for a side above kMaxThumbnailSide or an RGB buffer beyond 32 bits.
Result<void> check_thumbnail_size(std::uint32_t width, std::uint32_t height);
// Decodes a PNG or JPEG file, chosen by the extension, to 8-bit samples.
Result<RasterImage> decode_image_file(const std::filesystem::path& path);
// Separable Lanczos-3 resampling to exactly width × height (aspect ratio not kept).
RasterImage resize_lanczos3(const RasterImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace camera_commands
}  // namespace zanthore
