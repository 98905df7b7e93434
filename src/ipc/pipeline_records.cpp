/*
 * Turns cache-clearing modes into their wire names and back. Decoding takes a bare string or a
 * one-key object; both forms go through the same name lookup, so an unknown name fails with the
 * same text either way.
 */
#include "ipc/pipeline_records.h"

#include <fmt/format.h>

namespace zanthore {
namespace {

Result<ClearCacheMode> clear_cache_mode_from_name(std::string_view name) {
  if (name == "uploaded_only") return ClearCacheMode::UploadedOnly;
  if (name == "all") return ClearCacheMode::All;
  if (name == "interrupted") return ClearCacheMode::Interrupted;
  return fail(fmt::format("unknown variant `{}`, expected one of `uploaded_only`, `all`, `interrupted`", name));
}

}  // namespace

std::string_view clear_cache_mode_name(ClearCacheMode mode) {
  switch (mode) {
    case ClearCacheMode::All: return "all";
    case ClearCacheMode::Interrupted: return "interrupted";
    // UploadedOnly leaves the switch for the shared return, so a value outside the enumerators is
    // also written as uploaded_only.
    case ClearCacheMode::UploadedOnly: break;
  }
  return "uploaded_only";
}

Result<ClearCacheMode> clear_cache_mode_from_key(std::string_view key, const Json* value) {
  auto mode = clear_cache_mode_from_name(key);
  if (!mode) return mode;
  if (value && !value->is_null()) return fail(invalid_type(*value, "unit"));
  return mode;
}

DecodeError JsonCodec<ClearCacheMode>::decode(const Json& value, ClearCacheMode& out) {
  Result<ClearCacheMode> mode = fail("");
  if (value.is_string()) {
    mode = clear_cache_mode_from_name(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    // An empty object is refused here too, so begin() below has a member to point at.
    if (value.size() != 1) return std::string("invalid value: map, expected map with a single key");
    mode = clear_cache_mode_from_key(value.begin().key(), &value.begin().value());
  } else {
    return invalid_type(value, expected());
  }
  if (!mode) return std::move(mode).error();
  // out keeps its old value on failure.
  out = *mode;
  return std::nullopt;
}

}  // namespace zanthore
