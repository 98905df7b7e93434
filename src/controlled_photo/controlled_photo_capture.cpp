/*
 * Handles the take-photo and stop commands of a controlled photo session and files the camera
 * frames in spill writers, one per device and projector. Both handlers take the session out of its
 * slot, hold it in a TakenSession guard and then put it back, stop it or end it. A frame goes
 * through take_device_photo into the writer that open_device_unit opened; the frame that fills the
 * unit leads on to finish_device_unit. Stop flags are looked at when the session is taken, during
 * the settle wait and after each capture. The photos recorded on the way later decide whether the
 * stop command reports completion.
 */
#include "controlled_photo/controlled_photo_capture.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "camera/leased_capture.h"
#include "capture_workflow/capture_ids.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "controlled_photo/controlled_photo_reading.h"

namespace zanthore::controlled_photo_capture {

namespace {

// Longest single sleep of the settle wait, and so roughly how long a stop can go unnoticed there.
constexpr std::chrono::milliseconds kSettleSlice{50};
constexpr std::string_view kSettleLabel = "controlled photo image pattern settle";

// Projector 3 at location "L1" gives the device's prefix followed by "3/L1/video.mp4". Only the
// device segment is sanitised, inside the prefix; the location goes in as it stands.
std::string controlled_name(std::string_view device_id, std::int32_t projector_id, std::string_view location_id,
                            std::string_view file) {
  return fmt::format("{}{}/{}/{}", controlled_capture_prefix(device_id), projector_id, location_id, file);
}

// The session out of its slot with no stop pending; otherwise what ends the handling: the slot's
// poison, controlled_photo.session_inactive, the stop check's error (the session discarded) or
// the outcome of ending a stopped session.
std::variant<ControlledPhotoSession, Result<void>> take_session(const ControlledPhotoContext& context) {
  auto stored = take_stored_session(*context.session);
  if (!stored) return Result<void>(fail(std::move(stored).error()));
  // The slot can be readable and still hold no session, so the lock's failure and the absent
  // session are told apart in two steps.
  std::optional<ControlledPhotoSession> taken = std::move(*stored);
  if (!taken) return Result<void>(fail(AppError(codes::kControlledPhotoSessionInactive).to_envelope()));
  auto why = context.capture_session->stop_requested();
  if (!why) return Result<void>(fail(std::move(why).error()));
  // Ownership moves to the ending here, and its result becomes the handler's own result; the
  // caller must not go on with the command.
  if (*why != CaptureStop::None) return end_stopped_session(context, std::move(*taken), *why);
  return std::move(*taken);
}

// The stop a failed settle wait stands for: the workspace closing keeps the session's finished
// units; a cancel, or a poisoned lock, ends it as cancelled.
CaptureStop settle_stop(const std::string& error) {
  return is_error_code(error, codes::kMqttSessionInactive) ? CaptureStop::WorkspaceClosing : CaptureStop::Cancel;
}

// Keeps one entry per device in the order of device_ids, with empty text for a device without a
// location. Dropping such a device instead would shift the later entries, and the replies pair
// both lists by position.
std::vector<std::string> location_list(const ControlledPhotoSession& session) {
  std::vector<std::string> ids;
  for (const std::string& device : session.device_ids) {
    const auto found = session.location_ids.find(device);
    ids.push_back(found != session.location_ids.end() ? found->second : std::string());
  }
  return ids;
}

// Falls back to the device id when the registry's lock fails, the device has no record or its name
// is blank, so a unit can be opened without a registered name.
std::string device_name_of(NamedMutex<SamplingDeviceMap>& registry, const std::string& device_id) {
  if (auto map = registry.lock()) {
    if (auto record = (*map)->find(device_id); record != (*map)->end() && !is_blank(record->second.device_name)) {
      return record->second.device_name;
    }
  }
  return device_id;
}

// Counts over all projectors and indexes of the device: 3 projectors with 4 photos each make 12.
std::uint64_t photos_of(const ControlledPhotoSession& session, const std::string& device_id) {
  return static_cast<std::uint64_t>(std::count_if(session.captured.begin(), session.captured.end(),
                                                  [&](const auto& photo) { return std::get<0>(photo) == device_id; }));
}

}  // namespace

// Ends in a slash, so callers append the projector segment directly.
std::string controlled_capture_prefix(std::string_view device_id) {
  return fmt::format("vrex/3dmapping/controlled/{}/capture/", capture_workflow::sanitize_path_segment(device_id));
}

std::string controlled_video_name(std::string_view device_id, std::int32_t projector_id, std::string_view location_id) {
  return controlled_name(device_id, projector_id, location_id, "video.mp4");
}

std::string controlled_thumb_name(std::string_view device_id, std::int32_t projector_id, std::string_view location_id) {
  return controlled_name(device_id, projector_id, location_id, "thumb.jpg");
}

// Checks for a stop before each sleep and sleeps at most one slice: 120 ms become about 50, 50 and
// 20. With 0 ms it still checks once. Reaching the deadline returns success without a last check;
// take_device_photo looks at the stop flags again after its capture.
Result<void> wait_pattern_settle(CaptureSession& capture_session, std::uint64_t ms) {
  auto cancel_check = [&] { return capture_workflow::check_cancelled(capture_session); };
  if (ms == 0) return cancel_check();
  log_line(LogLevel::Info, fmt::format("ControlledPhoto: waiting {}ms for {}.", ms, kSettleLabel));
  // A steady clock keeps the wait's length unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    if (auto checked = cancel_check(); !checked) return checked;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kSettleSlice));
  }
}

