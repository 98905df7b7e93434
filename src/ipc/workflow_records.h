#pragma once
// Records of the capture workflow and sampling-device commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipc/camera_records.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// The stored image-pattern settle time, read back for the web page.
struct CapturePreparationSettings {
  std::uint64_t image_pattern_settle_ms = 0;
};

// One sampling camera as the page registers it.
struct SamplingCameraReadyItem {
  std::string device_id;
  std::optional<std::string> device_name;
  bool ready = false;
  bool init_ready = false;
  std::optional<CameraSettings> camera_settings;
};

// Argument `request` of set_sampling_devices_ready: the complete list of sampling cameras.
struct SetSamplingDevicesReadyRequest {
  std::vector<SamplingCameraReadyItem> devices;
  std::optional<CapturePreparationSettings> capture_preparation_settings;
};

// Argument `request` of run_batch_capture_workflow.
struct BatchCaptureWorkflowRequest {
  std::vector<std::string> device_ids;
  std::string mode;
  std::string user_id;
  std::string project_id;
  std::vector<std::int32_t> projector_ids;
  double brightness = 0;
  double fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool use_hardware_encoding = false;
  std::optional<std::uint64_t> image_pattern_settle_ms;
  std::optional<std::uint64_t> image_interval_ms;
};

// Argument `request` of run_capture_workflow (one sampling camera).
struct CaptureWorkflowRequest {
  std::string mode;
  std::string user_id;
  std::string project_id;
  std::string sampling_device_id;
  std::vector<std::int32_t> projector_ids;
  double brightness = 0;
  double fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  bool use_hardware_encoding = false;
  std::optional<std::uint64_t> image_pattern_settle_ms;
};

// One registry entry as the page sees it.
struct SamplingDeviceRuntimeItem {
  std::string device_id;
  std::string device_name;
  bool ready = false;
  bool init_ready = false;
  std::optional<CameraSettings> camera_settings;
  std::string capture_mode;
  std::string app_version;
  std::string last_error;
};

// One entry of the sampling-device registry (AppState::sampling_devices). The page is shown the
// entry itself, so the registry record and the page's item are one type.
using SamplingDevice = SamplingDeviceRuntimeItem;
// The registry: device id (always the entry's deviceId) to entry; iteration order undefined.
using SamplingDeviceMap = std::unordered_map<std::string, SamplingDevice>;

struct SamplingDevicesRuntime {
  std::string platform_id;
  std::string app_version;
  std::string capture_mode;
  std::vector<SamplingDeviceRuntimeItem> devices;
};

// One output of a capture: the video of one projector and its thumbnail, local and remote.
struct CaptureOutputFile {
  std::int32_t projector_id = 0;
  std::string file_path;
  std::string remote_file_name;
  std::string thumb_path;
  std::string remote_thumb_file_name;
};

struct CaptureImageOutput {
  std::int32_t projector_id = 0;
  std::int32_t index = 0;
  std::string file_path;
  std::string remote_file_name;
};

struct CaptureWorkflowResult {
  std::string batch_id;
  std::string location_id;
  std::string mode;
  std::vector<CaptureOutputFile> videos;
  std::vector<CaptureImageOutput> images;
  std::vector<CaptureOutputFile> zips;
};

// One device of a batch; `error` is set only for a failed device and then written last.
struct BatchCaptureDeviceResult {
  std::string device_id;
  std::string device_name;
  std::string location_id;
  std::string mode;
  std::vector<CaptureOutputFile> videos;
  std::vector<CaptureImageOutput> images;
  std::vector<CaptureOutputFile> zips;
  std::optional<std::string> error;
};

// `outcome` sums the devices up, so a run where some cameras failed never reads as a plain
// success: "completed" (every device succeeded), "partial" (some failed), "failed" (all failed).
struct BatchCaptureWorkflowResult {
  std::string batch_id;
  std::string mode;
  std::vector<BatchCaptureDeviceResult> devices;
  std::string outcome;
};

