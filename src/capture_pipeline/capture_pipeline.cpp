#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/upload_job.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

namespace {

PipelineUnit* find_in(PipelineState& state, std::string_view unit_id) {
  return pipeline_store::find_unit_mut(state.manifest, unit_id);
}

// The path as the program would write to it (relative to its folder); the text itself when it
// cannot be resolved. No folder is made here: the ids in the path come from outside, and whoever
// writes a unit's files makes their folder once the path is known to lie in the capture cache.
std::string resolved_or_given(std::string_view path) {
  const std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::string(path);
  fs::path resolved{std::string(trimmed)};
  if (!resolved.is_absolute()) {
    auto folder = exe_dir();
    if (!folder) return std::string(path);
    resolved = *folder / resolved;
  }
  return param_text(resolved);
}

std::string beside(const std::string& video_path, std::string_view name) {
  return param_text(fs::path(video_path).replace_filename(name));
}

// The state a unit falls to when the step into `running` could not be saved, and the code of the
// last error that says so; none for a step that fails no unit (it goes back where it was).
std::optional<std::pair<PipelineUnitState, std::string_view>> failed_step(PipelineUnitState running) {
  if (running == PipelineUnitState::Encoding)
    return std::pair{PipelineUnitState::FailedEncode, codes::kPipelineEncodeFailed};
  if (running == PipelineUnitState::Uploading)
    return std::pair{PipelineUnitState::FailedUpload, codes::kPipelineUploadFailed};
  return std::nullopt;
}

}  // namespace

PipelineOptions PipelineOptions::in_program_folder(const fs::path& folder) {
  PipelineOptions options;
  options.data_root = folder / "pipeline";
  options.capture_cache = folder / "vrex" / "3dmapping";
  options.program_folder = folder;
  return options;
}

namespace {

// The jobs and the upload client of the running program.
PipelineOptions with_program_jobs(PipelineOptions options) {
  options.encode_job = capture_pipeline::encode::worker_job;
  options.upload_job = capture_pipeline::upload::worker_job;
  options.uploader = std::make_shared<upload::HttpPipelineUploader>();
  return options;
}

}  // namespace

PipelineOptions PipelineOptions::for_executable(const Result<fs::path>& executable) {
  if (executable && executable->has_parent_path()) return in_program_folder(executable->parent_path());
  const std::string error = executable ? AppError(codes::kAppExeDirUnresolved).to_envelope() : executable.error();
  log_line(LogLevel::Error,
           fmt::format("CapturePipeline: failed to resolve exe dir for manifests, falling back to temp: {}", error));
  std::error_code ec;
  PipelineOptions options;
  options.data_root = fs::temp_directory_path(ec) / "ZanthoreCamera-pipeline";
  return options;
}

std::shared_ptr<CapturePipeline> CapturePipeline::create() {
  return create(with_program_jobs(PipelineOptions::for_executable(current_executable())));
}

std::shared_ptr<CapturePipeline> CapturePipeline::create(PipelineOptions options) {
  std::shared_ptr<CapturePipeline> pipeline(new CapturePipeline(options));
  pipeline->start_pools(options);
  return pipeline;
}

CapturePipeline::CapturePipeline(PipelineOptions options)
    : store_(std::make_shared<PipelineStore>(options.data_root, options.capture_cache, options.file_operations)),
      uploader_(std::move(options.uploader)),
      program_folder_(std::move(options.program_folder)),
      free_space_(std::move(options.free_space)),
      encode_checkpoint_(std::move(options.encode_checkpoint)),
      encode_workers_(options.encode_workers),
      upload_workers_(options.upload_workers) {}

void CapturePipeline::start_pools(const PipelineOptions& options) {
  // Each worker holds the pipeline for as long as it runs.
  const auto worker_job = [self = shared_from_this()](PipelineJob job) -> WorkerJob {
    return [self, job = std::move(job)](const std::string& unit_id) {
      if (!job) return;
      // Recovery leaves a unit alone while a worker has it.
      self->lock_state()->busy_units.insert(unit_id);
      struct Release {
        CapturePipeline& pipeline;
        const std::string& id;
        ~Release() {
          auto state = pipeline.lock_state();
          if (auto found = state->busy_units.find(id); found != state->busy_units.end()) state->busy_units.erase(found);
        }
      } release{*self, unit_id};
      job(*self, unit_id);
    };
  };
  const AfterJob after_job = [self = shared_from_this()] { self->after_job(); };
  {
    auto pool = encode_pool_.lock_ignoring_poison();
    if (!*pool) pool->emplace(start_pool(kEncodeWorkers, worker_job(options.encode_job), encode_workers_, after_job));
  }
  {
    auto pool = upload_pool_.lock_ignoring_poison();
    if (!*pool) pool->emplace(start_pool(kUploadWorkers, worker_job(options.upload_job), upload_workers_, after_job));
  }
}