// Succeeds only when the pipeline's current session belongs to the same user and project as the
// workspace the photo session was started in. Called both when a unit is opened and before it is
// finished, because the pipeline's session may have been replaced in between. The mismatch error
// names the pipeline's project, even if only the user differs.
Result<PipelineSession> filing_session(CapturePipeline& pipeline, const EnteredWorkspace& workspace) {
  auto snapshot = pipeline.session_snapshot();
  if (!snapshot) return fail(AppError(codes::kPipelineSessionNotReady).to_envelope());
  if (snapshot->user_id != workspace.user_id || snapshot->project_id != workspace.project_id) {
    return fail(
        AppError(codes::kCaptureWorkspaceMismatch).with_param("project_id", snapshot->project_id).to_envelope());
  }
  return std::move(*snapshot);
}

// The unit takes its width and height from the caller's first frame and its frame count from
// photo_count, which is also the number at which take_device_photo finishes it.
Result<SpillWriter> open_device_unit(const std::shared_ptr<CapturePipeline>& pipeline,
                                     NamedMutex<SamplingDeviceMap>& registry, const ControlledPhotoSession& session,
                                     const std::string& device_id, std::int32_t projector_id, std::uint32_t width,
                                     std::uint32_t height) {
  const auto snapshot = filing_session(*pipeline, session.workspace);
  if (!snapshot) return fail(snapshot.error());
  const auto location = session.location_ids.find(device_id);
  const std::string location_id = location != session.location_ids.end() ? location->second : std::string();
  PipelineUnit unit = PipelineUnit::create(
      *snapshot, session.batch_id, device_id, device_name_of(registry, device_id), projector_id, location_id,
      "controlled", width, height, static_cast<std::uint32_t>(session.photo_count),
      controlled_video_name(device_id, projector_id, location_id),
      controlled_thumb_name(device_id, projector_id, location_id), session.started_at);
  // A further round of photos for a projector whose unit is finished makes a unit of the same id,
  // which takes the finished one's place only once it is whole: until then the finished one keeps
  // its record and frames, and keeps them for good when the session ends first.
  const bool replaces_finished = session.finished_units.contains({device_id, projector_id});
  return SpillWriter::open(pipeline, std::move(unit),
                           replaces_finished ? SpillWriter::Entry::WhenWhole : SpillWriter::Entry::AtOnce);
}

