#include "capture_pipeline/recovery.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/disk_and_cache.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

namespace pipeline_store {

namespace {

using S = PipelineUnitState;

constexpr std::string_view kRawName = "frames.raw";
constexpr std::string_view kPartName = "frames.raw.part";

std::optional<fs::path> path_of(const std::string& text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

fs::path part_of(const fs::path& raw) { return fs::path(raw).replace_extension("raw.part"); }

// Whether recovery may rename or delete the file: it lies inside the capture cache and is not
// reached through a link. A file elsewhere is only looked at, with a warning.
bool may_touch(const fs::path& path, const PipelineUnit& unit, const fs::path& capture_cache) {
  if (unit_path_inside(path, capture_cache)) return true;
  log_line(LogLevel::Warn,
           fmt::format("CapturePipeline: recovery leaves '{}' of unit '{}' alone: it lies outside the capture "
                       "cache '{}' or is reached through a link.",
                       param_text(path), unit.unit_id, param_text(capture_cache)));
  return false;
}

bool file_exists(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && fs::exists(*path, ec) && !fs::is_directory(*path, ec);
}

std::uint64_t length_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

struct UnitChange {
  std::string unit_id;
  S state;
  std::string error;
};

std::string envelope(const char* code) { return AppError(code).to_envelope(); }

}  // namespace

Result<std::uint64_t> cleanup_temp_files(PipelineStore& store) {
  auto lock = store.manifest_lock().lock();
  if (!lock) return fail(std::move(lock).error());
  std::error_code ec;
  if (!fs::exists(store.data_root(), ec)) return std::uint64_t{0};
  std::uint64_t removed = 0;
  fs::directory_iterator entries(store.data_root(), ec);
  if (ec) return fail(ec.message());
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::string name = entries->path().filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(".json.tmp")) continue;
    auto deleted = delete_file(entries->path(), store.file_operations());
    if (!deleted) return fail(std::move(deleted).error());
    if (*deleted) ++removed;
  }
  if (ec) return fail(ec.message());
  return removed;
}

Result<ReconcileCounters> reconcile_unit(PipelineManifest& manifest, const PipelineStore& store,
                                         const std::set<std::string>& leave_alone) {
  const FileOperations& ops = store.file_operations();
  ReconcileCounters counters;
  std::vector<UnitChange> changes;
  const auto touchable = [&](const fs::path& path, const PipelineUnit& unit) {
    return may_touch(path, unit, store.capture_cache());
  };
  const auto remove = [&](const fs::path& path, const PipelineUnit& unit, std::uint64_t& counter) -> Result<void> {
    if (!touchable(path, unit)) return {};
    auto deleted = delete_file(path, ops);
    if (!deleted) return fail(std::move(deleted).error());
    if (*deleted) ++counter;
    return {};
  };
  for (PipelineUnit& unit : manifest.units) {
    if (leave_alone.contains(unit.unit_id)) continue;
    const auto raw = path_of(unit.raw_path);
    const std::optional<fs::path> part = raw ? std::optional(part_of(*raw)) : std::nullopt;
    const auto video = path_of(unit.video_path);
    const bool raw_exists = file_exists(raw);
    const bool part_exists = file_exists(part);
    const bool video_exists = file_exists(video);
    switch (unit.state) {
      case S::Capturing: {
        const std::uint64_t expected = frames_size(unit);
        bool complete = raw_exists && length_of(*raw) == expected;
        if (!complete && part_exists && length_of(*part) == expected && touchable(*part, unit) &&
            touchable(*raw, unit)) {
          if (auto renamed = rename_file(*part, *raw, ops); !renamed) return fail(std::move(renamed).error());
          complete = true;
        }
        if (complete) {
          unit.raw_size = expected;
          unit.frame_count = unit.expected_frame_count;
          changes.push_back({unit.unit_id, S::PendingEncode, ""});
          ++counters.recovered;
          break;
        }
        if (part_exists) {
          if (auto removed = remove(*part, unit, counters.deleted_part); !removed) return fail(std::move(removed).error());
        }
        if (raw_exists) {
          if (auto removed = remove(*raw, unit, counters.deleted_raw); !removed) return fail(std::move(removed).error());
        }
        changes.push_back({unit.unit_id, S::FailedEncode, envelope(codes::kPipelineCaptureIncomplete)});
        ++counters.failed;
        break;
      }
      case S::PendingEncode:
      case S::FailedEncode:
        if (raw_exists) break;
        if (video_exists) {
          changes.push_back({unit.unit_id, S::Encoded, ""});
        } else {
          changes.push_back({unit.unit_id, S::FailedEncode, envelope(codes::kPipelineRawFileMissing)});
          ++counters.failed;
        }
        break;
      case S::Encoding:
        if (raw_exists) {
          changes.push_back({unit.unit_id, S::PendingEncode, ""});
        } else if (video_exists) {
          changes.push_back({unit.unit_id, S::Encoded, ""});
        } else {
          changes.push_back({unit.unit_id, S::FailedEncode, envelope(codes::kPipelineInterruptedBeforeDurable)});
        }
        break;
      case S::Encoded:
      case S::Uploaded:
        if (raw_exists) {
          if (auto removed = remove(*raw, unit, counters.deleted_raw); !removed) return fail(std::move(removed).error());
        }
        if (part_exists) {
          if (auto removed = remove(*part, unit, counters.deleted_part); !removed) return fail(std::move(removed).error());
        }
        break;
      case S::Uploading: changes.push_back({unit.unit_id, S::Encoded, ""}); break;
      case S::FailedUpload: break;
      case S::Recording:
        changes.push_back({unit.unit_id, S::FailedEncode, envelope(codes::kPipelineInterruptedBeforeDurable)});
        break;
    }
  }
  for (const UnitChange& change : changes) {
    PipelineUnit* unit = find_unit_mut(manifest, change.unit_id);
    if (!unit) continue;
    unit->state = change.state;
    if (!change.error.empty()) unit->error = change.error;
    unit->stamp();
  }
  return counters;
}

