/*
 * Declares plain data records and, for each, the field table that turns it into JSON and back. The
 * generic reader and writer in ipc_record.h walk that table: a log entry sent by the page is
 * decoded through it, and the results are written through it, nested records (plugin files,
 * cameras) by their own tables. The struct alone decides nothing about JSON, so a new member stays
 * out of it until it has a line in the table.
 */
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
  // Starts at 0 like the other numbers, so a record declared without braces holds no indeterminate
  // value.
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

template <std::same_as<FrontendLogRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "FrontendLogRequest";
  // In the array form the source still needs its place: ["info","started",null] is read, while
  // ["info","started"] fails with "invalid length 2, expected struct FrontendLogRequest with 3
  // elements". In the object form the key may simply be left out.
  static constexpr std::array fields{
      field<&R::level>("level"),
      field<&R::message>("message"),
      field<&R::source>("source"),
  };
};

template <std::same_as<DiagnosticsPluginFile> R>
struct Schema<R> {
  static constexpr std::string_view name = "DiagnosticsPluginFile";
  static constexpr std::array fields{
      field<&R::path>("path"),
      field<&R::exists>("exists"),
  };
};

template <std::same_as<DiagnosticsReport> R>
struct Schema<R> {
  static constexpr std::string_view name = "DiagnosticsReport";
  // Read left to right, then down: the order of this list is the order of the keys in the JSON.
  static constexpr std::array fields{
      field<&R::current_exe>("current_exe"),     field<&R::current_dir>("current_dir"),
      field<&R::resource_dirs>("resource_dirs"), field<&R::plugin_dirs>("plugin_dirs"),
      field<&R::plugin_files>("plugin_files"),   field<&R::devices>("devices"),
      field<&R::last_error>("last_error"),
  };
};

template <std::same_as<PreviewStreamInfo> R>
struct Schema<R> {
  static constexpr std::string_view name = "PreviewStreamInfo";
  static constexpr std::array fields{
      field<&R::url>("url"),
      field<&R::port>("port"),
      field<&R::fps>("fps"),
      field<&R::jpeg_quality>("jpegQuality"),
  };
};

template <std::same_as<AutoExposureCameraResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "AutoExposureCameraResult";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::device_name>("deviceName"),
      field<&R::estimated_exposure_ms>("estimatedExposureMs"),
      field<&R::fps>("fps"),
  };
};

template <std::same_as<AutoExposureResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "AutoExposureResult";
  // The list is wrapped in an object, so with no camera set the page gets {"cameras":[]} rather
  // than a bare [].
  static constexpr std::array fields{
      field<&R::cameras>("cameras"),
  };
};

template <std::same_as<ControlledPhotoResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "ControlledPhotoResult";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::device_name>("deviceName"),
      field<&R::location_id>("locationId"),
      field<&R::files>("files"),
  };
};

}  // namespace zanthore
