#include "capture_pipeline/recovery.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_log.h"
#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/disk_and_cache.h"
#include "common/error_code.h"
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

Result<ReconcileCounters> reconcile_unit(PipelineManifest& manifest, const FileOperations& ops,
                                         const std::set<std::string>& leave_alone) {
  ReconcileCounters counters;
  std::vector<UnitChange> changes;
  const auto remove = [&](const fs::path& path, std::uint64_t& counter) -> Result<void> {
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
        if (!complete && part_exists && length_of(*part) == expected) {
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
          if (auto removed = remove(*part, counters.deleted_part); !removed) return fail(std::move(removed).error());
        }
        if (raw_exists) {
          if (auto removed = remove(*raw, counters.deleted_raw); !removed) return fail(std::move(removed).error());
        }
        changes.push_back({unit.unit_id, S::FailedEncode, envelope("pipeline.capture_incomplete")});
        ++counters.failed;
        break;
      }
      case S::PendingEncode:
      case S::FailedEncode:
        if (raw_exists) break;
        if (video_exists) {
          changes.push_back({unit.unit_id, S::Encoded, ""});
        } else {
          changes.push_back({unit.unit_id, S::FailedEncode, envelope("pipeline.raw_file_missing")});
          ++counters.failed;
        }
        break;
      case S::Encoding:
        if (raw_exists) {
          changes.push_back({unit.unit_id, S::PendingEncode, ""});
        } else if (video_exists) {
          changes.push_back({unit.unit_id, S::Encoded, ""});
        } else {
          changes.push_back({unit.unit_id, S::FailedEncode, envelope("pipeline.interrupted_before_durable")});
        }
        break;
      case S::Encoded:
      case S::Uploaded:
        if (raw_exists) {
          if (auto removed = remove(*raw, counters.deleted_raw); !removed) return fail(std::move(removed).error());
        }
        if (part_exists) {
          if (auto removed = remove(*part, counters.deleted_part); !removed) return fail(std::move(removed).error());
        }
        break;
      case S::Uploading: changes.push_back({unit.unit_id, S::Encoded, ""}); break;
      case S::FailedUpload: break;
      case S::Recording:
        changes.push_back({unit.unit_id, S::FailedEncode, envelope("pipeline.interrupted_before_durable")});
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

// The raw and part paths every unit of every indexed project names, the session project's own
// manifest always among them; none when some listed manifest cannot be read, so that the scan is
// skipped rather than deleting what an unread manifest names.
std::optional<std::set<fs::path>> referenced_raw_paths(PipelineStore& store, const PipelineManifest& loaded) {
  std::set<fs::path> referenced;
  const auto add = [&](const PipelineManifest& manifest) {
    for (const PipelineUnit& unit : manifest.units) {
      const std::string_view raw = trim_unicode(unit.raw_path);
      if (raw.empty()) continue;
      referenced.insert(fs::path(std::string(raw)));
      referenced.insert(fs::path(std::string(raw)).replace_extension("raw.part"));
    }
  };
  add(loaded);
  std::vector<std::string> projects;
  {
    auto lock = store.manifest_lock().lock();
    if (!lock) return std::nullopt;
    auto index = pipeline_store::load_index(store);
    if (!index) return std::nullopt;
    for (const auto& entry : index->projects) projects.push_back(entry.project_id);
  }
  for (const std::string& project : projects) {
    if (project == loaded.project_id) continue;
    const fs::path path = pipeline_store::manifest_path(store.data_root(), project);
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    auto manifest = pipeline_store::read_manifest_file(path);
    if (!manifest || (present && !*manifest)) return std::nullopt;
    if (*manifest) add(**manifest);
  }
  return referenced;
}

}  // namespace