Result<std::uint64_t> reclaim_orphan_raw_files(const fs::path& capture_root, const std::set<fs::path>& referenced,
                                               const FileOperations& ops) {
  std::error_code ec;
  if (!fs::is_directory(capture_root, ec)) return std::uint64_t{0};
  std::uint64_t removed = 0;
  std::vector<std::pair<fs::path, int>> stack{{capture_root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kOrphanScanMaxDepth) continue;
    fs::directory_iterator entries(folder, ec);
    if (ec) continue;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *entries;
      std::error_code kind;
      if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
        stack.emplace_back(entry.path(), depth + 1);
        continue;
      }
      const std::string name = entry.path().filename().string();
      if (name != kRawName && name != kPartName) continue;
      const fs::path path = folder / name;
      if (referenced.contains(path)) continue;
      auto deleted = delete_file(path, ops);
      if (!deleted) return fail(std::move(deleted).error());
      if (*deleted) ++removed;
    }
  }
  return removed;
}

std::uint64_t apply_retention(PipelineManifest& manifest, std::uint64_t days) {
  if (days == 0) return 0;
  const std::uint64_t now = now_epoch_ms();
  std::uint64_t window = 0;
  if (__builtin_mul_overflow(days, kDayMs, &window)) window = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = window > now ? 0 : now - window;
  const auto before = manifest.units.size();
  std::erase_if(manifest.units, [&](const PipelineUnit& unit) {
    return unit.state == S::Uploaded && unit.updated_at_ms != 0 && unit.updated_at_ms < cutoff;
  });
  return before - manifest.units.size();
}

}  // namespace pipeline_store

