#pragma once
// CapturePipeline: the one long-lived object of the capture pipeline, created with AppState and
// never destroyed before the process ends (its worker threads hold it). It keeps the current
// project's units in memory and writes every change through to the store files before its state
// lock is released, holds the session the page sets, the last error, the cancelled batches and
// the upload pause, and runs one encode and three upload workers from construction on.
//
// Callers: the UI thread (pipeline commands), the capture workflows and controlled photo, the
// worker threads, the shutdown clean-up. Lock order: the state lock, then the store lock
// "capture_pipeline.manifest", then the notifier lock; a pool lock, then its queue's lock; no pool
// lock is taken while the state lock is held; the whole order: the lock table in app/app_state.h. The state, pool and
// notifier locks are used even after a holder failed (only shutdown looks at the mark, and skips
// its final write).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture_pipeline/pipeline_store.h"
#include "capture_pipeline/pipeline_unit.h"
#include "capture_pipeline/worker_pool.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/pipeline_records.h"

namespace vrex::framework {
class Runtime;
}

namespace zanthore {

namespace upload {
class PipelineUploader;
}
namespace camera_bridge {
class BridgeLibrary;
}

// What the encode job encodes with: the async runtime on which it waits for the camera layer's
// luma-video export, and the bridge that export calls. `owner` keeps both alive for as long as
// the pipeline holds them (the program hands over its application, tests their own objects).
struct EncodeServices {
  std::shared_ptr<const void> owner;
  vrex::framework::Runtime* runtime = nullptr;
  camera_bridge::BridgeLibrary* bridge = nullptr;
};

struct PipelineSession {
  std::string server_host;
  std::string auth_token;
  std::string project_id;
  std::string user_id;

  bool operator==(const PipelineSession&) const = default;
};

// The session a request sets: its four fields with white space removed at both ends.
PipelineSession trimmed_session(const SetPipelineSessionRequest& request);

enum class PauseReason : std::uint8_t { None = 0, Auth = 1, Env = 2 };

// Installed by entering a workspace; called with (deviceId, locationId) of a registered location
// while the notifier lock is held (by an upload worker also with the state lock), so it must not
// call back into the pipeline. Whether the announcement went out: false once its session has ended.
using UploadCompletedNotifier = std::function<bool(const std::string& device_id, const std::string& location_id)>;

// The workspace a notifier announces to: the user and project of the entered workspace, whose
// units it speaks for.
struct NotifierWorkspace {
  std::string user_id;
  std::string project_id;

  bool operator==(const NotifierWorkspace&) const = default;
};

// A registered capture location to announce, with the workspace it belongs to.
struct LocationAnnouncement {
  NotifierWorkspace workspace;
  std::string device_id;
  std::string location_id;

  bool operator==(const LocationAnnouncement&) const = default;
};

// At most so many announcements wait for their workspace; beyond, the oldest goes (logged).
inline constexpr std::size_t kMaxWaitingAnnouncements = 256;

// The notifier, the workspace it announces to (none: every one, as tests install it), and the
// announcements that wait for their workspace to be entered (memory only, in the order made).
struct AnnouncementDesk {
  UploadCompletedNotifier notifier;
  std::optional<NotifierWorkspace> workspace;
  std::deque<LocationAnnouncement> waiting;
};

// Installed by the program at start; called by the worker whose job left the pipeline idle (no job
// waits or runs in either pool and no unit is being captured), with no lock held.
using PipelineIdleHook = std::function<void()>;

// The units of one sampling device at one capture location of one batch: one per projector. The
// location is registered with the service once for all of them.
struct CaptureLocation {
  std::string batch_id;
  std::string device_id;
  std::string location_id;

