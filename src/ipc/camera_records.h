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

template <>
struct Schema<SaveFrameImageRequest> {
  static constexpr std::string_view name = "SaveFrameImageRequest";
  static constexpr std::array fields{
      field<&SaveFrameImageRequest::device_id>("deviceId"),
      field<&SaveFrameImageRequest::file_path>("filePath"),
  };
};

template <>
struct Schema<SaveThumbnailRequest> {
  static constexpr std::string_view name = "SaveThumbnailRequest";
  static constexpr std::array fields{
      field<&SaveThumbnailRequest::device_id>("deviceId"),
      field<&SaveThumbnailRequest::file_path>("filePath"),
      field<&SaveThumbnailRequest::quality>("quality"),
  };
};

template <>
struct Schema<CameraSettings> {
  static constexpr std::string_view name = "CameraSettings";
  static constexpr std::array fields{
      field<&CameraSettings::exposure_ms>("exposureMs"),
      field<&CameraSettings::fps>("fps"),
  };
};

template <>
struct Schema<RecordingRequest> {
  static constexpr std::string_view name = "RecordingRequest";
  static constexpr std::array fields{
      field<&RecordingRequest::file_path>("filePath"),
      field<&RecordingRequest::use_hardware_encoding>("useHardwareEncoding"),
      field<&RecordingRequest::bitrate_kbps>("bitrateKbps"),
      field<&RecordingRequest::fps>("fps"),
      field<&RecordingRequest::width>("width"),
      field<&RecordingRequest::height>("height"),
      field<&RecordingRequest::channels>("channels"),
  };
};

template <>
struct Schema<CreateZipRequest> {
  static constexpr std::string_view name = "CreateZipRequest";
  static constexpr std::array fields{
      field<&CreateZipRequest::zip_file_path>("zipFilePath"),
      field<&CreateZipRequest::files>("files"),
  };
};

template <>
struct Schema<CreateImageThumbnailRequest> {
  static constexpr std::string_view name = "CreateImageThumbnailRequest";
  static constexpr std::array fields{
      field<&CreateImageThumbnailRequest::source_file_path>("sourceFilePath"),
      field<&CreateImageThumbnailRequest::thumb_file_path>("thumbFilePath"),
      field<&CreateImageThumbnailRequest::width>("width"),
      field<&CreateImageThumbnailRequest::height>("height"),
      field<&CreateImageThumbnailRequest::quality>("quality"),
  };
};

// The values the thumbnail commands use for the optional fields.
inline constexpr std::uint8_t kDefaultJpegQuality = 85;
inline constexpr std::uint32_t kDefaultThumbnailWidth = 640;
inline constexpr std::uint32_t kDefaultThumbnailHeight = 480;

std::uint8_t effective_jpeg_quality(std::optional<std::uint8_t> quality);
std::uint32_t effective_thumbnail_side(std::optional<std::uint32_t> side, std::uint32_t default_side);

}  // namespace zanthore