// Consumes the writer on every path: it is aborted when the pipeline's session no longer fits, and
// otherwise handed to finish.
Result<CaptureOutputFile> finish_device_unit(CapturePipeline& pipeline, const ControlledPhotoSession& session,
                                             SpillWriter writer) {
  // Copied first, since the writer is moved away before the lookup below needs the id.
  const std::string unit_id = writer.unit_id();
  // A unit that replaces a finished one enters the pipeline only now, into the manifest of the
  // session set now.
  if (auto filed = filing_session(pipeline, session.workspace); !filed) {
    SpillWriter::abort(std::move(writer));
    return fail(filed.error());
  }
  if (auto finished = SpillWriter::finish(std::move(writer)); !finished) return fail(std::move(finished).error());
  // The file paths and remote names are read back from the pipeline's record of the unit, which is
  // why the lookup has to follow a successful finish.
  const auto unit = pipeline.find_unit(unit_id);
  if (!unit) return fail(AppError(codes::kPipelineUnitDisappeared).with_param("unit_id", unit_id).to_envelope());
  return CaptureOutputFile{unit->projector_id, unit->video_path, unit->remote_video_name, unit->thumb_path,
                           unit->remote_thumb_name};
}

namespace {

// How one device's photo of a take_photo went; the last two: the capture session was asked to stop.
enum class PhotoOutcome { Stored, Failed, Cancelled, WorkspaceClosing };

// One device's photo: captured, the stop flags looked at, the frame appended to the unit of the
// device and projector (opened with its first photo, finished with its last). A capture or a unit
// that fails is logged and makes the outcome Failed.
Result<PhotoOutcome> take_device_photo(const ControlledPhotoContext& context, ControlledPhotoSession& session,
                                       const std::string& id, std::int32_t projector_id, std::int32_t index) {
  // A missing lease is an error, not a Failed outcome: the caller returns at once, the remaining
  // devices are skipped and the guard ends the session as failed.
  const auto lease = session.leases.find(id);
  if (lease == session.leases.end()) {
    return fail(AppError(codes::kControlledPhotoMissingCameraLease).with_param("device_id", id).to_envelope());
  }
  auto frame = camera_commands::wait_capture_luma_frame(*context.tasks, lease->second);
  // Looked at before the capture's own error, so a capture that fails while a stop is pending
  // counts as the stop and not as a failed photo. A good frame that arrives during a stop is
  // dropped.
  auto why = context.capture_session->stop_requested();
  if (!why) return fail(std::move(why).error());
  if (*why == CaptureStop::Cancel) return PhotoOutcome::Cancelled;
  if (*why == CaptureStop::WorkspaceClosing) return PhotoOutcome::WorkspaceClosing;
  if (!frame) {
    log_line(LogLevel::Warn,
             fmt::format("ControlledPhoto: take_photo failed. deviceId='{}', projectorId={}, index={}, error='{}'.", id,
                         projector_id, index, frame.error()));
    return PhotoOutcome::Failed;
  }
  // Recorded as soon as the camera has delivered, before the frame is filed. If filing then fails,
  // the Failed outcome makes handle_take_photo end the session.
  session.captured.insert({id, projector_id, index});

  const std::pair<std::string, std::int32_t> unit_key{id, projector_id};
  auto writer = session.writers.find(unit_key);
  // Opened only now because the unit needs the frame's width and height. All indexes of one device
  // and projector share this writer.
  if (writer == session.writers.end()) {
    Result<SpillWriter> opened = open_device_unit(context.capture_pipeline, *context.sampling_devices, session, id,
                                                  projector_id, frame->width, frame->height);
    if (!opened) {
      log_line(LogLevel::Warn,
               fmt::format("ControlledPhoto: start spill writer failed. deviceId='{}', projectorId={}, error='{}'.", id,
                           projector_id, opened.error()));
      return PhotoOutcome::Failed;
    }
    writer = session.writers.emplace(unit_key, std::move(*opened)).first;
  }
  if (auto appended = writer->second.append_frame(frame->data); !appended) {
    log_line(LogLevel::Warn,
             fmt::format("ControlledPhoto: append frame failed. deviceId='{}', projectorId={}, index={}, error='{}'.",
                         id, projector_id, index, appended.error()));
    // Moved out before the erase, which destroys the map's element; abort takes the writer by
    // value.
    SpillWriter failed = std::move(writer->second);
    session.writers.erase(writer);
    SpillWriter::abort(std::move(failed));
    return PhotoOutcome::Failed;
  }
  // With a photo_count of 4, the first three frames return here and the fourth goes on to finish
  // the unit.
  if (writer->second.frames_written() < static_cast<std::uint32_t>(session.photo_count)) return PhotoOutcome::Stored;
  SpillWriter full = std::move(writer->second);
  // Removed before finishing, so whatever the result, a later photo for this pair opens a new
  // writer instead of appending to a full one.
  session.writers.erase(writer);
  auto file = finish_device_unit(*context.capture_pipeline, session, std::move(full));
  if (!file) {
    log_line(LogLevel::Warn,
             fmt::format("ControlledPhoto: finish spill writer failed. deviceId='{}', projectorId={}, error='{}'.", id,
                         projector_id, file.error()));
    return PhotoOutcome::Failed;
  }
  // Marked only after a successful finish; open_device_unit reads this set to decide whether a new
  // unit has to wait until it is whole.
  session.finished_units.insert(unit_key);
  session.output_files.push_back(ControlledPhotoOutput{id, std::move(*file)});
  return PhotoOutcome::Stored;
}

}  // namespace