  auto operator<=>(const CaptureLocation&) const = default;
};

struct PipelineState {
  PipelineManifest manifest;
  std::string last_error;
  std::optional<PipelineSession> session;
  std::set<std::string> cancelled_batches;
  PauseReason pause_reason = PauseReason::None;
  // Units whose capture-location registration is on its way (memory only): a second upload
  // thread settling the same group meanwhile must not register them again.
  std::set<std::string> registering_units;
  // Locations whose registration is due and not through (memory only): the service refused or
  // failed it, recovery found it cut off or never sent, or a unit that failed after the location's
  // last upload settled it. The status counts their uploaded units until the location is
  // registered, but not while one of its units is on its way again or its capture runs.
  std::set<CaptureLocation> due_registrations;
  // Units a worker is running a job for (memory only); recovery keeps their state as it is.
  std::multiset<std::string> busy_units;
  // Recoveries under way (set_session): no unit is added until they are done, for a unit added
  // meanwhile would land beside what the recovery reads and replaces.
  int recoveries = 0;
  // Units being captured that were taken out of the manifest file of a project whose units were not
  // loaded while that project's recovery ran (project, unit id; memory only, until that recovery
  // ends): a recovery that read the file before they went does not bring them back as cut off.
  std::set<std::pair<std::string, std::string>> removed_from_left_projects;
  // Units of a project whose units were not loaded that a job ended on in that project's manifest
  // file while that project's recovery ran, as they were written there (project, unit id; memory
  // only, until that recovery ends): a recovery that read the file before takes them as they ended,
  // not as the job began them. Outside a recovery the file alone keeps them.
  std::map<std::pair<std::string, std::string>, PipelineUnit> changed_in_left_projects;
  // Batches a running capture writes (memory only, one entry per RunningBatch): clearing the cache
  // leaves their units alone, and none of their locations is registered yet, for more projector
  // units may come.
  std::multiset<std::string> running_batches;
};

// The figures of one disk pre-check (bytes).
struct DiskSpaceCheck {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  std::uint64_t reserved = 0;
  std::uint64_t pending_raw = 0;
  std::uint64_t pending_video = 0;
  std::uint64_t new_raw = 0;
  std::uint64_t new_mp4 = 0;
  bool enough = false;
};

class CapturePipeline;

// A running capture's mark on its batch, from before the batch's first unit is added until the run
// has ended: meanwhile clearing the cache leaves every unit of the batch and its files alone, for
// the capture writes them and reports them when it ends, and none of the batch's capture locations
// is registered, for more of its projector units may come; each is registered once, whole. Ending
// the mark queues the registration of the locations whose units are all settled by then. Moves with
// the run; any thread.
class RunningBatch {
 public:
  RunningBatch() = default;
  RunningBatch(RunningBatch&& other) noexcept;
  RunningBatch& operator=(RunningBatch&& other) noexcept;
  RunningBatch(const RunningBatch&) = delete;
  RunningBatch& operator=(const RunningBatch&) = delete;
  ~RunningBatch();

 private:
  friend class CapturePipeline;
  RunningBatch(std::shared_ptr<CapturePipeline> pipeline, std::string batch_id);
  void end();

  std::shared_ptr<CapturePipeline> pipeline_;
  std::string batch_id_;
};

// The work a worker does for one unit id, given the pipeline it belongs to.
using PipelineJob = std::function<void(CapturePipeline& pipeline, const std::string& unit_id)>;

struct PipelineOptions {
  std::filesystem::path data_root;
  std::filesystem::path capture_cache;
  // Absent: the worker takes the id and leaves the unit as it is.
  PipelineJob encode_job;
  PipelineJob upload_job;
  // The upload client; may be absent.
  std::shared_ptr<upload::PipelineUploader> uploader;
  std::shared_ptr<const pipeline_store::FileOperations> file_operations;
  std::size_t encode_workers = 1;
  std::size_t upload_workers = 3;
  // The folder the disk pre-check probes: the program's folder (empty: the executable's).
  std::filesystem::path program_folder;
  // (available, total) bytes of the folder's volume; statvfs when absent.
  std::function<Result<std::pair<std::uint64_t, std::uint64_t>>(const std::filesystem::path&)> free_space;
  // Called by the encode job, on the encode thread, before each of its steps "video" and
  // "package_manifest" with the unit id; tests hold a job there. The program sets none.
  std::function<void(std::string_view step, const std::string& unit_id)> encode_checkpoint;