template <>
struct Schema<CapturePreparationSettings> {
  static constexpr std::string_view name = "CapturePreparationSettings";
  static constexpr std::array fields{
      field<&CapturePreparationSettings::image_pattern_settle_ms>("imagePatternSettleMs"),
  };
};

template <>
struct Schema<SamplingCameraReadyItem> {
  static constexpr std::string_view name = "SamplingCameraReadyItem";
  static constexpr std::array fields{
      field<&SamplingCameraReadyItem::device_id>("deviceId"),
      field<&SamplingCameraReadyItem::device_name>("deviceName"),
      field<&SamplingCameraReadyItem::ready>("ready"),
      field<&SamplingCameraReadyItem::init_ready>("initReady"),
      field<&SamplingCameraReadyItem::camera_settings>("cameraSettings"),
  };
};

template <>
struct Schema<SetSamplingDevicesReadyRequest> {
  static constexpr std::string_view name = "SetSamplingDevicesReadyRequest";
  static constexpr std::array fields{
      field<&SetSamplingDevicesReadyRequest::devices>("devices"),
      field<&SetSamplingDevicesReadyRequest::capture_preparation_settings>("capturePreparationSettings"),
  };
};

template <>
struct Schema<BatchCaptureWorkflowRequest> {
  static constexpr std::string_view name = "BatchCaptureWorkflowRequest";
  static constexpr std::array fields{
      field<&BatchCaptureWorkflowRequest::device_ids>("deviceIds"),
      field<&BatchCaptureWorkflowRequest::mode>("mode"),
      field<&BatchCaptureWorkflowRequest::user_id>("userId"),
      field<&BatchCaptureWorkflowRequest::project_id>("projectId"),
      field<&BatchCaptureWorkflowRequest::projector_ids>("projectorIds"),
      field<&BatchCaptureWorkflowRequest::brightness>("brightness"),
      field<&BatchCaptureWorkflowRequest::fps>("fps"),
      field<&BatchCaptureWorkflowRequest::width>("width"),
      field<&BatchCaptureWorkflowRequest::height>("height"),
      field<&BatchCaptureWorkflowRequest::use_hardware_encoding>("useHardwareEncoding"),
      field<&BatchCaptureWorkflowRequest::image_pattern_settle_ms>("imagePatternSettleMs"),
      field<&BatchCaptureWorkflowRequest::image_interval_ms>("imageIntervalMs"),
  };
};

template <>
struct Schema<CaptureWorkflowRequest> {
  static constexpr std::string_view name = "CaptureWorkflowRequest";
  static constexpr std::array fields{
      field<&CaptureWorkflowRequest::mode>("mode"),
      field<&CaptureWorkflowRequest::user_id>("userId"),
      field<&CaptureWorkflowRequest::project_id>("projectId"),
      field<&CaptureWorkflowRequest::sampling_device_id>("samplingDeviceId", "mqttDeviceId"),
      field<&CaptureWorkflowRequest::projector_ids>("projectorIds"),
      field<&CaptureWorkflowRequest::brightness>("brightness"),
      field<&CaptureWorkflowRequest::fps>("fps"),
      field<&CaptureWorkflowRequest::width>("width"),
      field<&CaptureWorkflowRequest::height>("height"),
      field<&CaptureWorkflowRequest::channels>("channels"),
      field<&CaptureWorkflowRequest::use_hardware_encoding>("useHardwareEncoding"),
      field<&CaptureWorkflowRequest::image_pattern_settle_ms>("imagePatternSettleMs"),
  };
};

template <>
struct Schema<SamplingDeviceRuntimeItem> {
  static constexpr std::string_view name = "SamplingDeviceRuntimeItem";
  static constexpr std::array fields{
      field<&SamplingDeviceRuntimeItem::device_id>("deviceId"),
      field<&SamplingDeviceRuntimeItem::device_name>("deviceName"),
      field<&SamplingDeviceRuntimeItem::ready>("ready"),
      field<&SamplingDeviceRuntimeItem::init_ready>("initReady"),
      field<&SamplingDeviceRuntimeItem::camera_settings>("cameraSettings"),
      field<&SamplingDeviceRuntimeItem::capture_mode>("captureMode"),
      field<&SamplingDeviceRuntimeItem::app_version>("appVersion"),
      field<&SamplingDeviceRuntimeItem::last_error>("lastError"),
  };
};

