#pragma once
// Records of the log, diagnostics, preview, auto-exposure and controlled-photo commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/camera_result_records.h"
#include "ipc/ipc_record.h"
#include "ipc/workflow_records.h"

namespace zanthore {

// Argument `request` of frontend_log: one entry of the web page's log.
struct FrontendLogRequest {
  std::string level;
  std::string message;
  std::optional<std::string> source;
};

struct DiagnosticsPluginFile {
  std::string path;
  bool exists = false;
};

// Result of diagnostics; snake_case keys like the device records it carries.
struct DiagnosticsReport {
  std::string current_exe;
  std::string current_dir;
  std::vector<std::string> resource_dirs;
  std::vector<std::string> plugin_dirs;
  std::vector<DiagnosticsPluginFile> plugin_files;
  std::vector<CameraDevice> devices;
  std::string last_error;
};

// Result of start_preview_stream.
struct PreviewStreamInfo {
  std::string url;
  std::uint16_t port = 0;
  std::uint32_t fps = 0;
  std::uint8_t jpeg_quality = 0;
};

struct AutoExposureCameraResult {
  std::string device_id;
  std::string device_name;
  double estimated_exposure_ms = 0;
  double fps = 0;
};

// Result of estimate_exposure_and_apply: one item per camera whose exposure was set.
struct AutoExposureResult {
  std::vector<AutoExposureCameraResult> cameras;
};

// One device's outputs of a remotely driven photo run.
struct ControlledPhotoResult {
  std::string device_id;
  std::string device_name;
  std::string location_id;
  std::vector<CaptureOutputFile> files;
};

template <>
struct Schema<FrontendLogRequest> {
  static constexpr std::string_view name = "FrontendLogRequest";
  static constexpr std::array fields{
      field<&FrontendLogRequest::level>("level"),
      field<&FrontendLogRequest::message>("message"),
      field<&FrontendLogRequest::source>("source"),
  };
};

template <>
struct Schema<DiagnosticsPluginFile> {
  static constexpr std::string_view name = "DiagnosticsPluginFile";
  static constexpr std::array fields{
      field<&DiagnosticsPluginFile::path>("path"),
      field<&DiagnosticsPluginFile::exists>("exists"),
  };
};

template <>
struct Schema<DiagnosticsReport> {
  static constexpr std::string_view name = "DiagnosticsReport";
  static constexpr std::array fields{
      field<&DiagnosticsReport::current_exe>("current_exe"),     field<&DiagnosticsReport::current_dir>("current_dir"),
      field<&DiagnosticsReport::resource_dirs>("resource_dirs"), field<&DiagnosticsReport::plugin_dirs>("plugin_dirs"),
      field<&DiagnosticsReport::plugin_files>("plugin_files"),   field<&DiagnosticsReport::devices>("devices"),
      field<&DiagnosticsReport::last_error>("last_error"),
  };
};

template <>
struct Schema<PreviewStreamInfo> {
  static constexpr std::string_view name = "PreviewStreamInfo";
  static constexpr std::array fields{
      field<&PreviewStreamInfo::url>("url"),
      field<&PreviewStreamInfo::port>("port"),
      field<&PreviewStreamInfo::fps>("fps"),
      field<&PreviewStreamInfo::jpeg_quality>("jpegQuality"),
  };
};

template <>
struct Schema<AutoExposureCameraResult> {
  static constexpr std::string_view name = "AutoExposureCameraResult";
  static constexpr std::array fields{
      field<&AutoExposureCameraResult::device_id>("deviceId"),
      field<&AutoExposureCameraResult::device_name>("deviceName"),
      field<&AutoExposureCameraResult::estimated_exposure_ms>("estimatedExposureMs"),
      field<&AutoExposureCameraResult::fps>("fps"),
  };
};

template <>
struct Schema<AutoExposureResult> {
  static constexpr std::string_view name = "AutoExposureResult";
  static constexpr std::array fields{
      field<&AutoExposureResult::cameras>("cameras"),
  };
};

template <>
struct Schema<ControlledPhotoResult> {
  static constexpr std::string_view name = "ControlledPhotoResult";
  static constexpr std::array fields{
      field<&ControlledPhotoResult::device_id>("deviceId"),
      field<&ControlledPhotoResult::device_name>("deviceName"),
      field<&ControlledPhotoResult::location_id>("locationId"),
      field<&ControlledPhotoResult::files>("files"),
  };
};

}  // namespace zanthore