  // Data root "pipeline" and capture cache "vrex/3dmapping" inside the program's folder.
  static PipelineOptions in_program_folder(const std::filesystem::path& folder);
  // Those of the program running from `executable`. When its folder is not known: the data root
  // "ZanthoreCamera-pipeline" in the system's temporary folder and no capture cache, so that no
  // unit file is written or deleted and no folder is scanned anywhere else (logged as an error).
  static PipelineOptions for_executable(const Result<std::filesystem::path>& executable);
};

inline constexpr std::uint32_t kRetentionDays = 7;
inline constexpr std::chrono::milliseconds kPoolShutdownTimeout{5000};
inline constexpr std::uint64_t kVideoModeEstimateBytes = 5242880;
inline constexpr std::uint64_t kImageModeEstimateBytes = 25165824;

class CapturePipeline : public std::enable_shared_from_this<CapturePipeline> {
 public:
  // The program's pipeline: data root beside the executable (or the temporary folder's
  // "ZanthoreCamera-pipeline"), workers started.
  static std::shared_ptr<CapturePipeline> create();
  static std::shared_ptr<CapturePipeline> create(PipelineOptions options);

  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;

  PipelineStore& store() { return *store_; }
  const std::shared_ptr<upload::PipelineUploader>& uploader() const { return uploader_; }
  std::uint32_t retention_days() const { return kRetentionDays; }

  // Both pools get 5 s each (taken out first, so later enqueues report them unavailable), then
  // the store is written unless the state lock is poisoned, and let go for another program.
  void shutdown();

  // Session accessors.
  // Stores the trimmed session and recovers its project's units from the files on disk (the
  // command set_pipeline_session); the status, or the error that stopped the recovery. Refused,
  // with nothing changed, while another program holds the store.
  Result<PipelineStatus> set_session(const SetPipelineSessionRequest& request);
  Result<PipelineSession> require_session();
  std::optional<PipelineSession> session_snapshot();
  // Ends the session, or with `expected` only while that one is still set (the trimmed fields of
  // the request that set it): a page signing out ends the session it set, never one another page
  // set since. Whether a session was ended.
  bool clear_session(const std::optional<SetPipelineSessionRequest>& expected = std::nullopt);

  // Units; added only while this program holds the store. A unit replaces the stored one of its
  // id, unless a worker runs a job for that one (pipeline.unit_busy). A unit in `capturing` that
  // cannot be saved (a full disk) is taken out again, the one it replaced back in its place, and the
  // store's error returned: no capture begins without its record. One added in another state (a
  // recorded video) stays, for the next write to save.
  Result<void> add_unit(PipelineUnit unit);
  // Removes the unit and then its files. A unit of `project_id` whose project's units are not the
  // ones loaded (another project's session was set since it was added) is taken out of its
  // project's manifest file instead, while it is still being captured there.
  Result<void> remove_unit(std::string_view unit_id, std::string_view project_id = {});
  std::optional<PipelineUnit> find_unit(std::string_view unit_id);
  // The unit's frames could not be written (a full disk, say): it stays, failed_encode with the
  // error, which is also the last error, until the operator discards it (its frames are gone). One
  // of `project_id` whose project's units are not the ones loaded fails in its project's manifest file.
  void fail_capture(std::string_view unit_id, std::string_view error, std::string_view project_id = {});

  // Life-cycle steps.
  // The unit's frames are whole: pending_encode, saved and queued for encoding; queued also when
  // the save fails (whose error is returned), so that the unit never waits with no job to move it.
  Result<void> mark_capture_complete(std::string_view unit_id, std::uint64_t raw_size, std::uint32_t frame_count);
  // The unit moved from one of the allowed states into the running one, saved; none when it is not
  // in an allowed state or its batch was cancelled. A step that cannot be saved fails the unit
  // (failed_encode, failed_upload) with the store's error, which it returns.
  Result<std::optional<PipelineUnit>> begin_unit_step(std::string_view unit_id,
                                                      const std::vector<PipelineUnitState>& allowed_states,
                                                      PipelineUnitState new_state);
  // The unit keeps error_text; the status's last error names shown_error (a coded envelope the
  // page can word), or error_text when that is empty. A unit of `project_id` whose project's units
  // are not the ones loaded (another project's session was set while its upload ran) fails in its
  // project's manifest file instead, where a retry after the next entry moves it on; the loaded
  // project's last error is left alone.
  void mark_upload_failed(std::string_view unit_id, std::string_view error_text, std::string_view shown_error = {},
                          std::string_view project_id = {});
  // The same for such a unit of a left project: it goes back to encoded in its project's manifest
  // file, and the loaded project's uploads are neither paused nor given a last error.
  void pause_uploads(std::string_view unit_id, PauseReason reason, std::string_view reason_text,
                     std::string_view project_id = {});
  // Registers the uploaded, unregistered units of the capture location (batch, device, location)
  // once none of its units is still on its way (an uploaded or failed unit is settled) and its
  // batch's capture has ended, then announces the location (announce_location).
  // Failures only set the last error.
  void sync_device_locations(const std::string& batch_id, const std::string& device_id, const std::string& location_id);
  // Queues the registration of the session's location on the upload workers when it is due: its
  // units all settled, one of them uploaded and not registered. For a unit that settled by failing
  // (or left the pipeline) after the location's last upload.
  void queue_due_registration(const CaptureLocation& location);
  // For jobs that already hold the state lock and change the manifest it guards.
  Result<void> touch_and_persist(PipelineManifest& manifest);
  // Whether `project_id` names a project other than the one whose units are loaded: another
  // project's session was set since a job took a unit of it. The caller holds the state lock.
  static bool project_left_locked(const PipelineState& state, std::string_view project_id);
  // Whether the recovery of `project_id` runs (set_session of that project, between storing the
  // session and loading the units it read). The caller holds the state lock.
  static bool recovering_locked(const PipelineState& state, std::string_view project_id);
  // For a job that ends on units of a left project: `change` is made to each of them that the
  // project's manifest file holds, stamped and written there, where the next entry into the project
  // finds them; `what` says in the log what ended. The caller holds the state lock.
  Result<void> change_in_left_project_locked(PipelineState& state, std::string_view project_id,
                                             const std::vector<std::string>& unit_ids, std::string_view what,
                                             const std::function<void(PipelineUnit&)>& change);

