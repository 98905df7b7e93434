/*
 * Receives the remote photo messages, starts a session and holds the ways in which one ends. A
 * session has one holder at a time: it moves from the slot into a TakenSession while it is
 * handled, then goes back or is ended. A stop may arrive at any moment from another thread, so the
 * session is stored first and the stop flag read afterwards; whichever side takes the session out
 * of the slot ends it. The endings release the cameras first and meet in finish_photo_mode, which
 * frees the capture session for the next capture.
 */
#include "controlled_photo/controlled_photo_session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "capture_workflow/capture_ids.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/strict_json.h"
#include "common/text_util.h"
#include "controlled_photo/controlled_photo_capture.h"
#include "controlled_photo/controlled_photo_commands.h"
#include "controlled_photo/controlled_photo_reading.h"

namespace zanthore {

namespace controlled_photo_capture {

namespace {

std::atomic<std::uint64_t> g_location_sequence{1};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow before it happens, and the test for 0 keeps the division
  // defined. With a = 2 and b = 2^63 the plain product would wrap to 0 and the disk check would
  // see no need for space; here it becomes the largest value.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The stored settle time, replaced by the first of the two keys that is present when it holds a
// non-negative integer; both capped.
std::uint64_t settle_time(const ControlledPhotoContext& context, const nlohmann::json& data) {
  // Stays in force when the settings' lock cannot be taken, so that failure does not stop a start.
  std::uint64_t settle = kPoisonedSettleMs;
  if (auto stored = context.preparation_settings->lock()) settle = **stored;
  settle = std::min(settle, kMaxSettleMs);
  for (const char* key : {"imagePatternSettleMs", "image_pattern_settle_ms"}) {
    const nlohmann::json* value = data_member(data, key);
    if (value == nullptr) continue;
    if (auto given = non_negative_integer(*value)) settle = std::min(*given, kMaxSettleMs);
    // Leaves the loop even when the value was unusable: "imagePatternSettleMs": "5" beside
    // "image_pattern_settle_ms": 300 keeps the stored time, because the first key present decides
    // alone.
    break;
  }
  return settle;
}

// The three members hold the same ids. device_ids keeps the order of the targets, which the two
// maps do not, so lists sent to the other side are built from it.
struct OpenedTargets {
  std::vector<std::string> device_ids;
  std::unordered_map<std::string, std::string> location_ids;
  std::unordered_map<std::string, CameraLease> leases;
};

// Leases, connects and, when the registry holds one, sets the exposure of each target; a target
// that fails is logged and left out.
OpenedTargets open_targets(const ControlledPhotoContext& context, const std::vector<SamplingDevice>& targets) {
  OpenedTargets opened;
  for (const SamplingDevice& target : targets) {
    const std::string& id = target.device_id;
    Result<CameraLease> lease = context.camera_manager->acquire_lease(id, CameraLeaseOwner::controlled_photo);
    Result<void> ready = lease ? lease->ensure_connected() : Result<void>(fail(lease.error()));
    if (ready && target.camera_settings && target.camera_settings->exposure_ms) {
      const double exposure = *target.camera_settings->exposure_ms;
      // A stored exposure that is NaN, infinite, zero or negative is passed over and the camera is
      // still used; only a refused set_exposure makes the target fail.
      if (std::isfinite(exposure) && exposure > 0) {
        auto set = lease->set_exposure(exposure);
        if (set) {
          log_line(LogLevel::Info,
                   fmt::format("ControlledPhoto: exposure applied. deviceId='{}', exposureMs={:.3f}.", id, exposure));
        } else {
          ready = fail(std::move(set).error());
        }
      }
    }
    if (!ready) {
      log_line(LogLevel::Warn, fmt::format("ControlledPhoto: open target camera failed. deviceId='{}', error='{}'.", id,
                                           ready.error()));
      continue;  // the lease, if one was taken, goes here
    }
    // Filled in only after lease, connection and exposure have succeeded, so a camera that failed
    // halfway leaves no entry in one container that the others lack.
    opened.location_ids.insert_or_assign(id, new_controlled_location_id());
    opened.leases.insert_or_assign(id, std::move(*lease));
    opened.device_ids.push_back(id);
  }
  return opened;
}

// Stops a live preview of one of the targets; a preview of another camera keeps running.
Result<void> hand_off_preview(const ControlledPhotoContext& context, const std::vector<SamplingDevice>& targets) {
  std::vector<std::string> ids;
  for (const SamplingDevice& target : targets) ids.push_back(target.device_id);
  auto stream = preview_stream::take_if_showing(*context.preview_stream, ids);
  if (!stream) return fail(std::move(stream).error());
  if (*stream) {
    log_line(LogLevel::Info, "ControlledPhoto: stopping preview before controlled capture.");
    preview_stream::stop_stream(std::move(**stream), "start controlled capture");
  }
  return {};
}

// The ready and initReady registry records of the requested ids, in request order; a repeated id
// names the same camera once (its second lease would only fail as busy).
Result<std::vector<SamplingDevice>> select_targets(NamedMutex<SamplingDeviceMap>& registry,
                                                   const std::vector<std::string>& requested) {
  // The matching records are copied under the lock, so the slow work of opening cameras later runs
  // without holding the registry.
  std::vector<SamplingDevice> ready;
  {
    auto map = registry.lock();
    if (!map) return fail(std::move(map).error());
    for (const auto& [id, record] : **map) {
      if (record.ready && record.init_ready) ready.push_back(record);
    }
  }
  std::vector<SamplingDevice> targets;
  for (const std::string& id : requested) {
    // Requesting [b, a, b, x] with a and b ready gives [b, a]: the second b is already taken and x
    // has no ready record.
    const bool taken = std::any_of(targets.begin(), targets.end(),
                                   [&](const SamplingDevice& target) { return target.device_id == id; });
    const auto record =
        std::find_if(ready.begin(), ready.end(), [&](const SamplingDevice& device) { return device.device_id == id; });
    if (!taken && record != ready.end()) targets.push_back(*record);
  }
  return targets;
}

// Checks what can be refused cheaply before claiming the capture session and opening cameras, so
// the early refusals have nothing to undo. Unusable ids or counts return an error without a reply;
// the refusals after them answer through reply_start_error and count as handled.
Result<void> handle_start(const ControlledPhotoContext& context, const std::string& msg_id,
                          const nlohmann::json& data) {
  auto requested = read_device_ids(data);
  if (!requested) return fail(std::move(requested).error());
  // A missing or unreadable projector_count becomes 0 and fails the check below, while a
  // photo_count in that state takes the default. A written 0 is refused for both.
  const std::int32_t projector_count = read_i32(data, "projector_count").value_or(0);
  const std::int32_t photo_count = read_i32(data, "photo_count").value_or(kDefaultPhotoCount);
  const std::uint64_t settle_ms = settle_time(context, data);
  if (projector_count < 1 || photo_count < 1) return fail(AppError(codes::kControlledPhotoInvalidCounts).to_envelope());

  auto targets = select_targets(*context.sampling_devices, *requested);
  if (!targets) return fail(std::move(targets).error());
  if (targets->empty()) {
    log_line(LogLevel::Warn, "ControlledPhoto: start_photo_capture ignored, no local ready target devices.");
    return reply_start_error(context, msg_id, *requested, "no_ready_devices");
  }
  const auto pipeline_session = context.capture_pipeline->session_snapshot();
  if (!pipeline_session) {
    log_line(LogLevel::Warn, "ControlledPhoto: start_photo_capture ignored, pipeline session missing.");
    return reply_start_error(context, msg_id, *requested, "pipeline_session_missing");
  }
  // The photos are the broker session's workspace's: they are filed under its pipeline session or
  // not taken, never under another project's that a page set meanwhile.
  const EnteredWorkspace workspace = is_blank(context.workspace.project_id)
                                         ? EnteredWorkspace{pipeline_session->user_id, pipeline_session->project_id}
                                         : context.workspace;
  if (auto filed = filing_session(*context.capture_pipeline, workspace); !filed) {
    log_line(LogLevel::Warn,
             fmt::format("ControlledPhoto: start_photo_capture ignored, the pipeline session is not this workspace's. "
                         "project='{}', error='{}'.",
                         workspace.project_id, filed.error()));
    return reply_start_error(context, msg_id, *requested, "pipeline_session_mismatch");
  }
  // One unit is one camera with one projector. 2 cameras, 3 projectors and 10 photos make 6 units,
  // so 60 raw frames plus the margin and 6 videos are asked for. The margin is multiplied in
  // before the division by 100 to keep the integer result exact.
  const std::uint64_t units = saturating_mul(targets->size(), static_cast<std::uint64_t>(projector_count));
  const std::uint64_t raw_bytes =
      saturating_mul(saturating_mul(units, saturating_mul(static_cast<std::uint64_t>(photo_count), kRawFrameEstimateBytes)),
                     kRawMarginPercent) /
      100;
  if (auto disk = context.capture_pipeline->check_disk_space(raw_bytes, saturating_mul(units, kVideoEstimateBytes));
      !disk) {
    log_line(LogLevel::Warn,
             fmt::format("ControlledPhoto: disk precheck rejected start_photo_capture. error='{}'.", disk.error()));
    return reply_start_error(context, msg_id, *requested, "disk_precheck_failed");
  }

  const std::string batch_id = capture_workflow::new_batch_id();
  // From here until abandon() a return gives the capture session back through the guard.
  auto guard = context.capture_session->begin(CaptureSessionOwner::ControlledPhoto);
  if (!guard) {
    log_line(LogLevel::Warn, fmt::format("ControlledPhoto: start ignored, busy. error='{}'.", guard.error()));
    return reply_start_error(context, msg_id, *requested, "session_busy");
  }
  if (auto handed = hand_off_preview(context, *targets); !handed) return handed;  // the guard gives the session back

  OpenedTargets opened = open_targets(context, *targets);
  if (opened.leases.empty()) {
    { CaptureSessionGuard released = std::move(*guard); }  // the capture session goes back before the reply
    log_line(LogLevel::Warn, "ControlledPhoto: start_photo_capture ignored, no target cameras opened.");
    return reply_start_error(context, msg_id, *requested, "camera_open_failed");
  }
  // Built in the order of device_ids, so the same index in both lists of the reply names the same
  // camera. It has to come before opened.location_ids is moved into the session below.
  std::vector<std::string> location_ids;
  for (const std::string& id : opened.device_ids) location_ids.push_back(opened.location_ids[id]);

  ControlledPhotoSession made;
  made.batch_id = batch_id;
  made.workspace = workspace;
  made.running = context.capture_pipeline->mark_batch_running(batch_id);
  made.started_at = now_utc_iso8601();
  made.device_ids = opened.device_ids;
  made.location_ids = std::move(opened.location_ids);
  made.leases = std::move(opened.leases);
  made.settle_ms = settle_ms;
  made.projector_count = projector_count;
  made.photo_count = photo_count;
  // From here on the session ends or is stored through its guard, and with it the capture session
  // (finish_photo_mode gives it back): a start that fails before the store ends as a stored one
  // would.
  TakenSession session(context, std::move(made));
  // The TakenSession already answers for the capture session at this point, so there is no gap
  // without a holder. A guard left armed would release it when this function returns, while the
  // stored session still waits for its photos.
  guard->abandon();
  // A flag that cannot be read counts as no stop, and the start goes on.
  const auto stop_requested = [&context] {
    auto stop = context.capture_session->stop_requested();
    return stop ? *stop : CaptureStop::None;
  };
  const auto refusal = [](CaptureStop why) {
    return why == CaptureStop::WorkspaceClosing ? "workspace_closing" : "cancelled";
  };
  // A local cancel while the cameras opened found no stored session to end and told no device:
  // the start is refused instead of leaving a waiting session with the flag raised.
  if (const CaptureStop why = stop_requested(); why != CaptureStop::None) {
    if (auto ended = session.stop(why); !ended) return ended;
    return reply_start_error(context, msg_id, *requested, refusal(why));
  }

  // The mirror and the registry first, the session second: a local cancel that finds the session
  // stored ends both, and one that comes before the store is seen by the look after it, so no
  // mirror is left active without a session behind it.
  const std::uint64_t expected = saturating_mul(
      saturating_mul(static_cast<std::uint64_t>(photo_count), static_cast<std::uint64_t>(projector_count)),
      opened.device_ids.size());
  if (auto marked = mark_sampling_devices(*context.sampling_devices, opened.device_ids, kModePhoto); !marked) {
    return marked;
  }
  // Expected photos are counted over the cameras that opened, not those requested: 3 requested, 2
  // opened, 2 projectors and 10 photos give 40.
  if (auto entered = mqtt_service::enter_photo_mirror(*context.runtime, opened.device_ids, expected); !entered) {
    return entered;
  }
  // After this `session` holds nothing, so its destructor no longer ends anything and the paths
  // below must reach the session through the slot.
  if (auto stored = session.put_back(); !stored) return stored;
  if (const CaptureStop why = stop_requested(); why != CaptureStop::None) {
    // The stop came between the look above and the store: whichever of the two takes the stored
    // session out ends it.
    if (auto taken = take_stored_session(*context.session); taken && *taken) {
      if (auto ended = end_stopped_session(context, std::move(**taken), why); !ended) return ended;
    }
    return reply_start_error(context, msg_id, *requested, refusal(why));
  }
  // Sent last, so a take_photo that follows the reply finds the session stored. If the reply
  // cannot be sent, the session is ended through the slot, since the other side would not learn of
  // it; the send error is the one returned.
  if (auto replied = send_reply(context, "start_photo_capture_ok", msg_id,
                                {{"device_ids", opened.device_ids},
                                 {"location_ids", location_ids},
                                 {"image_pattern_settle_ms", settle_ms}});
      !replied) {
    (void)end_session(context);
    return replied;
  }
  log_line(LogLevel::Info, "ControlledPhoto: start_photo_capture accepted.");
  return {};
}

}  // namespace

std::string new_controlled_location_id() {
  const std::uint64_t sequence = g_location_sequence.fetch_add(1);
  // The sequence keeps two ids apart when one process makes them in the same millisecond.
  return fmt::format("loc_{}_{}_{}", now_epoch_ms(), static_cast<std::uint32_t>(getpid()), sequence);
}

Result<void> handle_mqtt_message(const ControlledPhotoContext& context, std::string_view payload) {
  auto parsed = parse_strict_json(payload);
  if (!parsed) return fail(std::move(parsed).error());
  const nlohmann::json& message = *parsed;
  const std::string msg_id = text_member(message, "msgId");
  const std::string action = text_member(message, "action");
  if (is_blank(msg_id) || is_blank(action)) return fail(AppError(codes::kControlledPhotoEnvelopeInvalid).to_envelope());
  const nlohmann::json* data_value = data_member(message, "data");
  // A message without data is handled as one with an empty object, so the handlers meet missing
  // members rather than a missing value. Data of another kind, such as null, is passed on and
  // reads the same way.
  const nlohmann::json data = data_value != nullptr ? *data_value : nlohmann::json::object();
  if (action == "take_photo") return handle_take_photo(context, msg_id, data);
  if (action == "stop_photo_capture") return handle_stop_photo_capture(context, msg_id, data);
  if (action == "start_photo_capture") return handle_start(context, msg_id, data);
  // An unknown action is ignored without a reply and is no error.
  return {};
}

Result<void> send_reply(const ControlledPhotoContext& context, std::string_view action, std::string_view msg_id,
                        nlohmann::json data) {
  return context.replies.send(OutgoingMqttMessage{std::string(action), std::string(msg_id), context.platform_id,
                                                  std::move(data), false});
}

// The refusal uses the same action as the acceptance; the receiver tells them apart by status 1,
// which an accepted start does not carry. One empty location id goes out per requested device, so
// both lists keep equal length. A failed send is dropped and the call still succeeds.
Result<void> reply_start_error(const ControlledPhotoContext& context, std::string_view msg_id,
                               const std::vector<std::string>& requested, std::string_view reason) {
  log_line(LogLevel::Info,
           fmt::format("ControlledPhoto: sending error start_photo_capture_ok. reason='{}', deviceCount={}.", reason,
                       requested.size()));
  (void)send_reply(context, "start_photo_capture_ok", msg_id,
                   {{"device_ids", requested},
                    {"location_ids", std::vector<std::string>(requested.size())},
                    {"status", 1}});
  return {};
}

Result<std::optional<ControlledPhotoSession>> take_stored_session(ControlledPhotoSlot& slot) {
  auto stored = slot.lock();
  if (!stored) return fail(std::move(stored).error());
  // Moving out of an optional leaves it engaged with a moved-from session, so without the reset
  // that follows the slot would still look occupied. The session is returned, not destroyed here,
  // so its leases and writers are not released under the slot's lock.
  std::optional<ControlledPhotoSession> taken = std::move(**stored);
  (*stored)->reset();
  return taken;
}

Result<void> end_session(const ControlledPhotoContext& context) {
  auto taken = take_stored_session(*context.session);
  if (!taken) return fail(std::move(taken).error());
  // An empty slot still runs the ending with a blank session: no device is marked, but the mirror
  // and the capture session are cleared all the same.
  return end_taken_session(context, taken->has_value() ? std::move(**taken) : ControlledPhotoSession{}, kPhaseFailed);
}

Result<void> end_taken_session(const ControlledPhotoContext& context, ControlledPhotoSession session,
                               std::string_view phase) {
  // Copied before the session is dropped, because the registry records are reset by these ids
  // afterwards. The drop comes before finish_photo_mode, so the cameras are free by the time
  // another capture can claim the capture session.
  const std::vector<std::string> device_ids = session.device_ids;
  { ControlledPhotoSession dropped = std::move(session); }  // leases released, open writers dropped
  // Both steps run even if the first fails, so a registry error cannot leave the capture session
  // occupied. When both fail, the registry's error is returned.
  Result<void> marked = mark_sampling_devices(*context.sampling_devices, device_ids, kModeIdle);
  Result<void> finished = finish_photo_mode(*context.runtime, *context.capture_session, phase);
  return !marked ? marked : finished;
}

TakenSession::~TakenSession() {
  // put_back, stop and end leave session_ empty, so a session still held here belongs to a
  // handling that returned early.
  if (!session_) return;
  log_line(LogLevel::Warn,
           fmt::format("ControlledPhoto: handling failed; ending the session. batchId='{}'.", session_->batch_id));
  (void)end_taken_session(*context_, std::move(*session_), kPhaseFailed);
}

Result<void> TakenSession::put_back() {
  std::optional<ControlledPhotoSession> replaced;  // goes after the lock is released
  {
    auto stored = context_->session->lock();
    if (!stored) return fail(std::move(stored).error());
    // The exchange leaves session_ engaged but moved from; the reset below keeps the destructor
    // from ending a hollow session and freeing the capture session under the stored one. If the
    // lock fails, session_ is untouched and the destructor ends it.
    replaced = std::exchange(**stored, std::move(session_));
    session_.reset();
  }
  return {};
}

// True means a stop was found, whichever side ended the session; false means it waits in the slot.
// Looking at the flag before storing would miss a stop raised in between, which would find the
// slot empty while nobody looked again.
Result<bool> TakenSession::put_back_unless_stopped() {
  if (auto back = put_back(); !back) return fail(std::move(back).error());
  auto why = context_->capture_session->stop_requested();
  if (!why) return fail(std::move(why).error());
  if (*why == CaptureStop::None) return false;
  auto taken = take_stored_session(*context_->session);
  if (!taken) return fail(std::move(taken).error());
  // An empty slot: the stop took the session and ends it.
  if (*taken) {
    if (auto ended = end_stopped_session(*context_, std::move(**taken), *why); !ended) {
      return fail(std::move(ended).error());
    }
  }
  return true;
}

// Needs a held session, as end does: session_ is read without a test. It is emptied before the
// ending runs, so an error there does not make the destructor end the session again.
Result<void> TakenSession::stop(CaptureStop why) {
  ControlledPhotoSession session = std::move(*session_);
  session_.reset();
  return end_stopped_session(*context_, std::move(session), why);
}

Result<ControlledPhotoSession> TakenSession::end(std::string_view phase) {
  ControlledPhotoSession session = std::move(*session_);
  session_.reset();
  // The record goes on for what the caller reads of it; its leases and unfinished units go now.
  ControlledPhotoSession ended;
  ended.batch_id = session.batch_id;
  ended.device_ids = session.device_ids;
  ended.location_ids = session.location_ids;
  // The files can be moved because end_taken_session does not read them, while device_ids is
  // copied since that call still needs the ids to reset the registry.
  ended.output_files = std::move(session.output_files);
  if (auto finished = end_taken_session(*context_, std::move(session), phase); !finished) {
    return fail(std::move(finished).error());
  }
  return ended;
}

// Unlike end_taken_session, this also cancels the batch in the pipeline and finishes with the
// cancelled phase. Leases and writers are let go before cancel_batch, so no writer of the session
// is still open when its batch is cancelled.
Result<void> abort_session(const ControlledPhotoContext& context, ControlledPhotoSession session) {
  const std::vector<std::string> device_ids = session.device_ids;
  const std::string batch_id = session.batch_id;
  session.leases.clear();
  for (auto& [key, writer] : session.writers) SpillWriter::abort(std::move(writer));
  session.writers.clear();
  {
    ControlledPhotoSession dropped = std::move(session);
  }
  // Only logged, because the devices and the capture session must be given back even if the batch
  // cannot be cancelled.
  if (auto cancelled = context.capture_pipeline->cancel_batch(batch_id); !cancelled) {
    log_line(LogLevel::Warn, fmt::format("ControlledPhoto: cancel batch failed. batchId='{}', error='{}'.", batch_id,
                                         cancelled.error()));
  }
  if (auto marked = mark_sampling_devices(*context.sampling_devices, device_ids, kModeIdle); !marked) return marked;
  if (auto finished = finish_photo_mode(*context.runtime, *context.capture_session, kPhaseCancelled); !finished) {
    return finished;
  }
  if (auto state = context.capture_session->state.lock()) (*state)->cancel_requested = false;
  return {};
}

Result<void> end_stopped_session(const ControlledPhotoContext& context, ControlledPhotoSession session,
                                 CaptureStop why) {
  // Only a closing workspace skips the batch cancellation; other stops discard the batch.
  if (why != CaptureStop::WorkspaceClosing) return abort_session(context, std::move(session));
  log_line(LogLevel::Info,
           fmt::format("ControlledPhoto: workspace closing; session ended, finished units kept. batchId='{}', "
                       "finishedUnits={}.",
                       session.batch_id, session.output_files.size()));
  return end_taken_session(context, std::move(session), kPhaseFailed);
}

Result<void> finish_photo_mode(mqtt_service::RuntimeRecord& runtime, CaptureSession& capture_session,
                               std::string_view phase) {
  Result<void> mirrored = mqtt_service::finish_photo_mirror(runtime, phase);
  // The owner test protects a capture of another kind that holds the capture session by now:
  // resetting without it would wipe that capture's state. The reset clears owner and stop request
  // together, and runs even when the mirror update failed.
  if (auto state = capture_session.state.lock(); state && (*state)->owner == CaptureSessionOwner::ControlledPhoto) {
    **state = CaptureSessionState{};
  }
  return mirrored;
}

Result<void> mark_sampling_devices(NamedMutex<SamplingDeviceMap>& registry, const std::vector<std::string>& device_ids,
                                   std::string_view capture_mode) {
  auto map = registry.lock();
  if (!map) return fail(std::move(map).error());
  for (const std::string& id : device_ids) {
    // An id without a registry record is skipped; looking it up with find avoids adding an empty
    // record.
    if (auto record = (*map)->find(id); record != (*map)->end()) record->second.capture_mode = std::string(capture_mode);
  }
  return {};
}

// Empties the slot only: registry marks, mirror and capture session stay as they are, unlike in
// end_session.
void drop_session(ControlledPhotoSlot& slot) {
  // Leases and writers go with the taken session, once the slot's lock is released.
  (void)take_stored_session(slot);
}

}  // namespace controlled_photo_capture
}  // namespace zanthore