bool CapturePipeline::idle() {
  // A job hands its unit on before it ends (an encode queues the upload), so neither pool is idle
  // until the unit's last job has ended. The pool locks are taken before the state lock, never
  // while it is held.
  for (auto* pool_lock : {&encode_pool_, &upload_pool_}) {
    auto pool = pool_lock->lock_ignoring_poison();
    if (*pool && !(*pool)->queue().idle()) return false;
  }
  auto state = lock_state();
  const auto& units = state->manifest.units;
  return std::none_of(units.begin(), units.end(),
                      [](const PipelineUnit& unit) { return unit.state == PipelineUnitState::Capturing; });
}

void CapturePipeline::after_job() {
  if (!idle()) return;
  PipelineIdleHook hook = *idle_hook_.lock_ignoring_poison();
  if (hook) hook();
}

void CapturePipeline::shutdown() {
  for (auto* pool_lock : {&encode_pool_, &upload_pool_}) {
    std::optional<WorkerPool> pool;
    {
      auto guard = pool_lock->lock_ignoring_poison();
      if (*guard) {
        pool.emplace(std::move(**guard));
        guard->reset();
      }
    }
    if (pool) pool->shutdown_with_timeout(kPoolShutdownTimeout);
  }
  {
    auto state = lock_state();
    if (!state_.is_poisoned() && !nothing_to_write(state->manifest)) (void)persist_locked(*state);
  }
  // Written for the last time: another program may take the store now.
  store_->release();
}

bool CapturePipeline::nothing_to_write(const PipelineManifest& manifest) {
  return manifest.project_id.empty() && manifest.units.empty();
}

Result<PipelineSession> CapturePipeline::require_session() {
  auto state = lock_state();
  const auto& session = state->session;
  if (!session || is_blank(session->server_host) || is_blank(session->auth_token) || is_blank(session->project_id) ||
      is_blank(session->user_id)) {
    return fail(AppError(codes::kPipelineSessionNotReady).to_envelope());
  }
  return *session;
}

std::optional<PipelineSession> CapturePipeline::session_snapshot() { return lock_state()->session; }

PipelineSession trimmed_session(const SetPipelineSessionRequest& request) {
  return PipelineSession{std::string(trim_unicode(request.server_host)), std::string(trim_unicode(request.auth_token)),
                         std::string(trim_unicode(request.project_id)), std::string(trim_unicode(request.user_id))};
}

bool CapturePipeline::clear_session(const std::optional<SetPipelineSessionRequest>& expected) {
  auto state = lock_state();
  if (expected && state->session != trimmed_session(*expected)) {
    log_line(LogLevel::Info, "CapturePipeline: the session is not cleared: the one set is not the caller's.");
    return false;
  }
  if (!state->manifest.project_id.empty()) (void)persist_locked(*state);
  const bool ended = state->session.has_value();
  state->session.reset();
  state->pause_reason = PauseReason::None;
  return ended;
}

