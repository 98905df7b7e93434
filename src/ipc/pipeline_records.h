#pragma once
// Records of the capture pipeline commands and of the direct file upload.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/ipc_record.h"

namespace zanthore {

// Argument `request` of set_pipeline_session.
struct SetPipelineSessionRequest {
  std::string server_host;
  std::string auth_token;
  std::string project_id;
  std::string user_id;
};

struct UploadCaptureFileItem {
  std::int32_t projector_id = 0;
  std::string local_file_path;
  std::string remote_file_name;
};

// Argument `request` of upload_capture_files.
struct UploadCaptureRequest {
  std::string server_host;
  std::string auth_token;
  std::string project_id;
  std::string location_id;
  std::string sampling_device_id;
  std::string sampling_device_name;
  std::string capture_timestamp;
  std::vector<UploadCaptureFileItem> files;
};

// Argument `mode` of clear_capture_cache: a string, or an object with that one key and a null value.
// Interrupted: only the units whose capture was cut off before their frames were whole.
enum class ClearCacheMode { UploadedOnly, All, Interrupted };

std::string_view clear_cache_mode_name(ClearCacheMode mode);

template <>
struct JsonCodec<ClearCacheMode> {
  static std::string expected() { return "string or map"; }
  static DecodeError decode(const Json& value, ClearCacheMode& out);
  static void write(std::string& out, ClearCacheMode mode) { write_json_string(out, clear_cache_mode_name(mode)); }
};

// The variant a key names; the value under the key must be absent or null.
Result<ClearCacheMode> clear_cache_mode_from_key(std::string_view key, const Json* value);

struct UploadCaptureUploadedItem {
  std::int32_t projector_id = 0;
  std::string local_file_path;
  std::string remote_file_name;
  std::string upload_url;
};

struct UploadCaptureFailedItem {
  std::int32_t projector_id = 0;
  std::string local_file_path;
  std::string remote_file_name;
  std::uint32_t error_code = 0;
  std::string error;
};

struct UploadCaptureResult {
  std::vector<UploadCaptureUploadedItem> uploaded_files;
  std::vector<UploadCaptureFailedItem> failed_files;
};

// State of the latest upload_capture_files run.
struct UploadProgress {
  bool active = false;
  bool completed = false;
  std::uint64_t total_files = 0;
  std::uint64_t uploaded_files = 0;
  std::string current_file;
  std::uint32_t last_error_code = 0;
  std::string last_error;
};

template <std::same_as<SetPipelineSessionRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "SetPipelineSessionRequest";
  static constexpr std::array fields{
      field<&R::server_host>("serverHost"),
      field<&R::auth_token>("authToken"),
      field<&R::project_id>("projectId"),
      field<&R::user_id>("userId"),
  };
};

template <std::same_as<UploadCaptureFileItem> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadCaptureFileItem";
  static constexpr std::array fields{
      field<&R::projector_id>("projectorId"),
      field<&R::local_file_path>("localFilePath"),
      field<&R::remote_file_name>("remoteFileName"),
  };
};

template <std::same_as<UploadCaptureRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadCaptureRequest";
  static constexpr std::array fields{
      field<&R::server_host>("serverHost"),
      field<&R::auth_token>("authToken"),
      field<&R::project_id>("projectId"),
      field<&R::location_id>("locationId"),
      field<&R::sampling_device_id>("samplingDeviceId", "mqttDeviceId"),
      field<&R::sampling_device_name>("samplingDeviceName"),
      field<&R::capture_timestamp>("captureTimestamp"),
      field<&R::files>("files"),
  };
};

template <std::same_as<UploadCaptureUploadedItem> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadCaptureUploadedItem";
  static constexpr std::array fields{
      field<&R::projector_id>("projectorId"),
      field<&R::local_file_path>("localFilePath"),
      field<&R::remote_file_name>("remoteFileName"),
      field<&R::upload_url>("uploadUrl"),
  };
};

template <std::same_as<UploadCaptureFailedItem> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadCaptureFailedItem";
  static constexpr std::array fields{
      field<&R::projector_id>("projectorId"),
      field<&R::local_file_path>("localFilePath"),
      field<&R::remote_file_name>("remoteFileName"),
      field<&R::error_code>("errorCode"),
      field<&R::error>("error"),
  };
};

template <std::same_as<UploadCaptureResult> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadCaptureResult";
  static constexpr std::array fields{
      field<&R::uploaded_files>("uploadedFiles"),
      field<&R::failed_files>("failedFiles"),
  };
};

template <std::same_as<UploadProgress> R>
struct Schema<R> {
  static constexpr std::string_view name = "UploadProgress";
  static constexpr std::array fields{
      field<&R::active>("active"),
      field<&R::completed>("completed"),
      field<&R::total_files>("totalFiles"),
      field<&R::uploaded_files>("uploadedFiles"),
      field<&R::current_file>("currentFile"),
      field<&R::last_error_code>("lastErrorCode"),
      field<&R::last_error>("lastError"),
  };
};

// The pipeline's status: the result of capture_pipeline_status and of every pipeline command
// that changes something. Counts are over the session user's units (all units without a session).
// `unregistered`: the uploaded units whose capture location waits for its registration, refused,
// failed or cut off, or due since a unit of it failed after its last upload (not those whose
// capture or whose location's other units are still on their way). `interrupted`: the failed units whose capture was cut off before their
// frames were whole (among `failed`); no retry can encode them.
struct PipelineStatus {
  bool active = false;
  std::string phase = "idle";
  std::uint64_t pending_encode = 0;
  std::uint64_t pending_upload = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t unregistered = 0;
  std::uint64_t failed = 0;
  std::uint64_t interrupted = 0;
  std::uint64_t pending_bytes = 0;
  std::string last_error;
  std::string paused_reason;
  std::string project_id;
  std::string user_id;

  bool operator==(const PipelineStatus&) const = default;
};

template <std::same_as<PipelineStatus> R>
struct Schema<R> {
  static constexpr std::string_view name = "PipelineStatus";
  static constexpr std::array fields{
      field<&R::active>("active"),
      field<&R::phase>("phase"),
      field<&R::pending_encode>("pendingEncode"),
      field<&R::pending_upload>("pendingUpload"),
      field<&R::uploaded>("uploaded"),
      field<&R::unregistered>("unregistered"),
      field<&R::failed>("failed"),
      field<&R::interrupted>("interrupted"),
      field<&R::pending_bytes>("pendingBytes"),
      field<&R::last_error>("lastError"),
      field<&R::paused_reason>("pausedReason"),
      field<&R::project_id>("projectId"),
      field<&R::user_id>("userId"),
  };
};

}  // namespace zanthore