Result<void> handle_take_photo(const ControlledPhotoContext& context, const std::string& msg_id,
                               const nlohmann::json& data) {
  // The whole request is read before the session is taken, so a malformed command leaves the
  // session untouched in its slot.
  auto requested = read_device_ids(data);
  if (!requested) return fail(std::move(requested).error());
  const auto projector_id = read_i32(data, "projector_id");
  if (!projector_id) return fail(AppError(codes::kControlledPhotoMissingProjectorId).to_envelope());
  const auto index = read_i32(data, "index");
  if (!index) return fail(AppError(codes::kControlledPhotoMissingIndex).to_envelope());

  auto taken = take_session(context);
  if (auto* ended = std::get_if<Result<void>>(&taken)) return std::move(*ended);
  // Put back, stopped, or ended as failed by the guard on any other way out.
  TakenSession session(context, std::move(std::get<ControlledPhotoSession>(taken)));

  auto selected = [&](const std::string& id) {
    return std::find(requested->begin(), requested->end(), id) != requested->end();
  };
  // Photos already recorded are left out, so a repeated command for the same projector and index
  // captures nothing again and is simply answered once more.
  auto missing_photo = [&](const std::string& id) {
    return selected(id) && !session->captured.contains({id, *projector_id, *index});
  };
  const std::vector<std::string> device_ids = session->device_ids;
  // A request naming none of this session's devices puts the session back and sends no reply.
  if (std::none_of(device_ids.begin(), device_ids.end(), selected)) {
    auto back = session.put_back_unless_stopped();
    return back ? Result<void>() : Result<void>(fail(std::move(back).error()));
  }
  // One wait serves all devices, and it is skipped when no photo is left to take.
  if (std::any_of(device_ids.begin(), device_ids.end(), missing_photo)) {
    if (auto settled = wait_pattern_settle(*context.capture_session, session->settle_ms); !settled) {
      return session.stop(settle_stop(settled.error()));
    }
  }

  int status = 0;
  // Follows the session's device order, so an id repeated in the request is photographed once and
  // an unknown one is ignored. A failed device sets the status but does not keep the others from
  // their photo.
  for (const std::string& id : device_ids) {
    if (!missing_photo(id)) continue;
    auto outcome = take_device_photo(context, *session, id, *projector_id, *index);
    if (!outcome) return fail(std::move(outcome).error());
    if (*outcome == PhotoOutcome::Cancelled) return session.stop(CaptureStop::Cancel);
    if (*outcome == PhotoOutcome::WorkspaceClosing) return session.stop(CaptureStop::WorkspaceClosing);
    if (*outcome == PhotoOutcome::Failed) status = 1;
  }

  // Read while the handler still holds the session, because the reply is sent after it has been
  // put back.
  const std::vector<std::string> location_ids = location_list(*session);
  if (auto waiting =
          mqtt_service::photo_mirror_waiting(*context.runtime, *projector_id, *index, session->captured.size());
      !waiting) {
    return waiting;
  }
  auto back = session.put_back_unless_stopped();
  if (!back) return fail(std::move(back).error());
  if (*back) return {};  // stopped: a cancel's notice or the leave's offline status tells the projector side
  // One failed photo ends the whole session, yet the reply still goes out with status 1. If ending
  // fails, its error is returned and no reply is sent.
  if (status == 1) {
    if (auto ended = end_session(context); !ended) return ended;
  }
  // Lists all devices of the session, not just the requested ones.
  return send_reply(context, "take_photo_ok", msg_id,
                    {{"device_ids", device_ids},
                     {"location_ids", location_ids},
                     {"projector_id", *projector_id},
                     {"index", *index},
                     {"status", status}});
}