Result<void> CapturePipeline::add_unit(PipelineUnit unit) {
  if (auto held = store_->hold(); !held) return held;
  auto state = lock_state();
  if (state->recoveries > 0) return fail(AppError(codes::kPipelineRecoveryInProgress).to_envelope());
  if (state->cancelled_batches.contains(unit.batch_id))
    return fail(AppError(codes::kPipelineBatchCancelled).to_envelope());
  // A unit of the same id takes the place of the stored one; never under a job that works on it,
  // which would finish its step on the new unit.
  if (state->busy_units.contains(unit.unit_id)) {
    return fail(AppError(codes::kPipelineUnitBusy).with_param("unit_id", unit.unit_id).to_envelope());
  }
  unit.stamp();
  if (unit.created_at.empty()) unit.created_at = unit.updated_at;
  const bool opens_capture = unit.state == PipelineUnitState::Capturing;
  const std::string unit_id = unit.unit_id;
  std::optional<PipelineUnit> replaced;
  if (const PipelineUnit* same = find_in(*state, unit_id)) replaced = same->clone();
  pipeline_store::insert_unit(state->manifest, std::move(unit));
  auto persisted = persist_locked(*state);
  if (persisted || !opens_capture) return persisted;
  // A capture the store has no record of (a full disk, say) is not under way: its writer answers
  // the error and writes nothing, so left here it would hold the pipeline busy for good, and the
  // next write would store it in the place of the unit of its id that the store still holds. The
  // list goes back to what it was, and is written again in case the manifest got the unit before
  // the index failed.
  auto& units = state->manifest.units;
  const auto added =
      std::find_if(units.begin(), units.end(), [&](const PipelineUnit& u) { return u.unit_id == unit_id; });
  if (added != units.end()) {
    if (replaced) {
      *added = std::move(*replaced);
    } else {
      units.erase(added);
    }
  }
  log_line(LogLevel::Warn, fmt::format("CapturePipeline: unit '{}' could not be stored; its capture does not begin: {}",
                                       unit_id, persisted.error()));
  (void)persist_locked(*state);
  return persisted;
}

Result<void> CapturePipeline::remove_unit(std::string_view unit_id, std::string_view project_id) {
  std::optional<PipelineUnit> removed;
  {
    auto state = lock_state();
    auto& units = state->manifest.units;
    const auto found =
        std::find_if(units.begin(), units.end(), [&](const PipelineUnit& u) { return u.unit_id == unit_id; });
    if (found == units.end() && !project_id.empty() && project_id != state->manifest.project_id) {
      auto taken = take_from_left_project_locked(*state, project_id, unit_id);
      if (!taken) return fail(std::move(taken).error());
      removed = std::move(*taken);
    } else {
      if (found != units.end()) {
        removed = std::move(*found);
        units.erase(found);
      }
      if (auto persisted = persist_locked(*state); !persisted) return persisted;
    }
  }
  if (removed) (void)pipeline_store::delete_unit_files(*store_, *removed);
  return {};
}

// A capture that goes on after another project's session was set (its workspace is left only
// afterwards) ends its open units in their own project: left in its manifest, the next entry into
// that project would take them for a capture that a kill cut off.
Result<std::optional<PipelineUnit>> CapturePipeline::take_from_left_project_locked(PipelineState& state,
                                                                                  std::string_view project_id,
                                                                                  std::string_view unit_id) {
  auto manifest = pipeline_store::read_manifest(*store_, project_id);
  if (!manifest) return fail(std::move(manifest).error());
  auto& units = manifest->units;
  const auto found = std::find_if(units.begin(), units.end(), [&](const PipelineUnit& u) {
    return u.unit_id == unit_id && u.state == PipelineUnitState::Capturing;
  });
  if (found == units.end()) return std::optional<PipelineUnit>();
  if (recovering_locked(state, project_id)) state.removed_from_left_projects.emplace(project_id, unit_id);
  std::optional<PipelineUnit> removed = std::move(*found);
  units.erase(found);
  if (auto persisted = touch_and_persist(*manifest); !persisted) return fail(std::move(persisted).error());
  return removed;
}

void CapturePipeline::fail_capture(std::string_view unit_id, std::string_view error, std::string_view project_id) {
  const auto failed = [&](PipelineUnit& unit) {
    unit.state = PipelineUnitState::FailedEncode;
    unit.error = std::string(error);
  };
  auto state = lock_state();
  PipelineUnit* unit = find_in(*state, unit_id);
  if (!unit && project_left_locked(*state, project_id)) {
    (void)change_in_left_project_locked(*state, project_id, {std::string(unit_id)}, "could not be written", failed);
    return;
  }
  if (!unit) return;
  failed(*unit);
  unit->stamp();
  set_last_error_locked(*state, std::string(error));
  (void)persist_locked(*state);
}

std::optional<PipelineUnit> CapturePipeline::find_unit(std::string_view unit_id) {
  auto state = lock_state();
  if (const PipelineUnit* unit = find_in(*state, unit_id)) return unit->clone();
  return std::nullopt;
}

