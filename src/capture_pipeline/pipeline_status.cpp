// The pipeline's status record, and the commands that put failed units back into work or lift an
// upload pause. All of them read or change the state under the pipeline's state lock and queue
// only after releasing it.

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <set>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/disk_and_cache.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

namespace zanthore {

namespace {

using S = PipelineUnitState;
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

bool belongs_to(const PipelineUnit& unit, const PipelineSession& session) {
  return unit.project_id == session.project_id && unit.user_id == session.user_id;
}

std::string unknown_unit(std::string_view unit_id) {
  return AppError(codes::kPipelineUnknownUnit).with_param("unit_id", unit_id).to_envelope();
}

// A retried unit as it was, for a retry whose change could not be saved: nothing is queued then,
// and a unit left back in work would wait for a job that never comes; failed, the next retry
// moves it.
struct FailedUnit {
  PipelineUnit* unit;
  PipelineUnitState state;
  std::string error;
};

void restore(const std::vector<FailedUnit>& units) {
  for (const FailedUnit& failed : units) {
    failed.unit->state = failed.state;
    failed.unit->error = failed.error;
  }
}

}  // namespace

namespace pipeline_store {

std::uint64_t pending_video_bytes(const PipelineManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& unit : manifest.units) {
    if (unit.state != S::Encoded && unit.state != S::Uploading && unit.state != S::FailedUpload) continue;
    const std::string path(trim_unicode(unit.video_path));
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
      total = add_saturating(total, static_cast<std::uint64_t>(st.st_size));
    } else {
      total = add_saturating(total, unit.mode == "video" ? kVideoModeEstimateBytes : kImageModeEstimateBytes);
    }
  }
  return total;
}

bool capture_interrupted(const PipelineUnit& unit) {
  if (unit.state != S::FailedEncode) return false;
  const std::string path(trim_unicode(unit.raw_path));
  struct stat st {};
  // A file that cannot be looked at now may still be there: only one that is not there is gone.
  return path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
}

}  // namespace pipeline_store

PipelineStatus CapturePipeline::status() {
  auto state = lock_state();
  return status_locked(*state);
}

PipelineStatus CapturePipeline::status_locked(PipelineState& state) {
  PipelineStatus status;
  if (state.session) {
    status.project_id = state.session->project_id;
    status.user_id = state.session->user_id;
  } else {
    status.project_id = state.manifest.project_id;
  }
  bool uploading = false, encoding = false, capturing = false;
  // An uploaded unit waits for its location's registration when that is due (refused, cut off, or
  // settled by a failed unit), but not while one of the location's units is on its way again, nor
  // while its capture runs.
  const std::set<CaptureLocation> unsettled = unsettled_locations_locked(state);
  for (const auto& unit : state.manifest.units) {
    if (!status.user_id.empty() && (unit.project_id != status.project_id || unit.user_id != status.user_id)) continue;
    const CaptureLocation location{unit.batch_id, unit.device_id, unit.location_id};
    status.pending_encode += unit.state == S::PendingEncode;
    status.pending_upload += unit.state == S::Encoded || unit.state == S::FailedUpload;
    status.uploaded += unit.state == S::Uploaded;
    status.unregistered += unit.state == S::Uploaded && !unit.device_location_synced &&
                           state.due_registrations.contains(location) && !unsettled.contains(location);
    status.failed += unit.state == S::FailedEncode || unit.state == S::FailedUpload;
    status.interrupted += pipeline_store::capture_interrupted(unit);
    uploading = uploading || unit.state == S::Uploading;
    encoding = encoding || unit.state == S::Encoding;
    capturing = capturing || unit.state == S::Capturing || unit.state == S::Recording;
  }

  if (state.pause_reason == PauseReason::Env) {
    status.phase = "paused_env";
    status.paused_reason = AppError(codes::kPipelineServerChangedPaused).to_envelope();
  } else if (state.pause_reason == PauseReason::Auth) {
    status.phase = "paused_auth";
    status.paused_reason = AppError(codes::kPipelineAuthExpired).to_envelope();
  } else {
    status.phase = uploading ? "uploading" : encoding ? "encoding" : capturing ? "capturing" : "idle";
  }

  const auto& session = state.session;
  status.active = session && !is_blank(session->server_host) && !is_blank(session->auth_token) &&
                  !is_blank(session->project_id) && !is_blank(session->user_id);

  status.pending_bytes = add_saturating(pipeline_store::pending_raw_bytes(state.manifest),
                                        pipeline_store::pending_video_bytes(state.manifest));
  status.last_error = state.last_error;
  return status;
}