Result<PipelineStatus> CapturePipeline::set_session(const SetPipelineSessionRequest& request) {
  PipelineSession session{std::string(trim_unicode(request.server_host)), std::string(trim_unicode(request.auth_token)),
                          std::string(trim_unicode(request.project_id)), std::string(trim_unicode(request.user_id))};
  if (session.server_host.empty() || session.auth_token.empty() || session.project_id.empty() ||
      session.user_id.empty()) {
    return fail(AppError("pipeline.session_incomplete").to_envelope());
  }
  std::set<std::string> held;
  {
    auto state = lock_state();
    if (state->session && state->session->project_id != request.project_id && !state->manifest.project_id.empty()) {
      (void)persist_locked(*state);
    }
    state->session = session;
    state->pause_reason = PauseReason::None;
    state->last_error.clear();
    held = held_unit_ids_locked(*state);
  }
  auto stored = require_session();
  if (!stored) return fail(std::move(stored).error());

  if (auto cleaned = pipeline_store::cleanup_temp_files(*store_); !cleaned) {
    log_warn(fmt::format("CapturePipeline: temp cleanup failed: {}", cleaned.error()));
  }
  auto loaded = pipeline_store::read_manifest(*store_, stored->project_id);
  if (!loaded) return fail(std::move(loaded).error());
  PipelineManifest manifest = std::move(loaded).value();
  auto counters = pipeline_store::reconcile_unit(manifest, store_->file_operations(), held);
  if (!counters) return fail(std::move(counters).error());

  if (const auto referenced = referenced_raw_paths(*store_, manifest)) {
    auto reclaimed =
        pipeline_store::reclaim_orphan_raw_files(store_->capture_cache(), *referenced, store_->file_operations());
    if (!reclaimed) {
      log_warn(fmt::format("CapturePipeline: orphan scan failed: {}", reclaimed.error()));
    } else if (*reclaimed > 0) {
      log_line("info", kBackendSource, fmt::format("CapturePipeline: reclaimed {} orphan raw file(s).", *reclaimed));
    }
  } else {
    log_warn("CapturePipeline: orphan scan skipped: the index or a listed manifest could not be read.");
  }

  const std::uint64_t retention_removed = pipeline_store::apply_retention(manifest, retention_days());
  const bool paused_env = std::any_of(manifest.units.begin(), manifest.units.end(), [&](const PipelineUnit& unit) {
    return unit.state != PipelineUnitState::Uploaded && !unit.server_host.empty() &&
           unit.server_host != stored->server_host;
  });

  std::vector<std::string> encode_ids;
  {
    auto state = lock_state();
    // A unit that a worker or an open spill writer took meanwhile keeps what that holder made of it.
    held.merge(held_unit_ids_locked(*state));
    if (state->manifest.project_id == manifest.project_id) {
      for (const std::string& id : held) {
        const PipelineUnit* live = pipeline_store::find_unit_mut(state->manifest, id);
        PipelineUnit* recovered = pipeline_store::find_unit_mut(manifest, id);
        if (live && recovered) {
          *recovered = *live;
        } else if (live) {
          manifest.units.push_back(*live);
        }
      }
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
  }
  for (const std::string& id : encode_ids) {
    if (auto queued = enqueue_encode(id); !queued) {
      log_warn(fmt::format("CapturePipeline: could not resume encode for '{}': {}", id, queued.error()));
    }
  }
  log_line("info", kBackendSource,
           fmt::format("CapturePipeline: recovery complete. project='{}', recovered={}, failed={}, deletedRaw={}, "
                       "deletedPart={}, retentionRemoved={}, pausedEnv={}.",
                       stored->project_id, counters->recovered, counters->failed, counters->deleted_raw,
                       counters->deleted_part, retention_removed, paused_env));
  return status();
}

std::set<std::string> CapturePipeline::held_unit_ids_locked(PipelineState& state) {
  std::set<std::string> held(state.busy_units.begin(), state.busy_units.end());
  for (const PipelineUnit& unit : state.manifest.units) {
    if (unit.state == PipelineUnitState::Capturing) held.insert(unit.unit_id);
  }
  return held;
}

}  // namespace zanthore