Result<void> CapturePipeline::mark_capture_complete(std::string_view unit_id, std::uint64_t raw_size,
                                                    std::uint32_t frame_count) {
  Result<void> persisted;
  {
    auto state = lock_state();
    PipelineUnit* unit = find_in(*state, unit_id);
    if (!unit) return fail(AppError(codes::kPipelineUnknownUnit).with_param("unit_id", unit_id).to_envelope());
    unit->raw_size = raw_size;
    unit->frame_count = frame_count;
    unit->state = PipelineUnitState::PendingEncode;
    unit->error.clear();
    unit->stamp();
    persisted = persist_locked(*state);
  }
  // The frames are whole whether or not the store could be written: the unit is queued all the
  // same, and the encode job's first write either saves it or fails the unit with the store's
  // reason, which a retry moves on. Left unqueued it would wait with nothing to move it.
  auto queued = enqueue_encode(unit_id);
  if (!persisted) return persisted;
  return queued;
}

Result<std::optional<PipelineUnit>> CapturePipeline::begin_unit_step(
    std::string_view unit_id, const std::vector<PipelineUnitState>& allowed_states, PipelineUnitState new_state) {
  auto state = lock_state();
  PipelineUnit* unit = find_in(*state, unit_id);
  if (!unit || state->cancelled_batches.contains(unit->batch_id) ||
      std::find(allowed_states.begin(), allowed_states.end(), unit->state) == allowed_states.end()) {
    return std::optional<PipelineUnit>();
  }
  const PipelineUnitState previous = unit->state;
  unit->state = new_state;
  if (unit->attempts < std::numeric_limits<std::uint32_t>::max()) ++unit->attempts;
  unit->error.clear();
  unit->stamp();
  PipelineUnit copy = unit->clone();
  if (auto persisted = persist_locked(*state); !persisted) {
    // The job that asked ends here, so no job would ever serve the unit in its new state: it
    // fails with the store's reason, which a retry moves on once the store can be written.
    std::string error = std::move(persisted).error();
    const auto failure = failed_step(new_state);
    unit->state = failure ? failure->first : previous;
    unit->error = error;
    if (failure) {
      set_last_error_locked(*state, AppError(std::string(failure->second)).with_param("error", error).to_envelope());
    }
    return fail(std::move(error));
  }
  return std::optional<PipelineUnit>(std::move(copy));
}

void CapturePipeline::mark_upload_failed(std::string_view unit_id, std::string_view error_text,
                                         std::string_view shown_error, std::string_view project_id) {
  const auto failed = [&](PipelineUnit& unit) {
    unit.state = PipelineUnitState::FailedUpload;
    unit.error = std::string(error_text);
  };
  std::optional<CaptureLocation> settled;
  {
    auto state = lock_state();
    PipelineUnit* unit = find_in(*state, unit_id);
    if (!unit && project_left_locked(*state, project_id)) {
      (void)change_in_left_project_locked(*state, project_id, {std::string(unit_id)}, "failed to upload", failed);
      return;
    }
    if (unit) {
      failed(*unit);
      unit->stamp();
      settled = CaptureLocation{unit->batch_id, unit->device_id, unit->location_id};
    }
    const std::string_view shown = shown_error.empty() ? error_text : shown_error;
    set_last_error_locked(*state, AppError(codes::kPipelineUploadFailed).with_param("error", shown).to_envelope());
    (void)persist_locked(*state);
  }
  // Failed is settled: the location's units uploaded before are registered now.
  if (settled) queue_due_registration(*settled);
}

void CapturePipeline::pause_uploads(std::string_view unit_id, PauseReason reason, std::string_view reason_text,
                                    std::string_view project_id) {
  const auto put_back = [](PipelineUnit& unit) {
    unit.state = PipelineUnitState::Encoded;
    unit.error.clear();
  };
  auto state = lock_state();
  PipelineUnit* unit = find_in(*state, unit_id);
  if (!unit && project_left_locked(*state, project_id)) {
    (void)change_in_left_project_locked(*state, project_id, {std::string(unit_id)},
                                        fmt::format("were refused ({})", reason_text), put_back);
    return;
  }
  if (unit) {
    put_back(*unit);
    unit->stamp();
  }
  state->pause_reason = reason;
  set_last_error_locked(*state, AppError(codes::kPipelineUploadPaused).with_param("reason", reason_text).to_envelope());
  (void)persist_locked(*state);
}

