#pragma once
// PipelineUnit: one capture unit, the capture of one sampling device for one projector at one
// capture location of one batch, from its first raw frame to its registered capture location.
// A plain value: the pipeline changes the stored units under its state lock and everyone else
// works on copies. It lives as one object of its project's manifest file, written pretty and read
// strictly (a repeated key, a missing required key, null, an out-of-range or fractional integer
// and an unknown state each refuse the unit, and with it the whole list).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_values.h"
#include "common/result.h"
#include "ipc/ipc_record.h"

namespace zanthore {

struct PipelineSession;

// The JSON strings are the unit's stored form; the enumerator names appear only in the
// "state" parameter of pipeline.unit_not_retryable.
enum class PipelineUnitState : std::uint8_t {
  Capturing,
  PendingEncode,
  Encoding,
  Encoded,
  Uploading,
  Uploaded,
  FailedEncode,
  FailedUpload,
  Recording,
};

inline constexpr std::array kAllPipelineUnitStates{
    PipelineUnitState::Capturing,    PipelineUnitState::PendingEncode, PipelineUnitState::Encoding,
    PipelineUnitState::Encoded,      PipelineUnitState::Uploading,     PipelineUnitState::Uploaded,
    PipelineUnitState::FailedEncode, PipelineUnitState::FailedUpload,  PipelineUnitState::Recording,
};

std::string_view pipeline_unit_state_json(PipelineUnitState state);
std::string_view pipeline_unit_state_enumerator(PipelineUnitState state);
Result<PipelineUnitState> pipeline_unit_state_from_json(std::string_view text);

template <>
struct JsonCodec<PipelineUnitState> {
  static std::string expected() { return "a string"; }
  static DecodeError decode(const Json& value, PipelineUnitState& out);
  static void write(std::string& out, PipelineUnitState state) {
    write_json_string(out, pipeline_unit_state_json(state));
  }
};

struct PipelineUnit {
  std::string unit_id;
  std::string batch_id;
  std::string project_id;
  std::string user_id;
  std::string device_id;
  std::string device_name;
  std::int32_t projector_id = 0;
  std::string location_id;
  std::string mode;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t expected_frame_count = 0;
  std::uint32_t frame_count = 0;
  std::string raw_path;
  std::uint64_t raw_size = 0;
  std::string video_path;
  std::string thumb_path;
  std::string package_manifest_path;
  std::string remote_video_name;
  std::string remote_thumb_name;
  std::string capture_timestamp;
  std::string server_host;
  std::string remote_video_url;
  std::string remote_thumb_url;
  bool device_location_synced = false;
  PipelineUnitState state = PipelineUnitState::Capturing;
  std::string error;
  std::uint32_t attempts = 0;
  std::string created_at;
  std::string updated_at;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const PipelineUnit&) const = default;

  // A new unit of the capture side, not yet stored (defined with the pipeline object): the id from
  // the session's project and user, the video and thumbnail paths resolved against the program's
  // folder (kept as given when that fails), the raw file and package manifest beside the video,
  // the remote names as given, state capturing.
  static PipelineUnit create(const PipelineSession& session, std::string_view batch_id, std::string_view device_id,
                             std::string_view device_name, std::int32_t projector_id, std::string_view location_id,
                             std::string_view mode, std::uint32_t width, std::uint32_t height,
                             std::uint32_t expected_frame_count, std::string_view video_path,
                             std::string_view thumb_path, std::string_view capture_timestamp);

  // Marks a change: updatedAt and updatedAtMs read from the clock.
  void stamp();

  // The unit's own deep copy; lookups and the capture side hold these.
  PipelineUnit clone() const { return *this; }

  // Appends the unit as one pretty-printed object whose braces sit at `level` (two spaces each),
  // as it stands inside its manifest file.
  void write_json(std::string& out, int level = 0) const;

  // One unit from a parsed JSON value (an object, or an array of the 31 values in key order).
  static Result<PipelineUnit> from_json(const Json& value);
  // A whole units array; the first bad element refuses all of it.
  static Result<std::vector<PipelineUnit>> list_from_json_items(const Json& value);
};

// Re-lays a compact JSON text in the pipeline files' pretty form: one member or element per line,
// two spaces per level starting at `level`, ": " after keys, "[]" and "{}" for empty ones, no
// final line break.
void append_pretty_json(std::string& out, std::string_view compact, int level = 0);

// "{projectId}:{userId}:{deviceId}:{projectorId}:{locationId}:{mode}", the parts unescaped.
std::string pipeline_unit_id(std::string_view project_id, std::string_view user_id, std::string_view device_id,
                             std::int32_t projector_id, std::string_view location_id, std::string_view mode);

// A field whose absent key takes the member's default; unlike an optional field, null is refused.
template <class R>
constexpr FieldDef<R> defaulted(FieldDef<R> field) {
  field.required = false;
  return field;
}

template <std::same_as<PipelineUnit> R>
struct Schema<R> {
  static constexpr std::string_view name = "PipelineUnit";
  static constexpr std::array fields{
      field<&R::unit_id>("unitId"),
      field<&R::batch_id>("batchId"),
      field<&R::project_id>("projectId"),
      field<&R::user_id>("userId"),
      field<&R::device_id>("deviceId"),
      field<&R::device_name>("deviceName"),
      field<&R::projector_id>("projectorId"),
      field<&R::location_id>("locationId"),
      field<&R::mode>("mode"),
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::expected_frame_count>("expectedFrameCount"),
      field<&R::frame_count>("frameCount"),
      field<&R::raw_path>("rawPath"),
      field<&R::raw_size>("rawSize"),
      field<&R::video_path>("videoPath"),
      field<&R::thumb_path>("thumbPath"),
      field<&R::package_manifest_path>("packageManifestPath"),
      field<&R::remote_video_name>("remoteVideoName"),
      field<&R::remote_thumb_name>("remoteThumbName"),
      field<&R::capture_timestamp>("captureTimestamp"),
      field<&R::server_host>("serverHost"),
      defaulted(field<&R::remote_video_url>("remoteVideoUrl")),
      defaulted(field<&R::remote_thumb_url>("remoteThumbUrl")),
      defaulted(field<&R::device_location_synced>("deviceLocationSynced")),
      field<&R::state>("state"),
      field<&R::error>("error"),
      field<&R::attempts>("attempts"),
      field<&R::created_at>("createdAt"),
      field<&R::updated_at>("updatedAt"),
      defaulted(field<&R::updated_at_ms>("updatedAtMs")),
  };
};

// Records of the pipeline's files: the object form as the generic reader has it, and the array
// form where a missing trailing value counts as an absent key (so a defaulted field may end
// early, a required one may not).
template <DeclaredRecord R>
Result<R> pipeline_record_from_json(const Json& value) {
  if (value.is_object()) return from_json_object<R>(value);
  if (!value.is_array()) return fail(invalid_type(value, struct_expected<R>()));
  const auto& fields = Schema<R>::fields;
  R record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= value.size()) {
      if (!fields[i].required) continue;
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), Schema<R>::name,
                              fields.size()));
    }
    if (auto error = fields[i].decode(record, value[i])) return fail(std::move(*error));
  }
  if (value.size() > fields.size()) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return record;
}

// Nested units decode with the pipeline's own record rules.
template <>
struct JsonCodec<PipelineUnit> {
  static std::string expected() { return struct_expected<PipelineUnit>(); }
  static DecodeError decode(const Json& value, PipelineUnit& out);
  static void write(std::string& out, const PipelineUnit& unit) { zanthore::write_json(out, unit); }
};

}  // namespace zanthore