Result<PipelineStatus> CapturePipeline::retry_all() {
  auto session = require_session();
  if (!session) return fail(std::move(session).error());
  std::vector<std::string> encode_ids;
  std::vector<std::string> upload_ids;
  {
    auto state = lock_state();
    std::vector<FailedUnit> retried;
    for (auto& unit : state->manifest.units) {
      if (!belongs_to(unit, *session)) continue;
      const FailedUnit before{&unit, unit.state, unit.error};
      if (unit.state == S::FailedUpload) {
        unit.state = S::Encoded;
        upload_ids.push_back(unit.unit_id);
      } else if (unit.state == S::FailedEncode) {
        unit.state = S::PendingEncode;
        encode_ids.push_back(unit.unit_id);
      } else {
        continue;
      }
      retried.push_back(before);
      unit.error.clear();
      unit.stamp();
    }
    if (auto persisted = persist_locked(*state); !persisted) {
      restore(retried);
      return fail(std::move(persisted).error());
    }
    // The failures it described are back in work; a new one sets it again.
    state->last_error.clear();
    std::vector<std::string> registrations = unregistered_location_ids_locked(*state, *session);
    upload_ids.insert(upload_ids.end(), registrations.begin(), registrations.end());
  }
  for (const auto& id : encode_ids) {
    if (auto queued = enqueue_encode(id); !queued) return fail(std::move(queued).error());
  }
  for (const auto& id : upload_ids) {
    if (auto queued = enqueue_upload(id); !queued) return fail(std::move(queued).error());
  }
  return status();
}

Result<PipelineStatus> CapturePipeline::retry_unit(std::string_view unit_id) {
  bool encode = false;
  {
    auto state = lock_state();
    PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, unit_id);
    if (!unit) return fail(unknown_unit(unit_id));
    if (unit->state == S::FailedEncode) {
      unit->state = S::PendingEncode;
      encode = true;
    } else if (unit->state == S::FailedUpload) {
      unit->state = S::Encoded;
    } else {
      return fail(AppError(codes::kPipelineUnitNotRetryable)
                      .with_param("unit_id", unit_id)
                      .with_param("state", pipeline_unit_state_enumerator(unit->state))
                      .to_envelope());
    }
    const std::vector<FailedUnit> retried{{unit, encode ? S::FailedEncode : S::FailedUpload, unit->error}};
    unit->error.clear();
    unit->stamp();
    if (auto persisted = persist_locked(*state); !persisted) {
      restore(retried);
      return fail(std::move(persisted).error());
    }
  }
  auto queued = encode ? enqueue_encode(unit_id) : enqueue_upload(unit_id);
  if (!queued) return fail(std::move(queued).error());
  return status();
}

Result<PipelineStatus> CapturePipeline::resume_upload() {
  auto session = require_session();
  if (!session) return fail(std::move(session).error());
  std::vector<std::string> upload_ids;
  {
    auto state = lock_state();
    if (state->pause_reason == PauseReason::Env) return fail(AppError(codes::kPipelineServerChanged).to_envelope());
    if (state->pause_reason == PauseReason::Auth) state->pause_reason = PauseReason::None;
    // Every unit waiting for upload goes back to work, the failed ones included, and so does every
    // location still waiting for its registration.
    state->last_error.clear();
    for (const auto& unit : state->manifest.units) {
      if (belongs_to(unit, *session) && (unit.state == S::Encoded || unit.state == S::FailedUpload)) {
        upload_ids.push_back(unit.unit_id);
      }
    }
    std::vector<std::string> registrations = unregistered_location_ids_locked(*state, *session);
    upload_ids.insert(upload_ids.end(), registrations.begin(), registrations.end());
  }
  for (const auto& id : upload_ids) {
    if (auto queued = enqueue_upload(id); !queued) return fail(std::move(queued).error());
  }
  return status();
}

}  // namespace zanthore
