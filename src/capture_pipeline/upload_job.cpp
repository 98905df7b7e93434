#include "capture_pipeline/upload_job.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"

namespace zanthore {

namespace upload {

bool is_auth_failure(const UploadError& error) {
  if (error.code != kUrlsHttpStatus && error.code != kLocationHttpStatus) return false;
  for (const std::string_view mark : {"status=401", "status=403", "code=401", "code=403"}) {
    if (error.detail.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace upload

namespace capture_pipeline {

namespace {

using S = PipelineUnitState;

std::string before_query(const std::string& url) { return url.substr(0, url.find('?')); }

std::string envelope(std::string code) { return AppError(std::move(code)).to_envelope(); }

bool in_group(const PipelineUnit& unit, const std::string& batch_id, const std::string& device_id,
              const std::string& location_id) {
  return unit.batch_id == batch_id && unit.device_id == device_id && unit.location_id == location_id;
}

// The URL of the first answer entry for `name`; none when the answer has no such entry.
std::optional<std::string> url_for(const std::vector<zanthore::upload::UploadUrlItem>& urls, const std::string& name) {
  const auto found = std::find_if(urls.begin(), urls.end(), [&](const auto& item) { return item.fileName == name; });
  if (found == urls.end()) return std::nullopt;
  return found->url;
}

// An expired login pauses every upload and puts the unit back; any other failure is the unit's.
Result<void> upload_failed(CapturePipeline& pipeline, const PipelineUnit& unit,
                           const zanthore::upload::UploadError& error) {
  if (zanthore::upload::is_auth_failure(error)) {
    pipeline.pause_uploads(unit.unit_id, PauseReason::Auth, error.detail, unit.project_id);
    return fail(envelope(codes::kPipelinePausedAuth));
  }
  pipeline.mark_upload_failed(unit.unit_id, error.detail, error.message, unit.project_id);
  return fail(error.detail);
}

void mark_uploaded(PipelineUnit& unit, const std::string& video_url, const std::string& thumb_url) {
  unit.state = S::Uploaded;
  // The presigned URLs keep their query here: the page and the stored files show them whole.
  unit.remote_video_url = video_url;
  unit.remote_thumb_url = thumb_url;
  unit.error.clear();
}

// An uploaded unit is queued again to have its location registered (the first try failed or was
// cut off, or the capture held the location when its last upload ended); only against the
// server the unit went to.
void register_if_due(CapturePipeline& pipeline, const std::string& unit_id, const PipelineSession& session) {
  const auto unit = pipeline.find_unit(unit_id);
  if (!unit || unit->state != S::Uploaded || unit->device_location_synced || unit->server_host != session.server_host) {
    return;
  }
  pipeline.sync_device_locations(unit->batch_id, unit->device_id, unit->location_id);
}

}  // namespace

bool settled(PipelineUnitState state) {
  return state == S::Uploaded || state == S::FailedEncode || state == S::FailedUpload || state == S::Recording;
}

std::vector<zanthore::upload::DeviceLocationItem> device_location_items(const std::vector<PipelineUnit>& units) {
  std::vector<zanthore::upload::DeviceLocationItem> items;
  items.reserve(units.size());
  for (const PipelineUnit& unit : units) {
    items.push_back({unit.device_id, unit.device_name, 2, unit.location_id, before_query(unit.remote_thumb_url),
                     before_query(unit.remote_video_url), unit.video_path, unit.capture_timestamp, unit.projector_id});
  }
  return items;
}

namespace upload {

Result<void> run_upload_job(CapturePipeline& pipeline, const std::string& unit_id) {
  auto session = pipeline.require_session();
  if (!session) return fail(std::move(session).error());
  {
    auto state = pipeline.lock_state();
    if (state->pause_reason == PauseReason::Auth) return fail(envelope(codes::kPipelinePausedAuth));
    if (state->pause_reason == PauseReason::Env) return fail(envelope(codes::kPipelinePausedEnv));
  }
  const auto uploader = pipeline.uploader();
  if (!uploader) return fail(envelope(codes::kPipelineUploaderUnavailable));

  auto begun = pipeline.begin_unit_step(unit_id, {S::Encoded, S::FailedUpload}, S::Uploading);
  if (!begun) return fail(std::move(begun).error());
  if (!*begun) {
    register_if_due(pipeline, unit_id, *session);
    return {};
  }
  const PipelineUnit unit = std::move(**begun);

  // Compared exactly: a unit captured against another spelling of the server waits for the operator.
  if (unit.server_host != session->server_host) {
    pipeline.pause_uploads(unit.unit_id, PauseReason::Env, "server host changed", unit.project_id);
    return fail(envelope(codes::kPipelinePausedEnv));
  }

  // Only files of the capture cache go to the cloud, whatever the record names: checked before
  // anything is asked of the service.
  std::vector<const std::string*> local_files{&unit.video_path};
  if (!unit.remote_thumb_name.empty()) local_files.push_back(&unit.thumb_path);
  for (const std::string* path : local_files) {
    if (auto refusal = pipeline_store::unit_file_refusal(pipeline.store(), *path)) {
      pipeline.mark_upload_failed(unit.unit_id, *refusal, {}, unit.project_id);
      return fail(std::move(*refusal));
    }
  }

  std::vector<std::string> names{unit.remote_video_name};
  if (!unit.remote_thumb_name.empty()) names.push_back(unit.remote_thumb_name);
  auto urls = uploader->request_upload_urls(session->server_host, session->auth_token, names);
  if (!urls) return upload_failed(pipeline, unit, urls.error());

  const auto video_url = url_for(*urls, unit.remote_video_name);
  if (!video_url) {
    const std::string error =
        AppError(codes::kPipelineMissingUploadUrl).with_param("file", unit.remote_video_name).to_envelope();
    pipeline.mark_upload_failed(unit.unit_id, error, {}, unit.project_id);
    return fail(error);
  }
  // Without an entry the thumbnail is still sent, to an empty URL, and fails there.
  const std::string thumb_url =
      unit.remote_thumb_name.empty() ? std::string() : url_for(*urls, unit.remote_thumb_name).value_or("");

  if (auto sent = uploader->upload_file(*video_url, unit.video_path); !sent) {
    return upload_failed(pipeline, unit, sent.error());
  }
  std::error_code ec;
  if (!unit.remote_thumb_name.empty() &&
      std::filesystem::is_regular_file(std::filesystem::symlink_status(unit.thumb_path, ec))) {
    if (auto sent = uploader->upload_file(thumb_url, unit.thumb_path); !sent) {
      return upload_failed(pipeline, unit, sent.error());
    }
  }

  {
    auto state = pipeline.lock_state();
    PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, unit_id);
    // Another project's session was set while the files went: the unit is recorded as uploaded in
    // its own project, which registers its location once it is entered again; nothing is said or
    // registered on the project entered now.
    if (!stored && CapturePipeline::project_left_locked(*state, unit.project_id)) {
      return pipeline.change_in_left_project_locked(*state, unit.project_id, {unit_id}, "were uploaded",
                                                    [&](PipelineUnit& left) { mark_uploaded(left, *video_url, thumb_url); });
    }
    if (!stored) return fail(AppError(codes::kPipelineUnitDisappeared).with_param("unit_id", unit_id).to_envelope());
    mark_uploaded(*stored, *video_url, thumb_url);
    stored->stamp();
    if (auto persisted = pipeline.touch_and_persist(state->manifest); !persisted) return persisted;
  }
  pipeline.sync_device_locations(unit.batch_id, unit.device_id, unit.location_id);
  return {};
}

void worker_job(CapturePipeline& pipeline, const std::string& unit_id) { (void)run_upload_job(pipeline, unit_id); }

}  // namespace upload
}  // namespace capture_pipeline

void CapturePipeline::sync_device_locations(const std::string& batch_id, const std::string& device_id,
                                            const std::string& location_id) {
  auto session = require_session();
  if (!session || !uploader_) return;
  std::vector<std::string> selected_ids;
  upload::DeviceLocationSyncRequest request{
      session->server_host, session->auth_token, session->project_id, location_id, {}};
  LocationAnnouncement announcement{{}, device_id, location_id};
  {
    auto state = lock_state();
    // The units loaded are another project's while the session's own are being recovered: theirs is
    // registered when their project is entered again, never under this session's project.
    if (project_left_locked(*state, session->project_id)) return;
    if (state->running_batches.contains(batch_id)) return;
    std::vector<PipelineUnit> selected;
    bool any = false;
    for (const PipelineUnit& unit : state->manifest.units) {
      if (!capture_pipeline::in_group(unit, batch_id, device_id, location_id)) continue;
      any = true;
      if (!capture_pipeline::settled(unit.state)) return;
      if (unit.state == PipelineUnitState::Uploaded && !unit.device_location_synced &&
          !state->registering_units.contains(unit.unit_id)) {
        selected.push_back(unit);
      }
    }
    if (!any || selected.empty()) return;
    announcement.workspace = {selected.front().user_id, selected.front().project_id};
    for (const PipelineUnit& unit : selected) {
      selected_ids.push_back(unit.unit_id);
      state->registering_units.insert(unit.unit_id);
    }
    request.items = capture_pipeline::device_location_items(selected);
  }

  auto registered = uploader_->add_device_location(request);
  auto state = lock_state();
  for (const std::string& id : selected_ids) state->registering_units.erase(id);
  // Another project was entered while the request was on its way: the answer is kept in the
  // units' own project (a refused registration is sent again when it is entered again), and not
  // shown on the project entered now; a registered location is announced on its own workspace.
  if (project_left_locked(*state, request.projectId)) {
    if (registered) {
      if (change_in_left_project_locked(*state, request.projectId, selected_ids, "had their location registered",
                                        [](PipelineUnit& unit) { unit.device_location_synced = true; })) {
        announce_location(std::move(announcement));
      }
    } else {
      log_line(LogLevel::Info,
               fmt::format("CapturePipeline: project '{}' was left before its location '{}' was registered ({}); "
                           "the registration is sent again on its next entry.",
                           request.projectId, location_id, registered.error().detail));
    }
    return;
  }
  const CaptureLocation location{batch_id, device_id, location_id};
  if (!registered) {
    state->due_registrations.insert(location);
    set_last_error_locked(
        *state,
        AppError(codes::kPipelineDeviceLocationFailed).with_param("error", registered.error().detail).to_envelope());
    (void)touch_and_persist(state->manifest);
    return;
  }
  state->due_registrations.erase(location);
  for (const std::string& id : selected_ids) {
    if (PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, id)) {
      unit->device_location_synced = true;
      unit->stamp();
    }
  }
  (void)touch_and_persist(state->manifest);
  announce_location(std::move(announcement));
}

void CapturePipeline::end_running_batch(const std::string& batch_id) {
  std::vector<std::string> due;
  {
    auto state = lock_state();
    auto& running = state->running_batches;
    if (const auto found = running.find(batch_id); found != running.end()) running.erase(found);
    if (running.contains(batch_id)) return;
    std::set<CaptureLocation> seen;
    for (const PipelineUnit& unit : state->manifest.units) {
      if (unit.batch_id == batch_id && unit.state == PipelineUnitState::Uploaded && !unit.device_location_synced &&
          seen.insert(CaptureLocation{unit.batch_id, unit.device_id, unit.location_id}).second) {
        due.push_back(unit.unit_id);
      }
    }
  }
  // Their last upload ended while the capture still ran: an upload worker registers each now.
  for (const std::string& unit_id : due) (void)enqueue_upload(unit_id);
}

std::set<CaptureLocation> CapturePipeline::unsettled_locations_locked(const PipelineState& state) {
  std::set<CaptureLocation> unsettled;
  for (const PipelineUnit& unit : state.manifest.units) {
    if (!capture_pipeline::settled(unit.state) || state.running_batches.contains(unit.batch_id)) {
      unsettled.insert({unit.batch_id, unit.device_id, unit.location_id});
    }
  }
  return unsettled;
}

std::vector<std::string> CapturePipeline::unregistered_location_ids_locked(const PipelineState& state,
                                                                           const PipelineSession& session) {
  std::set<CaptureLocation> seen = unsettled_locations_locked(state);
  std::vector<std::string> ids;
  for (const PipelineUnit& unit : state.manifest.units) {
    if (unit.project_id != session.project_id || unit.user_id != session.user_id ||
        unit.state != PipelineUnitState::Uploaded || unit.device_location_synced ||
        unit.server_host != session.server_host) {
      continue;
    }
    CaptureLocation location{unit.batch_id, unit.device_id, unit.location_id};
    if (seen.insert(std::move(location)).second) ids.push_back(unit.unit_id);
  }
  return ids;
}

void CapturePipeline::queue_due_registration(const CaptureLocation& location) {
  std::string due;
  {
    auto state = lock_state();
    if (!state->session) return;
    for (const std::string& id : unregistered_location_ids_locked(*state, *state->session)) {
      const PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, id);
      if (unit && CaptureLocation{unit->batch_id, unit->device_id, unit->location_id} == location) due = id;
    }
    // Counted as waiting for its registration until that is through.
    if (!due.empty()) state->due_registrations.insert(location);
  }
  // An upload worker registers the location of an uploaded unit.
  if (!due.empty()) (void)enqueue_upload(due);
}

}  // namespace zanthore
