/*
 * Defines the plain data that capture requests, capture results and the sampling-device registry
 * are made of, and ties every record to its key names. A Schema specialization lists a struct's
 * members by pointer, each with the camelCase key it goes by, so a member that is not listed there
 * has no key. Records nest: a batch result holds device results, which hold the same output
 * records as the result of a single capture. The structs check nothing themselves; the two
 * wait-time functions at the end bound what a request asks for.
 */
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
  // A plain number, so a freshly made record says 0; the 300 ms default is not applied by this
  // type.
  std::uint64_t image_pattern_settle_ms = 0;
};

// One sampling camera as the page registers it.
struct SamplingCameraReadyItem {
  std::string device_id;
  // May be absent here, while the registry entry has a plain string, so code that turns one into
  // the other has to choose a name for the absent case.
  std::optional<std::string> device_name;
  bool ready = false;
  bool init_ready = false;
  std::optional<CameraSettings> camera_settings;
};

// Argument `request` of set_sampling_devices_ready: the complete list of sampling cameras.
struct SetSamplingDevicesReadyRequest {
  std::vector<SamplingCameraReadyItem> devices;
  // Absent means that the request says nothing about the settle time, which differs from settings
  // that are present and say 0.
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
  // Optional so that "not given" stays apart from 0: through effective_image_pattern_settle_ms
  // nothing gives 300, 0 gives 0 and 9000 gives 5000.
  std::optional<std::uint64_t> image_pattern_settle_ms;
  std::optional<std::uint64_t> image_interval_ms;
};

// Argument `request` of run_capture_workflow (one sampling camera).
struct CaptureWorkflowRequest {
  std::string mode;
  std::string user_id;
  std::string project_id;
  // One id where the batch request has a list; in the schema it is the one field with two key
  // names.
  std::string sampling_device_id;
  std::vector<std::int32_t> projector_ids;
  double brightness = 0;
  double fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The batch request has no such member; in turn this request has no image interval, so a caller
  // cannot set one here.
  std::int32_t channels = 0;
  bool use_hardware_encoding = false;
  std::optional<std::uint64_t> image_pattern_settle_ms;
};

// One registry entry as the page sees it.
struct SamplingDeviceRuntimeItem {
  // Doubles as the key in SamplingDeviceMap, so an entry already stored must not have its id
  // changed in place: it would still be found under the old one.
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

// The device list with values that stand once for the whole. app_version and capture_mode exist
// here and in every device as separate strings, and nothing in these types keeps the two levels
// equal.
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

// One still image. The index beside the projector id lets one projector have several entries, and
// unlike a video it has no thumbnail.
struct CaptureImageOutput {
  std::int32_t projector_id = 0;
  std::int32_t index = 0;
  std::string file_path;
  std::string remote_file_name;
};

// The result of a capture with one sampling camera. Videos and zips share one record type, so a
// zip entry has the thumbnail members too; images have their own type. A kind without output is an
// empty list, not an absent one.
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
  // Presence is what counts: nullopt leaves the key out, while an empty string would still be
  // written as an error.
  std::optional<std::string> error;
};

// `outcome` sums the devices up, so a run where some cameras failed never reads as a plain
// success: "completed" (every device succeeded), "partial" (some failed), "failed" (all failed).
struct BatchCaptureWorkflowResult {
  std::string batch_id;
  std::string mode;
  std::vector<BatchCaptureDeviceResult> devices;
  // Not computed by this type: whoever fills `devices` has to set it to match, for example
  // "partial" when one of three devices has an error.
  std::string outcome;
};

// Constraining R with same_as keeps it a template parameter, so the body is instantiated only
// where the schema is used. std::array deduces a single element type from the list, so every
// entry, also one changed by a call such as omitted_when, has to have the same type.
template <std::same_as<CapturePreparationSettings> R>
struct Schema<R> {
  // Text kept by hand: renaming the struct does not change it.
  static constexpr std::string_view name = "CapturePreparationSettings";
  static constexpr std::array fields{
      field<&R::image_pattern_settle_ms>("imagePatternSettleMs"),
  };
};

template <std::same_as<SamplingCameraReadyItem> R>
struct Schema<R> {
  static constexpr std::string_view name = "SamplingCameraReadyItem";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),   field<&R::device_name>("deviceName"),         field<&R::ready>("ready"),
      field<&R::init_ready>("initReady"), field<&R::camera_settings>("cameraSettings"),
  };
};

template <std::same_as<SetSamplingDevicesReadyRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "SetSamplingDevicesReadyRequest";
  static constexpr std::array fields{
      field<&R::devices>("devices"),
      field<&R::capture_preparation_settings>("capturePreparationSettings"),
  };
};

template <std::same_as<BatchCaptureWorkflowRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "BatchCaptureWorkflowRequest";
  static constexpr std::array fields{
      field<&R::device_ids>("deviceIds"),
      field<&R::mode>("mode"),
      field<&R::user_id>("userId"),
      field<&R::project_id>("projectId"),
      field<&R::projector_ids>("projectorIds"),
      field<&R::brightness>("brightness"),
      field<&R::fps>("fps"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::use_hardware_encoding>("useHardwareEncoding"),
      field<&R::image_pattern_settle_ms>("imagePatternSettleMs"),
      field<&R::image_interval_ms>("imageIntervalMs"),
  };
};

template <std::same_as<CaptureWorkflowRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "CaptureWorkflowRequest";
  static constexpr std::array fields{
      field<&R::mode>("mode"),
      field<&R::user_id>("userId"),
      field<&R::project_id>("projectId"),
      field<&R::sampling_device_id>("samplingDeviceId", "mqttDeviceId"),
      field<&R::projector_ids>("projectorIds"),
      field<&R::brightness>("brightness"),
      field<&R::fps>("fps"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::channels>("channels"),
      field<&R::use_hardware_encoding>("useHardwareEncoding"),
      field<&R::image_pattern_settle_ms>("imagePatternSettleMs"),
  };
};

// Serves the registry as well: SamplingDevice is an alias, and same_as sees the same type behind
// it, so a second schema for it would be a redefinition.
template <std::same_as<SamplingDeviceRuntimeItem> R>
struct Schema<R> {
  static constexpr std::string_view name = "SamplingDeviceRuntimeItem";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::device_name>("deviceName"),
      field<&R::ready>("ready"),
      field<&R::init_ready>("initReady"),
      field<&R::camera_settings>("cameraSettings"),
      field<&R::capture_mode>("captureMode"),
      field<&R::app_version>("appVersion"),
      field<&R::last_error>("lastError"),
  };
};

template <std::same_as<SamplingDevicesRuntime> R>
struct Schema<R> {
  static constexpr std::string_view name = "SamplingDevicesRuntime";
  static constexpr std::array fields{
      field<&R::platform_id>("platformId"),
      field<&R::app_version>("appVersion"),
      field<&R::capture_mode>("captureMode"),
      field<&R::devices>("devices"),
  };
};

// Used for videos and zips, in the single result and in the device results of a batch, so a key
// changed here changes in all four lists.
template <std::same_as<CaptureOutputFile> R>
struct Schema<R> {
  static constexpr std::string_view name = "CaptureOutputFile";
  static constexpr std::array fields{
      field<&R::projector_id>("projectorId"),
      field<&R::file_path>("filePath"),
      field<&R::remote_file_name>("remoteFileName"),
      field<&R::thumb_path>("thumbPath"),
      field<&R::remote_thumb_file_name>("remoteThumbFileName"),
  };
};

template <std::same_as<CaptureImageOutput> R>
struct Schema<R> {
  static constexpr std::string_view name = "CaptureImageOutput";
  static constexpr std::array fields{
      field<&R::projector_id>("projectorId"),
      field<&R::index>("index"),
      field<&R::file_path>("filePath"),
      field<&R::remote_file_name>("remoteFileName"),
  };
};

template <std::same_as<CaptureWorkflowResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "CaptureWorkflowResult";
  static constexpr std::array fields{
      field<&R::batch_id>("batchId"), field<&R::location_id>("locationId"), field<&R::mode>("mode"),
      field<&R::videos>("videos"),    field<&R::images>("images"),          field<&R::zips>("zips"),
  };
};

template <std::same_as<BatchCaptureDeviceResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "BatchCaptureDeviceResult";
  // `error` has to stay the last entry, as its place in this list is what puts it last in the
  // record.
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"),
      field<&R::device_name>("deviceName"),
      field<&R::location_id>("locationId"),
      field<&R::mode>("mode"),
      field<&R::videos>("videos"),
      field<&R::images>("images"),
      field<&R::zips>("zips"),
      field<&R::error>("error").omitted_when([](const BatchCaptureDeviceResult& r) { return !r.error.has_value(); }),
  };
};

template <std::same_as<BatchCaptureWorkflowResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "BatchCaptureWorkflowResult";
  static constexpr std::array fields{
      field<&R::batch_id>("batchId"),
      field<&R::mode>("mode"),
      field<&R::devices>("devices"),
      field<&R::outcome>("outcome"),
  };
};

// Settle and interval times of image mode: the request's value bounded, or the default.
inline constexpr std::uint64_t kDefaultImagePatternSettleMs = 300;
inline constexpr std::uint64_t kDefaultImageIntervalMs = 100;
// Bounds both waits. It is applied after the default is filled in, so a default raised above it
// would be cut as well.
inline constexpr std::uint64_t kMaxImageWaitMs = 5000;

// A value that is too large is cut without an error, so a caller that wants to report the time
// used must take it from the result, not from the request.
std::uint64_t effective_image_pattern_settle_ms(std::optional<std::uint64_t> requested);
std::uint64_t effective_image_interval_ms(std::optional<std::uint64_t> requested);

}  // namespace zanthore