namespace {

// The raw and part paths that some unit record names: the session project's manifest as just
// read, every other manifest file of the data root and the records kept aside from damaged ones,
// and the units this process holds. Fails, so that the scan is skipped, when a manifest did not
// read whole: what its unread part names is not known.
Result<std::set<fs::path>> referenced_raw_paths(PipelineStore& store, const pipeline_store::ManifestRead& loaded,
                                                const std::vector<PipelineUnit>& held) {
  const fs::path own = pipeline_store::manifest_path(store.data_root(), loaded.manifest.project_id);
  if (loaded.damaged) return fail(fmt::format("manifest '{}' could not be read whole", param_text(own)));
  auto referenced = pipeline_store::raw_paths_of_stored_units(store, own);
  if (!referenced) return referenced;
  for (const PipelineUnit& unit : loaded.manifest.units) pipeline_store::add_raw_paths(*referenced, unit);
  for (const PipelineUnit& unit : held) pipeline_store::add_raw_paths(*referenced, unit);
  return referenced;
}

// Into the recovered manifest, what happened to the project's units in this process while the
// recovery ran: the units a worker or a capture holds, and those changed or removed since `before`
// (the units as they stood when it began), keep what was made of them.
void keep_changes_made_meanwhile(PipelineManifest& recovered, const PipelineManifest& live,
                                 const std::optional<PipelineManifest>& before, const std::set<std::string>& held) {
  const auto find_in = [](const PipelineManifest& manifest, const std::string& id) -> const PipelineUnit* {
    const auto found = std::find_if(manifest.units.begin(), manifest.units.end(),
                                    [&](const PipelineUnit& unit) { return unit.unit_id == id; });
    return found == manifest.units.end() ? nullptr : &*found;
  };
  for (const PipelineUnit& now : live.units) {
    const PipelineUnit* then = before ? find_in(*before, now.unit_id) : nullptr;
    const bool changed = before && (then == nullptr || *then != now);
    if (!held.contains(now.unit_id) && !changed) continue;
    if (PipelineUnit* unit = pipeline_store::find_unit_mut(recovered, now.unit_id)) {
      *unit = now;
    } else {
      recovered.units.push_back(now);
    }
  }
  // A unit removed meanwhile (its batch cancelled, its capture aborted) stays removed.
  if (!before) return;
  std::erase_if(recovered.units, [&](const PipelineUnit& unit) {
    return find_in(*before, unit.unit_id) != nullptr && find_in(live, unit.unit_id) == nullptr;
  });
}

// Ends the recovery mark however set_session leaves, and with it what was remembered for the
// recovery of the project: its manifest file holds it all by then.
struct RecoveryMark {
  CapturePipeline& pipeline;
  std::string project_id;
  ~RecoveryMark() {
    auto state = pipeline.lock_state();
    --state->recoveries;
    if (CapturePipeline::recovering_locked(*state, project_id)) return;
    std::erase_if(state->removed_from_left_projects, [&](const auto& entry) { return entry.first == project_id; });
    std::erase_if(state->changed_in_left_projects, [&](const auto& entry) { return entry.first.first == project_id; });
  }
};

}  // namespace