  Result<void> enqueue_encode(std::string_view unit_id);
  Result<void> enqueue_upload(std::string_view unit_id);

  // The ids waiting in a pool's queue; empty once the pool is gone.
  std::vector<std::string> waiting_encode_ids();
  std::vector<std::string> waiting_upload_ids();

  // Handed over by the set-up hook before any command runs; until then an encode job fails.
  void set_encode_services(EncodeServices services);
  std::optional<EncodeServices> encode_services();
  // Runs the options' encode checkpoint, if any.
  void reach_encode_checkpoint(std::string_view step, const std::string& unit_id) const;

  // No job waits or runs and no unit is being captured.
  bool idle();
  // The hook runs after the job that leaves the pipeline idle, so once a capture's last unit is
  // uploaded (or has failed); not while another job waits or runs, nor while a unit is captured.
  // Two workers ending together may both run it.
  void set_idle_hook(PipelineIdleHook hook);

  // Installs the notifier of the entered workspace (none: of every workspace), which takes the
  // place of the one before, and hands it the announcements waiting for its workspace.
  void set_upload_completed_notifier(UploadCompletedNotifier notifier,
                                     std::optional<NotifierWorkspace> workspace = std::nullopt);
  // A registered location goes out only through the notifier of its own workspace, and only while
  // that workspace's session lasts; otherwise it waits until that workspace is entered again. Takes
  // only the notifier lock (the upload job calls it with the state lock held).
  void announce_location(LocationAnnouncement announcement);
  // Runs the installed notifier, if any, whatever workspace it announces to; whether it went out.
  bool notify_upload_completed(const std::string& device_id, const std::string& location_id);
  // The announcements waiting for their workspace, oldest first.
  std::vector<LocationAnnouncement> waiting_announcements();

  // Disk pre-check before a capture: this program must hold the store (pipeline.store_held
  // otherwise), the program's folder must be writable and its volume hold the
  // capture, everything not finished yet and a reserve; pipeline.disk_low_space otherwise.
  Result<DiskSpaceCheck> check_disk_space(std::uint64_t new_raw, std::uint64_t new_mp4);
  // Removes the session's uploaded units (or all of them, those not uploaded needing `force`; or the
  // interrupted ones alone) with their files; the units of a running batch stay.
  Result<PipelineStatus> clear_cache(ClearCacheMode mode, bool force);
  // Marks the batch as one a capture writes, for as long as the mark lives.
  [[nodiscard]] RunningBatch mark_batch_running(std::string batch_id);
  // Marks the batch cancelled for the rest of the run and removes its units with their files.
  Result<PipelineStatus> cancel_batch(const std::string& batch_id);

  // Status, retry and resume. Retrying all puts the session's failed units back into work; one of an
  // interrupted capture, whose frames are gone, fails its encoding again (the page offers it no
  // retry, but its discard).
  PipelineStatus status();
  Result<PipelineStatus> retry_all();
  Result<PipelineStatus> retry_unit(std::string_view unit_id);
  Result<PipelineStatus> resume_upload();

