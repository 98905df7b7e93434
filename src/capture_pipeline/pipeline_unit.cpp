/*
 * Turns pipeline units and their states into the JSON text of the manifest and back. One table
 * serves both directions for states: indexed by enum value when writing, searched by text when
 * reading. Units are decoded by the shared record reader, and written compact first, then re-laid
 * by a character scan that parses nothing.
 */
#include "capture_pipeline/pipeline_unit.h"

#include <fmt/format.h>

#include "common/app_log.h"

namespace zanthore {
namespace {

struct StateNames {
  PipelineUnitState state;
  std::string_view json;
  std::string_view enumerator;
};

// Rows must stand in the order of the enum's values, because names_of uses the value as the index;
// a new state needs its row at the matching place.
constexpr std::array<StateNames, 9> kStateNames{{
    {PipelineUnitState::Capturing, "capturing", "Capturing"},
    {PipelineUnitState::PendingEncode, "pending_encode", "PendingEncode"},
    {PipelineUnitState::Encoding, "encoding", "Encoding"},
    {PipelineUnitState::Encoded, "encoded", "Encoded"},
    {PipelineUnitState::Uploading, "uploading", "Uploading"},
    {PipelineUnitState::Uploaded, "uploaded", "Uploaded"},
    {PipelineUnitState::FailedEncode, "failed_encode", "FailedEncode"},
    {PipelineUnitState::FailedUpload, "failed_upload", "FailedUpload"},
    {PipelineUnitState::Recording, "recording", "Recording"},
}};

const StateNames& names_of(PipelineUnitState state) { return kStateNames[static_cast<std::size_t>(state)]; }

void new_line(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

std::string_view pipeline_unit_state_json(PipelineUnitState state) { return names_of(state).json; }
std::string_view pipeline_unit_state_enumerator(PipelineUnitState state) { return names_of(state).enumerator; }

// The match is exact, so "encoding" is accepted and "Encoding" is refused; the error lists each
// accepted spelling.
Result<PipelineUnitState> pipeline_unit_state_from_json(std::string_view text) {
  for (const auto& names : kStateNames) {
    if (names.json == text) return names.state;
  }
  std::string expected;
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (i != 0) expected += ", ";
    expected += fmt::format("`{}`", kStateNames[i].json);
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

DecodeError JsonCodec<PipelineUnitState>::decode(const Json& value, PipelineUnitState& out) {
  if (!value.is_string()) return invalid_type(value, expected());
  auto state = pipeline_unit_state_from_json(value.get_ref<const std::string&>());
  if (!state) return std::move(state).error();
  out = *state;
  return std::nullopt;
}

// Decodes into a separate unit first, so `out` keeps its old value when the record is refused.
DecodeError JsonCodec<PipelineUnit>::decode(const Json& value, PipelineUnit& out) {
  auto unit = pipeline_record_from_json<PipelineUnit>(value);
  if (!unit) return std::move(unit).error();
  out = std::move(unit).value();
  return std::nullopt;
}

// `compact` must be well-formed JSON without whitespace between tokens, since such whitespace
// would be copied through. From level 0, `{"a":[1]}` puts "a" at two spaces, 1 at four, `]` at two
// and `}` at none.
void append_pretty_json(std::string& out, std::string_view compact, int level) {
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in `\"` does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out += c;
        // An empty pair is consumed whole here; its closing bracket never reaches the case below,
        // and the level stays as it was.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
        } else {
          new_line(out, ++level);
        }
        break;
      }
      case '}':
      case ']':
        new_line(out, --level);
        out += c;
        break;
      case ',':
        out += c;
        new_line(out, level);
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
}

// Retention measures a unit's age by updated_at_ms, so each stamp restarts that period.
void PipelineUnit::stamp() {
  updated_at = now_utc_iso8601();
  updated_at_ms = now_epoch_ms();
}

void PipelineUnit::write_json(std::string& out, int level) const { append_pretty_json(out, to_json(*this), level); }

Result<PipelineUnit> PipelineUnit::from_json(const Json& value) {
  return pipeline_record_from_json<PipelineUnit>(value);
}

Result<std::vector<PipelineUnit>> PipelineUnit::list_from_json_items(const Json& value) {
  std::vector<PipelineUnit> units;
  if (auto error = JsonCodec<std::vector<PipelineUnit>>::decode(value, units)) return fail(std::move(*error));
  return units;
}

// The batch is not part of the id: another batch with the same six parts yields the same id.
std::string pipeline_unit_id(std::string_view project_id, std::string_view user_id, std::string_view device_id,
                             std::int32_t projector_id, std::string_view location_id, std::string_view mode) {
  return fmt::format("{}:{}:{}:{}:{}:{}", project_id, user_id, device_id, projector_id, location_id, mode);
}

}  // namespace zanthore