Result<PipelineStatus> CapturePipeline::set_session(const SetPipelineSessionRequest& request) {
  const PipelineSession session = trimmed_session(request);
  if (session.server_host.empty() || session.auth_token.empty() || session.project_id.empty() ||
      session.user_id.empty()) {
    return fail(AppError(codes::kPipelineSessionIncomplete).to_envelope());
  }
  // Another program's units are no leftovers: recovery runs only in the program that holds the
  // store, and changes nothing here before it has it.
  if (auto store_held = store_->hold(); !store_held) return fail(std::move(store_held).error());
  std::set<std::string> held;
  std::vector<PipelineUnit> held_units;
  // The project's units as this process had them when the recovery began: a unit that differs at
  // the end was changed meanwhile by a worker or a capture, and that change stands.
  std::optional<PipelineManifest> before;
  {
    auto state = lock_state();
    if (state->session && state->session->project_id != request.project_id && !state->manifest.project_id.empty()) {
      (void)persist_locked(*state);
    }
    state->session = session;
    state->pause_reason = PauseReason::None;
    state->last_error.clear();
    held = held_unit_ids_locked(*state);
    for (const PipelineUnit& unit : state->manifest.units) {
      if (held.contains(unit.unit_id)) held_units.push_back(unit);
    }
    if (state->manifest.project_id == session.project_id) before = state->manifest;
    ++state->recoveries;
  }
  const RecoveryMark mark{*this, session.project_id};
  auto stored = require_session();
  if (!stored) return fail(std::move(stored).error());

  if (auto cleaned = pipeline_store::cleanup_temp_files(*store_); !cleaned) {
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: temp cleanup failed: {}", cleaned.error()));
  }
  auto loaded = pipeline_store::read_project_manifest(*store_, stored->project_id);
  if (!loaded) return fail(std::move(loaded).error());
  PipelineManifest& manifest = loaded->manifest;
  auto counters = pipeline_store::reconcile_unit(manifest, *store_, held);
  if (!counters) return fail(std::move(counters).error());

  // Without a capture cache (the program's folder could not be resolved) nothing is scanned.
  if (!store_->capture_cache().empty()) {
    if (const auto referenced = referenced_raw_paths(*store_, *loaded, held_units); !referenced) {
      log_line(LogLevel::Warn, fmt::format("CapturePipeline: orphan scan skipped: {}.", referenced.error()));
    } else if (auto reclaimed = pipeline_store::reclaim_orphan_raw_files(store_->capture_cache(), *referenced,
                                                                         store_->file_operations());
               !reclaimed) {
      log_line(LogLevel::Warn, fmt::format("CapturePipeline: orphan scan failed: {}", reclaimed.error()));
    } else if (*reclaimed > 0) {
      log_line(LogLevel::Info, fmt::format("CapturePipeline: reclaimed {} orphan raw file(s).", *reclaimed));
    }
  }

  const std::uint64_t retention_removed = pipeline_store::apply_retention(manifest, retention_days());
  const bool paused_env = std::any_of(manifest.units.begin(), manifest.units.end(), [&](const PipelineUnit& unit) {
    return unit.state != PipelineUnitState::Uploaded && !unit.server_host.empty() &&
           unit.server_host != stored->server_host;
  });

  std::vector<std::string> encode_ids;
  std::vector<std::string> registration_ids;
  {
    auto state = lock_state();
    held.merge(held_unit_ids_locked(*state));
    if (state->manifest.project_id == manifest.project_id) {
      keep_changes_made_meanwhile(manifest, state->manifest, before, held);
    }
    // Units whose capture ended while their project was left stay gone, also where the file was
    // read before they went from it.
    auto& removed = state->removed_from_left_projects;
    std::erase_if(manifest.units, [&](const PipelineUnit& unit) {
      return removed.contains({manifest.project_id, unit.unit_id});
    });
    std::erase_if(removed, [&](const auto& entry) { return entry.first == manifest.project_id; });
    // Units whose upload ended while their project was left end as it did, also where the file was
    // read before.
    auto& changed = state->changed_in_left_projects;
    for (auto entry = changed.begin(); entry != changed.end();) {
      if (entry->first.first != manifest.project_id) {
        ++entry;
        continue;
      }
      if (PipelineUnit* unit = pipeline_store::find_unit_mut(manifest, entry->first.second)) {
        *unit = std::move(entry->second);
      }
      entry = changed.erase(entry);
    }
    state->manifest = std::move(manifest);
    state->pause_reason = paused_env ? PauseReason::Env : PauseReason::None;
    state->last_error.clear();
    if (auto persisted = persist_locked(*state); !persisted) return fail(std::move(persisted).error());
    for (const PipelineUnit& unit : state->manifest.units) {
      if (unit.project_id == stored->project_id && unit.user_id == stored->user_id &&
          unit.state == PipelineUnitState::PendingEncode && !held.contains(unit.unit_id)) {
        encode_ids.push_back(unit.unit_id);
      }
    }
    registration_ids = unregistered_location_ids_locked(*state, *stored);
    // Their registration was refused or cut off before, or never sent: they wait for it.
    state->due_registrations.clear();
    for (const std::string& id : registration_ids) {
      if (const PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, id)) {
        state->due_registrations.insert({unit->batch_id, unit->device_id, unit->location_id});
      }
    }
  }
  for (const std::string& id : encode_ids) {
    if (auto queued = enqueue_encode(id); !queued) {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: could not resume encode for '{}': {}", id, queued.error()));
    }
  }
  // No upload is queued here, but a settled location whose registration was refused or cut off
  // before (or never sent: its last unit failed) is sent again: nothing else would ever register it.
  for (const std::string& id : registration_ids) {
    if (auto queued = enqueue_upload(id); !queued) {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: could not resume registration for '{}': {}", id, queued.error()));
    }
  }
  log_line(LogLevel::Info,
           fmt::format("CapturePipeline: recovery complete. project='{}', recovered={}, failed={}, deletedRaw={}, "
                       "deletedPart={}, retentionRemoved={}, pausedEnv={}.",
                       stored->project_id, counters->recovered, counters->failed, counters->deleted_raw,
                       counters->deleted_part, retention_removed, paused_env));
  return status();
}

std::set<std::string> CapturePipeline::held_unit_ids_locked(PipelineState& state) {
  std::set<std::string> held(state.busy_units.begin(), state.busy_units.end());
  for (const PipelineUnit& unit : state.manifest.units) {
    // A running capture's units are its own, whatever their state: a further round of a projector's
    // photos fills a part file beside its finished unit, which is not left over.
    if (unit.state == PipelineUnitState::Capturing || state.running_batches.contains(unit.batch_id)) {
      held.insert(unit.unit_id);
    }
  }
  return held;
}

}  // namespace zanthore