  // The state lock, for the jobs and the operations of the other pipeline modules.
  NamedGuard<PipelineState> lock_state() { return state_.lock_ignoring_poison(); }
  // Logs a non-empty envelope at level warn as "CapturePipeline: {envelope}" and keeps it as the
  // last error; the caller holds the state lock.
  void set_last_error_locked(PipelineState& state, std::string envelope);

 private:
  explicit CapturePipeline(PipelineOptions options);
  // The units a worker runs a job for, those an open spill writer fills (in `capturing`) and those of
  // a running capture's batch.
  static std::set<std::string> held_unit_ids_locked(PipelineState& state);
  void start_pools(const PipelineOptions& options);
  // After every job: runs the idle hook when the pipeline has gone idle.
  void after_job();
  friend class RunningBatch;
  // Ends one mark of the batch; when it was the last, queues the registration of its locations.
  void end_running_batch(const std::string& batch_id);
  // One unit id per capture location of the session whose uploaded units wait for their
  // registration (its units all settled, its capture ended): queued on the upload workers, whose job
  // registers the location of an uploaded unit. A registration refused by an expired sign-in or cut
  // off by a stop is thus sent again when uploads resume, on a retry and after recovery.
  static std::vector<std::string> unregistered_location_ids_locked(const PipelineState& state,
                                                                   const PipelineSession& session);
  // The locations that have a unit still on its way (not settled), or whose capture still runs.
  static std::set<CaptureLocation> unsettled_locations_locked(const PipelineState& state);

  Result<void> persist_locked(PipelineState& state);
  // remove_unit for a unit of a project whose units are not loaded: the unit, if its project's
  // manifest file holds it in `capturing`.
  Result<std::optional<PipelineUnit>> take_from_left_project_locked(PipelineState& state, std::string_view project_id,
                                                                    std::string_view unit_id);
  // Nothing was ever loaded or added: writing would only leave an empty nameless manifest behind.
  static bool nothing_to_write(const PipelineManifest& manifest);
  PipelineStatus status_locked(PipelineState& state);
  Result<void> enqueue(NamedMutex<std::optional<WorkerPool>>& pool, std::string_view unavailable_code,
                       std::string_view unit_id);

  std::shared_ptr<PipelineStore> store_;
  std::shared_ptr<upload::PipelineUploader> uploader_;
  std::filesystem::path program_folder_;
  std::function<Result<std::pair<std::uint64_t, std::uint64_t>>(const std::filesystem::path&)> free_space_;
  std::function<void(std::string_view, const std::string&)> encode_checkpoint_;
  std::size_t encode_workers_;
  std::size_t upload_workers_;
  NamedMutex<PipelineState> state_{"capture_pipeline.state"};
  NamedMutex<std::optional<WorkerPool>> encode_pool_{"capture_pipeline.encode_pool"};
  NamedMutex<std::optional<WorkerPool>> upload_pool_{"capture_pipeline.upload_pool"};
  NamedMutex<AnnouncementDesk> announcements_{"capture_pipeline.notifier"};
  NamedMutex<PipelineIdleHook> idle_hook_{"capture_pipeline.idle_hook"};
  NamedMutex<std::optional<EncodeServices>> encode_services_{"capture_pipeline.encode_services"};
};

namespace capture_pipeline {
// Whether the unit is through with its way for its location's registration: uploaded or failed (a
// retry may still move a failed one on), or in the state no operation enters.
bool settled(PipelineUnitState state);
// pipeline.raw_frame_read_failed {error}, for the encode job.
std::string raw_frame_read_error(const std::error_code& error);
std::string raw_frame_read_error(std::string_view error_text);
}  // namespace capture_pipeline

namespace pipeline_store {
// Bytes of the videos still to upload: each measured file, or its mode's estimate.
std::uint64_t pending_video_bytes(const PipelineManifest& manifest);
// A unit whose encoding failed and whose raw frames are gone (a blank raw path, or no file there):
// its capture or encoding was cut off before the frames were whole or the video was made, and no
// retry can encode it.
bool capture_interrupted(const PipelineUnit& unit);
}  // namespace pipeline_store

}  // namespace zanthore
