#pragma once
// AppState: the one shared application state, created once at start-up, handed to the framework
// as managed state and reachable from every command, hook and worker for the life of the process.
// Each part sits behind its own named lock (or holds its own locks) and is never replaced; the
// record itself is never locked as a whole. The program hands each area the parts it works on
// (app/area_contexts.h), never the record itself.
//
// The named locks, what each guards, and what may already be held when it is taken. Every lock
// not listed on the right is taken with no other lock held; no lock is held across a sleep, a
// wait for a peer, a publication or a join, except where the table says so.
//
//   lock                                    guards                                may be held before
//   "workspace.claim"                       the workspace's claim (held while a   nothing
//                                           claimed synchronous command acts,
//                                           waits and joins included, and while
//                                           an entry ends or stores its session)
//   "workspace_mqtt.session"                the entered session and its worker    nothing; the worker
//                                           (joined with this lock held)          never takes it
//   "workspace_mqtt.runtime"                the runtime record (mqtt area writes  "workspace_mqtt.session",
//                                           it; see mqtt/mqtt_runtime.h)          "sampling_devices.map"
//   "sampling_devices.map"                  the sampling-device registry          nothing
//   "sampling_devices.preparation_settings" the stored image-pattern settle time  "sampling_devices.map"
//   "capture_session.state"                 owner and cancel flag of the capture  nothing; nothing is taken
//                                           session                               while it is held
//   "controlled_photo.session"              the waiting remote photo session      nothing
//   "controlled_photo.results"              the last completed session's results  nothing
//   "auto_exposure.preview_stream"          the running live preview (stopped     nothing
//                                           after release)
//   "preview_stream.frame_slot"             a preview's newest image              nothing
//   "upload.progress"                       the direct upload's progress          nothing
//   "camera_manager.shutdown"               the manager's shut-down mark          nothing (released
//                                                                                 before the map's)
//   "camera_manager.device_map"             the camera slots by device id         nothing
//   "camera_manager.camera_slot"            one camera; held for a whole camera   nothing
//                                           operation
//   "capture_pipeline.state"                units, session, errors, pause         nothing
//   "capture_pipeline.manifest"             the store files                       "capture_pipeline.state"
//   "capture_pipeline.notifier"             the upload-completed notifier and the "capture_pipeline.state",
//                                           announcements waiting for their       "capture_pipeline.manifest",
//                                           workspace                             "workspace_mqtt.session"
//   "capture_pipeline.encode_pool",         a worker pool (its queue's own lock   never "capture_pipeline.state"
//   "capture_pipeline.upload_pool"          is taken inside it)
//   "capture_pipeline.encode_services"      the encoder's services                nothing
//   "capture_pipeline.idle_hook"            what runs when the pipeline goes idle nothing (released
//                                                                                 before it runs)
//
// "workspace.claim" is the outermost lock: taken with no other held, and any other may be taken
// while it is held (the rule of the right column is for the others among themselves).
//
// The upload-completed notifier runs with pipeline locks held (on the upload threads, and on the
// entering thread when it hands on the announcements waiting for its workspace), so it takes no
// lock: it only puts an item on the session's queue.

#include <cstdint>
#include <memory>

#include "camera/camera_manager.h"
#include "capture_pipeline/capture_pipeline.h"
#include "capture_workflow/capture_session.h"
#include "capture_workflow/capture_timings.h"
#include "common/named_lock.h"
#include "common/update_hold.h"
#include "controlled_photo/controlled_photo_session.h"
#include "ipc/mqtt_records.h"
#include "ipc/pipeline_records.h"
#include "ipc/workflow_records.h"
#include "ipc/workspace_claim.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"
#include "preview_stream/preview_stream.h"

namespace zanthore {

struct AppState {
  // The hold an install of an update puts on the station, which the camera manager's recordings and
  // the capture session heed.
  std::shared_ptr<UpdateHold> update_hold = std::make_shared<UpdateHold>();
  // Built first of the parts that work, so that it goes last.
  std::shared_ptr<CameraManager> camera_manager = CameraManager::create(update_hold);
  // Which page's entry holds the workspace (ipc/workspace_claim.h).
  std::shared_ptr<WorkspaceClaim> workspace_claim = std::make_shared<WorkspaceClaim>();
  std::shared_ptr<NamedMutex<std::uint64_t>> capture_preparation_settings = std::make_shared<NamedMutex<std::uint64_t>>(
      "sampling_devices.preparation_settings", kDefaultImagePatternSettleMs);
  std::shared_ptr<NamedMutex<UploadProgress>> upload_progress =
      std::make_shared<NamedMutex<UploadProgress>>("upload.progress");
  std::shared_ptr<mqtt_service::RuntimeRecord> workspace_runtime =
      std::make_shared<mqtt_service::RuntimeRecord>("workspace_mqtt.runtime");
  // The entered workspace's session, absent until one is entered.
  std::shared_ptr<WorkspaceMqttSessionSlot> workspace_mqtt_session =
      std::make_shared<WorkspaceMqttSessionSlot>(std::string(kWorkspaceMqttSessionLock));
  std::shared_ptr<NamedMutex<SamplingDeviceMap>> sampling_devices =
      std::make_shared<NamedMutex<SamplingDeviceMap>>("sampling_devices.map");
  // The one capture session ("capture_session.state").
  std::shared_ptr<CaptureSession> capture_session = CaptureSession::create(update_hold);
  // The remote photo session while one runs, and the results of the last completed one.
  std::shared_ptr<ControlledPhotoSlot> controlled_photo_session =
      std::make_shared<ControlledPhotoSlot>(std::string(kControlledPhotoSessionLock));
  std::shared_ptr<ControlledPhotoResults> controlled_photo_results =
      std::make_shared<ControlledPhotoResults>(std::string(kControlledPhotoResultsLock));
  // The running live preview, if any ("auto_exposure.preview_stream").
  std::shared_ptr<PreviewStreamSlot> preview_stream = preview_stream::make_preview_stream_slot();
  // Fixed waits of the workflows, auto exposure and the preview; only tests shorten them.
  CaptureTimings capture_timings;
  // Last: its encode and upload workers run from here on. Never destroyed before the process ends.
  std::shared_ptr<CapturePipeline> capture_pipeline = CapturePipeline::create();
};

}  // namespace zanthore
