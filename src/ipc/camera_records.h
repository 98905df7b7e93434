#pragma once
// Request records of the camera commands and CameraSettings, which is both read and written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_record.h"

namespace zanthore {

// Argument `request` of save_frame_image.
struct SaveFrameImageRequest {
  std::string device_id;
  std::string file_path;
};

// Argument `request` of save_thumbnail.
struct SaveThumbnailRequest {
  std::string device_id;
  std::string file_path;
  std::optional<std::uint8_t> quality;
};

// Exposure and frame rate of a camera: the result of set_exposure and a sampling device's settings.
struct CameraSettings {
  std::optional<double> exposure_ms;
  std::optional<double> fps;
};

// Argument `request` of start_recording; everything but the path goes to the bridge unchanged.
struct RecordingRequest {
  std::optional<std::string> file_path;
  bool use_hardware_encoding = false;
  std::uint32_t bitrate_kbps = 0;
  double fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
};

// Argument `request` of create_image_zip.
struct CreateZipRequest {
  std::string zip_file_path;
  std::vector<std::string> files;
};

// Argument `request` of create_image_thumbnail.
struct CreateImageThumbnailRequest {
  std::string source_file_path;
  std::string thumb_file_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint8_t> quality;
};

template <std::same_as<SaveFrameImageRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "SaveFrameImageRequest";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::file_path>("filePath"),
  };
};

template <std::same_as<SaveThumbnailRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "SaveThumbnailRequest";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::file_path>("filePath"),
      field<&R::quality>("quality"),
  };
};

template <std::same_as<CameraSettings> R>
struct Schema<R> {
  static constexpr std::string_view name = "CameraSettings";
  static constexpr std::array fields{
      field<&R::exposure_ms>("exposureMs"),
      field<&R::fps>("fps"),
  };
};

template <std::same_as<RecordingRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "RecordingRequest";
  static constexpr std::array fields{
      field<&R::file_path>("filePath"),
      field<&R::use_hardware_encoding>("useHardwareEncoding"),
      field<&R::bitrate_kbps>("bitrateKbps"),
      field<&R::fps>("fps"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::channels>("channels"),
  };
};

template <std::same_as<CreateZipRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "CreateZipRequest";
  static constexpr std::array fields{
      field<&R::zip_file_path>("zipFilePath"),
      field<&R::files>("files"),
  };
};

template <std::same_as<CreateImageThumbnailRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "CreateImageThumbnailRequest";
  static constexpr std::array fields{
      field<&R::source_file_path>("sourceFilePath"),
      field<&R::thumb_file_path>("thumbFilePath"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::quality>("quality"),
  };
};

// The values the thumbnail commands use for the optional fields.
inline constexpr std::uint8_t kDefaultJpegQuality = 85;
inline constexpr std::uint32_t kDefaultThumbnailWidth = 640;
inline constexpr std::uint32_t kDefaultThumbnailHeight = 480;

std::uint8_t effective_jpeg_quality(std::optional<std::uint8_t> quality);
std::uint32_t effective_thumbnail_side(std::optional<std::uint32_t> side, std::uint32_t default_side);

}  // namespace zanthore