Result<void> CapturePipeline::touch_and_persist(PipelineManifest& manifest) {
  manifest.updated_at = now_utc_iso8601();
  return pipeline_store::persist(*store_, manifest);
}

bool CapturePipeline::project_left_locked(const PipelineState& state, std::string_view project_id) {
  return !project_id.empty() && project_id != state.manifest.project_id;
}

bool CapturePipeline::recovering_locked(const PipelineState& state, std::string_view project_id) {
  return state.recoveries > 0 && state.session && state.session->project_id == project_id;
}

// The job's unit is neither failed nor gone: its project's units are simply not the ones loaded.
// Its end is written where that project keeps it and, while that project's recovery runs (which may
// have read the file before), remembered for it until it ends.
Result<void> CapturePipeline::change_in_left_project_locked(PipelineState& state, std::string_view project_id,
                                                            const std::vector<std::string>& unit_ids,
                                                            std::string_view what,
                                                            const std::function<void(PipelineUnit&)>& change) {
  const std::string ids = fmt::format("'{}'", fmt::join(unit_ids, "', '"));
  auto written = [&]() -> Result<void> {
    auto manifest = pipeline_store::read_manifest(*store_, project_id);
    if (!manifest) return fail(std::move(manifest).error());
    bool changed = false;
    for (const std::string& id : unit_ids) {
      PipelineUnit* unit = pipeline_store::find_unit_mut(*manifest, id);
      if (!unit) continue;
      change(*unit);
      unit->stamp();
      if (recovering_locked(state, project_id)) {
        state.changed_in_left_projects.insert_or_assign({std::string(project_id), id}, *unit);
      }
      changed = true;
    }
    return changed ? touch_and_persist(*manifest) : Result<void>();
  }();
  if (!written) {
    log_line(LogLevel::Warn, fmt::format("CapturePipeline: project '{}' was left before unit(s) {} {}; its manifest "
                                         "could not be written: {}",
                                         project_id, ids, what, written.error()));
    return written;
  }
  log_line(LogLevel::Info, fmt::format("CapturePipeline: project '{}' was left before unit(s) {} {}; its manifest "
                                       "keeps them so for its next entry.",
                                       project_id, ids, what));
  return {};
}

Result<void> CapturePipeline::enqueue_encode(std::string_view unit_id) {
  return enqueue(encode_pool_, codes::kPipelineEncoderUnavailable, unit_id);
}

Result<void> CapturePipeline::enqueue_upload(std::string_view unit_id) {
  return enqueue(upload_pool_, codes::kPipelineUploaderUnavailable, unit_id);
}

Result<void> CapturePipeline::enqueue(NamedMutex<std::optional<WorkerPool>>& pool_lock,
                                      std::string_view unavailable_code, std::string_view unit_id) {
  auto pool = pool_lock.lock_ignoring_poison();
  if (!*pool) return fail(AppError(std::string(unavailable_code)).to_envelope());
  (*pool)->queue().push_unique(std::string(unit_id));
  return {};
}

namespace {

std::vector<std::string> waiting_in(NamedMutex<std::optional<WorkerPool>>& pool_lock) {
  auto pool = pool_lock.lock_ignoring_poison();
  return *pool ? (*pool)->queue().waiting() : std::vector<std::string>();
}

}  // namespace

std::vector<std::string> CapturePipeline::waiting_encode_ids() { return waiting_in(encode_pool_); }
std::vector<std::string> CapturePipeline::waiting_upload_ids() { return waiting_in(upload_pool_); }

void CapturePipeline::set_encode_services(EncodeServices services) {
  *encode_services_.lock_ignoring_poison() = std::move(services);
}

std::optional<EncodeServices> CapturePipeline::encode_services() { return *encode_services_.lock_ignoring_poison(); }

void CapturePipeline::reach_encode_checkpoint(std::string_view step, const std::string& unit_id) const {
  if (encode_checkpoint_) encode_checkpoint_(step, unit_id);
}

void CapturePipeline::set_idle_hook(PipelineIdleHook hook) {
  auto slot = idle_hook_.lock_ignoring_poison();
  *slot = std::move(hook);
}

namespace {

// Hands the announcement to the desk's notifier when it announces to the announcement's workspace;
// whether it went out.
bool announced_through(const AnnouncementDesk& desk, const LocationAnnouncement& announcement) {
  if (!desk.notifier || (desk.workspace && *desk.workspace != announcement.workspace)) return false;
  return desk.notifier(announcement.device_id, announcement.location_id);
}

}  // namespace

