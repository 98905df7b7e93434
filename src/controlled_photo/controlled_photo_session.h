#pragma once
// The remote photo session: the rendering application opens it with start_photo_capture on some
// of this computer's cameras, sends one take_photo per projector and pattern while it shows the
// pattern itself, and ends it with stop_photo_capture. The frames of one camera and projector go
// into one pipeline unit of mode "controlled".
//
// Threads: the handler runs on the MQTT worker thread of the workspace session, one message at a
// time; the local cancel and the result commands run on the UI thread. They meet only through the
// named locks of the shared parts, each taken alone for a few field reads or writes; while a
// take_photo or stop works, its session lives outside the slot, so no lock is held across a wait,
// a camera call or a publication.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/camera_lease.h"
#include "camera/camera_manager.h"
#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_workflow/capture_session.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/log_records.h"
#include "ipc/mqtt_records.h"
#include "ipc/workflow_records.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"
#include "mqtt/mqtt_runtime.h"
#include "preview_stream/preview_stream.h"

namespace vrex::framework {
class Runtime;
}

namespace zanthore {

// A unit the session finished, with the device it belongs to: two devices whose ids sanitise
// alike share a remote folder name, so the names cannot tell them apart.
struct ControlledPhotoOutput {
  std::string device_id;
  CaptureOutputFile file;
};

// One running session. Dropping it releases its camera leases and aborts its unfinished spill
// writers (their part files and units go); finished units stay in the pipeline.
struct ControlledPhotoSession {
  std::string batch_id;
  // The user and project of the broker session that drives it: its units are filed under a pipeline
  // session of these alone.
  EnteredWorkspace workspace;
  // While the session lives, clearing the cache leaves its units alone and its locations wait for
  // their registration (ended last, after its writers).
  RunningBatch running;
  std::string started_at;
  std::vector<std::string> device_ids;
  std::vector<ControlledPhotoOutput> output_files;
  std::unordered_map<std::string, std::string> location_ids;
  std::unordered_map<std::string, CameraLease> leases;
  // (device id, projector id, index) of every photo taken.
  std::set<std::tuple<std::string, std::int32_t, std::int32_t>> captured;
  // (device id, projector id) → the open writer of that unit.
  std::map<std::pair<std::string, std::int32_t>, SpillWriter> writers;
  // (device id, projector id) of the units already finished: a further one of the pair carries the
  // same unit id and enters the pipeline only once it is whole.
  std::set<std::pair<std::string, std::int32_t>> finished_units;
  std::uint64_t settle_ms = 0;
  std::int32_t projector_count = 1;
  std::int32_t photo_count = 1;
};

// The slot of the running session ("controlled_photo.session") and the results of the last
// completed one ("controlled_photo.results"), both parts of the program's state.
using ControlledPhotoSlot = NamedMutex<std::optional<ControlledPhotoSession>>;
using ControlledPhotoResults = NamedMutex<std::vector<ControlledPhotoResult>>;
inline constexpr std::string_view kControlledPhotoSessionLock = "controlled_photo.session";
inline constexpr std::string_view kControlledPhotoResultsLock = "controlled_photo.results";

// The shared parts the handler works on, the worker's queue for its replies and this computer's
// platform id. Holds its parts, not the program's whole state, so that a handler still running
// while the state goes keeps what it uses; the program builds it. It never holds the workspace
// session's slot: the handler runs on the session's worker, which must never take that lock.
struct ControlledPhotoContext {
  std::shared_ptr<mqtt_service::RuntimeRecord> runtime;
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices;
  std::shared_ptr<CaptureSession> capture_session;
  std::shared_ptr<ControlledPhotoSlot> session;
  std::shared_ptr<ControlledPhotoResults> results;
  std::shared_ptr<NamedMutex<std::uint64_t>> preparation_settings;
  std::shared_ptr<PreviewStreamSlot> preview_stream;
  std::shared_ptr<CameraManager> camera_manager;
  std::shared_ptr<CapturePipeline> capture_pipeline;
  // Where the camera captures run; absent for the local cancel, which captures nothing.
  vrex::framework::Runtime* tasks = nullptr;
  MqttOutgoingQueue::Sender replies;
  std::string platform_id;
  // The user and project of the broker session whose messages the handler serves; blank where no
  // broker session drives it (the local cancel), and then a session files under the pipeline
  // session it starts with.
  EnteredWorkspace workspace;
};

namespace controlled_photo_capture {

inline constexpr std::uint64_t kMaxSettleMs = 5000;
inline constexpr std::uint64_t kPoisonedSettleMs = 300;
inline constexpr std::int32_t kDefaultPhotoCount = 24;
inline constexpr std::uint64_t kRawFrameEstimateBytes = 6291456;  // 6 MiB per photo
inline constexpr std::uint64_t kVideoEstimateBytes = 25165824;    // 24 MiB per unit
inline constexpr std::uint64_t kRawMarginPercent = 110;

// The phases and modes the runtime record's mirror of a session shows.
using mqtt_service::kModeIdle;
using mqtt_service::kModePhoto;
using mqtt_service::kPhaseCancelled;
using mqtt_service::kPhaseCancelling;
using mqtt_service::kPhaseCompleted;
using mqtt_service::kPhaseFailed;
using mqtt_service::kPhaseWaiting;

// "loc_{unix ms}_{pid}_{sequence}" from a process-wide counter of the photo sessions alone,
// starting at 1.
std::string new_controlled_location_id();

// The whole handling of one inbound message (start_photo_capture, take_photo or
// stop_photo_capture); any other action is success and does nothing. An error is answered by
// nothing: the worker logs it.
Result<void> handle_mqtt_message(const ControlledPhotoContext& context, std::string_view payload);

// One reply on the worker's queue: the request's msgId, this computer's platform id, not retained.
Result<void> send_reply(const ControlledPhotoContext& context, std::string_view action, std::string_view msg_id,
                        nlohmann::json data);
// The refusal of a start: the requested ids, one empty location id each, status 1. Always success.
Result<void> reply_start_error(const ControlledPhotoContext& context, std::string_view msg_id,
                               const std::vector<std::string>& requested, std::string_view reason);

// A session out of its slot while one message is handled, and the one way it ends: put back for
// the next message, ended as cancelled or with a phase, or, when the handling leaves without
// either (an error on the way), ended as failed when the guard goes. Ending releases its leases,
// drops its unfinished units, sets the registry and the mirror idle and gives the capture session
// back. Lives inside the handling, which outlives it, as the context does.
class TakenSession {
 public:
  TakenSession(const ControlledPhotoContext& context, ControlledPhotoSession session)
      : context_(&context), session_(std::move(session)) {}
  TakenSession(const TakenSession&) = delete;
  TakenSession& operator=(const TakenSession&) = delete;
  ~TakenSession();