Result<void> handle_stop_photo_capture(const ControlledPhotoContext& context, const std::string& msg_id,
                                       const nlohmann::json& data) {
  const auto status = read_i32(data, "status");
  const nlohmann::json* complete_value = data_member(data, "complete");
  // Only a JSON true counts; a missing member, the number 1 or the text "true" gives false.
  const bool complete = complete_value != nullptr && complete_value->is_boolean() && complete_value->get<bool>();

  auto taken = take_session(context);
  if (auto* ended = std::get_if<Result<void>>(&taken)) return std::move(*ended);
  // Ended here, or as failed by the guard when the handling leaves early.
  TakenSession session(context, std::move(std::get<ControlledPhotoSession>(taken)));

  // Widened to 64 bits before multiplying, then clamped: 3 projectors with 4 photos expect 12 per
  // device, a negative product expects 0, and a larger one stops at the 32-bit maximum.
  const std::int64_t product = static_cast<std::int64_t>(session->projector_count) * session->photo_count;
  const std::uint64_t expected = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(product, 0, std::numeric_limits<std::int32_t>::max()));
  std::vector<std::uint64_t> captured_counts;
  for (const std::string& id : session->device_ids) captured_counts.push_back(photos_of(*session, id));
  // Needs a status of 0, the complete flag and the exact count on each device: with 12 expected,
  // one device at 11 makes the session failed. A missing status does not equal 0 and fails as
  // well.
  const bool completed = status == 0 && complete &&
                         std::all_of(captured_counts.begin(), captured_counts.end(),
                                     [&](std::uint64_t count) { return count == expected; });

  const std::vector<std::string> device_ids = session->device_ids;
  const std::vector<std::string> location_ids = location_list(*session);
  if (completed) {
    for (std::size_t i = 0; i < std::min(device_ids.size(), location_ids.size()); ++i) {
      // A notice that cannot be sent is only logged; the other devices still get theirs and the
      // outcome stays the same.
      auto sent = context.replies.send(OutgoingMqttMessage{
          "capture_completed", std::nullopt, context.platform_id,
          {{"location_id", location_ids[i]}, {"device_id", device_ids[i]}}, false});
      if (!sent) {
        log_line(LogLevel::Warn,
                 fmt::format("ControlledPhoto: capture_completed notify failed. device='{}', error='{}'.",
                             device_ids[i], sent.error()));
      }
    }
  }
  // Sent before the session is ended. If the reply fails, the handler leaves here, the guard ends
  // the session as failed and no results are stored, even when the photos were complete.
  if (auto replied = send_reply(context, "stop_photo_capture_ok", msg_id,
                                {{"device_ids", device_ids},
                                 {"location_ids", location_ids},
                                 {"captured_counts", captured_counts},
                                 {"status", completed ? 0 : 1}});
      !replied) {
    return replied;
  }
  // Units short of photo_count frames go with their files; finished ones are uploaded as usual.
  auto ended = session.end(completed ? kPhaseCompleted : kPhaseFailed);
  if (!ended) return fail(std::move(ended).error());
  if (completed) {
    // Works on what ending the session handed back. The reply has already gone out, so a failure
    // to store is logged and not returned.
    if (auto stored = store_completed_results(*context.results, *context.sampling_devices, *ended); !stored) {
      log_line(LogLevel::Warn,
               fmt::format("ControlledPhoto: store completed results failed. error='{}'.", stored.error()));
    }
  }
  return {};
}

}  // namespace zanthore::controlled_photo_capture