void CapturePipeline::set_upload_completed_notifier(UploadCompletedNotifier notifier,
                                                    std::optional<NotifierWorkspace> workspace) {
  auto desk = announcements_.lock_ignoring_poison();
  desk->notifier = std::move(notifier);
  desk->workspace = std::move(workspace);
  std::erase_if(desk->waiting,
                [&](const LocationAnnouncement& announcement) { return announced_through(*desk, announcement); });
}

void CapturePipeline::announce_location(LocationAnnouncement announcement) {
  auto desk = announcements_.lock_ignoring_poison();
  if (announced_through(*desk, announcement)) return;
  auto& waiting = desk->waiting;
  if (std::find(waiting.begin(), waiting.end(), announcement) != waiting.end()) return;
  log_line(LogLevel::Info,
           fmt::format("CapturePipeline: location '{}' of device '{}' in project '{}' is announced once that "
                       "project's workspace is entered.",
                       announcement.location_id, announcement.device_id, announcement.workspace.project_id));
  if (waiting.size() >= kMaxWaitingAnnouncements) {
    const LocationAnnouncement& dropped = waiting.front();
    log_line(LogLevel::Warn,
             fmt::format("CapturePipeline: too many locations wait for their workspace; location '{}' of device '{}' "
                         "in project '{}' will not be announced.",
                         dropped.location_id, dropped.device_id, dropped.workspace.project_id));
    waiting.pop_front();
  }
  waiting.push_back(std::move(announcement));
}

bool CapturePipeline::notify_upload_completed(const std::string& device_id, const std::string& location_id) {
  auto desk = announcements_.lock_ignoring_poison();
  return desk->notifier && desk->notifier(device_id, location_id);
}

std::vector<LocationAnnouncement> CapturePipeline::waiting_announcements() {
  auto desk = announcements_.lock_ignoring_poison();
  return {desk->waiting.begin(), desk->waiting.end()};
}

Result<void> CapturePipeline::persist_locked(PipelineState& state) { return touch_and_persist(state.manifest); }

void CapturePipeline::set_last_error_locked(PipelineState& state, std::string envelope) {
  if (!envelope.empty()) log_line(LogLevel::Warn, fmt::format("CapturePipeline: {}", envelope));
  state.last_error = std::move(envelope);
}

PipelineUnit PipelineUnit::create(const PipelineSession& session, std::string_view batch_id, std::string_view device_id,
                                  std::string_view device_name, std::int32_t projector_id, std::string_view location_id,
                                  std::string_view mode, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t expected_frame_count, std::string_view video_path,
                                  std::string_view thumb_path, std::string_view capture_timestamp) {
  PipelineUnit unit;
  unit.unit_id = pipeline_unit_id(session.project_id, session.user_id, device_id, projector_id, location_id, mode);
  unit.batch_id = std::string(batch_id);
  unit.project_id = session.project_id;
  unit.user_id = session.user_id;
  unit.device_id = std::string(device_id);
  unit.device_name = std::string(device_name);
  unit.projector_id = projector_id;
  unit.location_id = std::string(location_id);
  unit.mode = std::string(mode);
  unit.width = width;
  unit.height = height;
  unit.expected_frame_count = expected_frame_count;
  unit.video_path = resolved_or_given(video_path);
  unit.thumb_path = resolved_or_given(thumb_path);
  unit.raw_path = beside(unit.video_path, "frames.raw");
  unit.package_manifest_path = beside(unit.video_path, "manifest.json");
  unit.remote_video_name = std::string(video_path);
  unit.remote_thumb_name = std::string(thumb_path);
  unit.capture_timestamp = std::string(capture_timestamp);
  unit.server_host = session.server_host;
  unit.state = PipelineUnitState::Capturing;
  unit.created_at = now_utc_iso8601();
  unit.stamp();
  return unit;
}

namespace capture_pipeline {

std::string raw_frame_read_error(const std::error_code& error) {
  return AppError(codes::kPipelineRawFrameReadFailed).with_param("error", error).to_envelope();
}

std::string raw_frame_read_error(std::string_view error_text) {
  return AppError(codes::kPipelineRawFrameReadFailed).with_param("error", error_text).to_envelope();
}

}  // namespace capture_pipeline
}  // namespace zanthore