  ControlledPhotoSession& operator*() { return *session_; }
  ControlledPhotoSession* operator->() { return &*session_; }

  // Stores it for the next message; whatever the slot held is dropped. On a poisoned slot the
  // guard keeps it (and ends it).
  Result<void> put_back();
  // Stores it and looks at the stop flags once more: true when a local cancel or the workspace
  // closing ended it instead. A stop that came after this handling's last look found the slot
  // empty and left the ending to the handling; with the session back in the slot, either this look
  // sees the flag and ends it, or the stop finds it stored and ends it itself.
  Result<bool> put_back_unless_stopped();
  // Ends it for `why` (end_stopped_session).
  Result<void> stop(CaptureStop why);
  // Ends it with `phase` and hands it over for what is left to read (its finished units).
  Result<ControlledPhotoSession> end(std::string_view phase);

 private:
  const ControlledPhotoContext* context_;
  std::optional<ControlledPhotoSession> session_;
};

// Takes the stored session, if any, out of the slot; the slot is empty afterwards.
Result<std::optional<ControlledPhotoSession>> take_stored_session(ControlledPhotoSlot& slot);
// Ends the stored session as failed; with none stored, the mirror and the capture session still end.
Result<void> end_session(const ControlledPhotoContext& context);
// Ends a session taken out of the slot with `phase` (see TakenSession).
Result<void> end_taken_session(const ControlledPhotoContext& context, ControlledPhotoSession session,
                               std::string_view phase);
// Ends a session taken out of the slot as cancelled: its batch and every unit of it go.
Result<void> abort_session(const ControlledPhotoContext& context, ControlledPhotoSession session);
// Ends a session taken out of the slot because the capture session was asked to stop: a cancel
// aborts it; the workspace closing ends it as failed, dropping only its unfinished units, so that
// the finished ones are uploaded as usual.
Result<void> end_stopped_session(const ControlledPhotoContext& context, ControlledPhotoSession session,
                                 CaptureStop why);
// The runtime mirror ends with `phase`; a capture session of ControlledPhoto becomes idle, also when
// the mirror cannot be written.
Result<void> finish_photo_mode(mqtt_service::RuntimeRecord& runtime, CaptureSession& capture_session,
                               std::string_view phase);
// Sets the captureMode text of every listed registry record; ids without a record are skipped.
Result<void> mark_sampling_devices(NamedMutex<SamplingDeviceMap>& registry, const std::vector<std::string>& device_ids,
                                   std::string_view capture_mode);

// The clean-up's and the workspace exit's step: the stored session, if any, taken out and dropped.
// A poisoned slot is left alone.
void drop_session(ControlledPhotoSlot& slot);

}  // namespace controlled_photo_capture
}  // namespace zanthore
