#pragma once
// RecordingInfo: a camera's recording statistics. The bridge hands them over as a JSON text with
// snake_case keys; they pass to the web page unchanged. The reader works through the text itself,
// refuses a key written twice and reports where in the text it stopped.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// The camera SDK's recording status, the number RecordingInfo::status carries.
enum class RecordingStatus : std::int32_t { Idle = 0, Recording = 1, Stopping = 3, Error = 4 };

struct RecordingInfo {
  std::int32_t status = 0;  // a RecordingStatus, as the bridge gives it (recording_status_of)
  std::string file_path;
  std::uint64_t frame_count = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t file_size_bytes = 0;
  double current_fps = 0;
  std::uint32_t dropped_frames = 0;
  std::string error_message;
  std::string encoding_backend;
  double avg_frame_interval_ms = 0;
  double min_frame_interval_ms = 0;
  double max_frame_interval_ms = 0;
  double frame_interval_stddev_ms = 0;

  // The whole text must be one record (object or 13-element array) and nothing else but white
  // space; every failure text ends with " at line {line} column {column}".
  static Result<RecordingInfo> from_json_text(std::string_view text);
};

template <std::same_as<RecordingInfo> R>
struct Schema<R> {
  static constexpr std::string_view name = "RecordingInfo";
  static constexpr std::array fields{
      field<&R::status>("status"),
      field<&R::file_path>("file_path"),
      field<&R::frame_count>("frame_count"),
      field<&R::duration_ms>("duration_ms"),
      field<&R::file_size_bytes>("file_size_bytes"),
      field<&R::current_fps>("current_fps"),
      field<&R::dropped_frames>("dropped_frames"),
      field<&R::error_message>("error_message"),
      field<&R::encoding_backend>("encoding_backend"),
      field<&R::avg_frame_interval_ms>("avg_frame_interval_ms"),
      field<&R::min_frame_interval_ms>("min_frame_interval_ms"),
      field<&R::max_frame_interval_ms>("max_frame_interval_ms"),
      field<&R::frame_interval_stddev_ms>("frame_interval_stddev_ms"),
  };
};

// The status the record carries; a number the camera SDK does not use reads as Error.
RecordingStatus recording_status_of(const RecordingInfo& info);
// Whether a recording in this status still writes its file: it runs, or is being finished.
constexpr bool writes_recording_file(RecordingStatus status) {
  return status == RecordingStatus::Recording || status == RecordingStatus::Stopping;
}

}  // namespace zanthore
