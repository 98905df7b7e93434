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
enum class ClearCacheMode { UploadedOnly, All };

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

template <>
struct Schema<SetPipelineSessionRequest> {
  static constexpr std::string_view name = "SetPipelineSessionRequest";
  static constexpr std::array fields{
      field<&SetPipelineSessionRequest::server_host>("serverHost"),
      field<&SetPipelineSessionRequest::auth_token>("authToken"),
      field<&SetPipelineSessionRequest::project_id>("projectId"),
      field<&SetPipelineSessionRequest::user_id>("userId"),
  };
};

template <>
struct Schema<UploadCaptureFileItem> {
  static constexpr std::string_view name = "UploadCaptureFileItem";
  static constexpr std::array fields{
      field<&UploadCaptureFileItem::projector_id>("projectorId"),
      field<&UploadCaptureFileItem::local_file_path>("localFilePath"),
      field<&UploadCaptureFileItem::remote_file_name>("remoteFileName"),
  };
};

template <>
struct Schema<UploadCaptureRequest> {
  static constexpr std::string_view name = "UploadCaptureRequest";
  static constexpr std::array fields{
      field<&UploadCaptureRequest::server_host>("serverHost"),
      field<&UploadCaptureRequest::auth_token>("authToken"),
      field<&UploadCaptureRequest::project_id>("projectId"),
      field<&UploadCaptureRequest::location_id>("locationId"),
      field<&UploadCaptureRequest::sampling_device_id>("samplingDeviceId", "mqttDeviceId"),
      field<&UploadCaptureRequest::sampling_device_name>("samplingDeviceName"),
      field<&UploadCaptureRequest::capture_timestamp>("captureTimestamp"),
      field<&UploadCaptureRequest::files>("files"),
  };
};

template <>
struct Schema<UploadCaptureUploadedItem> {
  static constexpr std::string_view name = "UploadCaptureUploadedItem";
  static constexpr std::array fields{
      field<&UploadCaptureUploadedItem::projector_id>("projectorId"),
      field<&UploadCaptureUploadedItem::local_file_path>("localFilePath"),
      field<&UploadCaptureUploadedItem::remote_file_name>("remoteFileName"),
      field<&UploadCaptureUploadedItem::upload_url>("uploadUrl"),
  };
};

template <>
struct Schema<UploadCaptureFailedItem> {
  static constexpr std::string_view name = "UploadCaptureFailedItem";
  static constexpr std::array fields{
      field<&UploadCaptureFailedItem::projector_id>("projectorId"),
      field<&UploadCaptureFailedItem::local_file_path>("localFilePath"),
      field<&UploadCaptureFailedItem::remote_file_name>("remoteFileName"),
      field<&UploadCaptureFailedItem::error_code>("errorCode"),
      field<&UploadCaptureFailedItem::error>("error"),
  };
};

template <>
struct Schema<UploadCaptureResult> {
  static constexpr std::string_view name = "UploadCaptureResult";
  static constexpr std::array fields{
      field<&UploadCaptureResult::uploaded_files>("uploadedFiles"),
      field<&UploadCaptureResult::failed_files>("failedFiles"),
  };
};

template <>
struct Schema<UploadProgress> {
  static constexpr std::string_view name = "UploadProgress";
  static constexpr std::array fields{
      field<&UploadProgress::active>("active"),
      field<&UploadProgress::completed>("completed"),
      field<&UploadProgress::total_files>("totalFiles"),
      field<&UploadProgress::uploaded_files>("uploadedFiles"),
      field<&UploadProgress::current_file>("currentFile"),
      field<&UploadProgress::last_error_code>("lastErrorCode"),
      field<&UploadProgress::last_error>("lastError"),
  };
};

// The pipeline's status: the result of capture_pipeline_status and of every pipeline command
// that changes something. Counts are over the session user's units (all units without a session).
struct PipelineStatus {
  bool active = false;
  std::string phase = "idle";
  std::uint64_t pending_encode = 0;
  std::uint64_t pending_upload = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending_bytes = 0;
  std::string last_error;
  std::string paused_reason;
  std::string project_id;
  std::string user_id;

  bool operator==(const PipelineStatus&) const = default;
};

template <>
struct Schema<PipelineStatus> {
  static constexpr std::string_view name = "PipelineStatus";
  static constexpr std::array fields{
      field<&PipelineStatus::active>("active"),
      field<&PipelineStatus::phase>("phase"),
      field<&PipelineStatus::pending_encode>("pendingEncode"),
      field<&PipelineStatus::pending_upload>("pendingUpload"),
      field<&PipelineStatus::uploaded>("uploaded"),
      field<&PipelineStatus::failed>("failed"),
      field<&PipelineStatus::pending_bytes>("pendingBytes"),
      field<&PipelineStatus::last_error>("lastError"),
      field<&PipelineStatus::paused_reason>("pausedReason"),
      field<&PipelineStatus::project_id>("projectId"),
      field<&PipelineStatus::user_id>("userId"),
  };
};

}  // namespace zanthore