template <>
struct Schema<SamplingDevicesRuntime> {
  static constexpr std::string_view name = "SamplingDevicesRuntime";
  static constexpr std::array fields{
      field<&SamplingDevicesRuntime::platform_id>("platformId"),
      field<&SamplingDevicesRuntime::app_version>("appVersion"),
      field<&SamplingDevicesRuntime::capture_mode>("captureMode"),
      field<&SamplingDevicesRuntime::devices>("devices"),
  };
};

template <>
struct Schema<CaptureOutputFile> {
  static constexpr std::string_view name = "CaptureOutputFile";
  static constexpr std::array fields{
      field<&CaptureOutputFile::projector_id>("projectorId"),
      field<&CaptureOutputFile::file_path>("filePath"),
      field<&CaptureOutputFile::remote_file_name>("remoteFileName"),
      field<&CaptureOutputFile::thumb_path>("thumbPath"),
      field<&CaptureOutputFile::remote_thumb_file_name>("remoteThumbFileName"),
  };
};

template <>
struct Schema<CaptureImageOutput> {
  static constexpr std::string_view name = "CaptureImageOutput";
  static constexpr std::array fields{
      field<&CaptureImageOutput::projector_id>("projectorId"),
      field<&CaptureImageOutput::index>("index"),
      field<&CaptureImageOutput::file_path>("filePath"),
      field<&CaptureImageOutput::remote_file_name>("remoteFileName"),
  };
};

template <>
struct Schema<CaptureWorkflowResult> {
  static constexpr std::string_view name = "CaptureWorkflowResult";
  static constexpr std::array fields{
      field<&CaptureWorkflowResult::batch_id>("batchId"), field<&CaptureWorkflowResult::location_id>("locationId"),
      field<&CaptureWorkflowResult::mode>("mode"),        field<&CaptureWorkflowResult::videos>("videos"),
      field<&CaptureWorkflowResult::images>("images"),    field<&CaptureWorkflowResult::zips>("zips"),
  };
};

template <>
struct Schema<BatchCaptureDeviceResult> {
  static constexpr std::string_view name = "BatchCaptureDeviceResult";
  static constexpr std::array fields{
      field<&BatchCaptureDeviceResult::device_id>("deviceId"),
      field<&BatchCaptureDeviceResult::device_name>("deviceName"),
      field<&BatchCaptureDeviceResult::location_id>("locationId"),
      field<&BatchCaptureDeviceResult::mode>("mode"),
      field<&BatchCaptureDeviceResult::videos>("videos"),
      field<&BatchCaptureDeviceResult::images>("images"),
      field<&BatchCaptureDeviceResult::zips>("zips"),
      field<&BatchCaptureDeviceResult::error>("error").omitted_when(
          [](const BatchCaptureDeviceResult& r) { return !r.error.has_value(); }),
  };
};

template <>
struct Schema<BatchCaptureWorkflowResult> {
  static constexpr std::string_view name = "BatchCaptureWorkflowResult";
  static constexpr std::array fields{
      field<&BatchCaptureWorkflowResult::batch_id>("batchId"),
      field<&BatchCaptureWorkflowResult::mode>("mode"),
      field<&BatchCaptureWorkflowResult::devices>("devices"),
      field<&BatchCaptureWorkflowResult::outcome>("outcome"),
  };
};

// Settle and interval times of image mode: the request's value bounded, or the default.
inline constexpr std::uint64_t kDefaultImagePatternSettleMs = 300;
inline constexpr std::uint64_t kDefaultImageIntervalMs = 100;
inline constexpr std::uint64_t kMaxImageWaitMs = 5000;

std::uint64_t effective_image_pattern_settle_ms(std::optional<std::uint64_t> requested);
std::uint64_t effective_image_interval_ms(std::optional<std::uint64_t> requested);

}  // namespace zanthore
