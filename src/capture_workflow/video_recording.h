#pragma once
// One projector's video, as the video batch and the single-device workflow take it: the projector
// blanked with a black frame, the camera recording while the projector plays its pattern sequence,
// the recording stopped exactly once however the sequence ended, a thumbnail, and a pipeline unit
// that enters already encoded and is queued for upload at once.
//
// Threads: the workflow's task worker, which it blocks; the thumbnail's capture runs on the
// blocking pool and is awaited. No lock is held across a wait, a sleep or a camera call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_lease.h"
#include "capture_workflow/camera_reservation.h"
#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

inline constexpr std::uint64_t kRecordingStartSettleMs = 300;
inline constexpr std::uint64_t kRecordingStopDelayMs = 500;
inline constexpr std::uint8_t kVideoThumbnailQuality = 85;

// What stays the same for every projector of one camera's turn.
struct VideoRecordingPlan {
  CameraLease lease;
  std::string device_id;    // the device_id of the projector messages and the unit's deviceId
  std::string device_name;  // the unit's deviceName
  std::string batch_id;
  std::string location_id;
  double brightness = 0;
  double container_fps = 0;  // the rate the recording is told to write
  bool use_hardware_encoding = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  // Whose workspace the recordings go into: the request's user and project.
  std::string user_id;
  std::string project_id;
  // The batch advances the capture progress and words its warnings "BatchCapture:".
  bool batch = false;
};

// One projector's recording as it was stored.
struct ProjectorVideo {
  CaptureOutputFile output;  // its thumbnail paths empty when the thumbnail failed
  // The recording holds too few frames for its time; its unit is stored and uploaded all the same.
  std::optional<RecordingShortfall> shortfall;
};

// The recordings of one camera's turn judged as one: a turn with a short recording fails with
// capture.recording_short {projector_ids, frames, expected_frames}, each a list in the order the
// projectors were recorded, while its units stay stored and queued so that the camera is taken
// again with nothing lost. The batch reports it as the camera's failure, the single-device
// workflow as the run's.
class RecordingVerdict {
 public:
  void note(std::int32_t projector_id, const ProjectorVideo& video);
  // Success when every recording noted is whole; otherwise the error above, logged at warn with
  // the plan's device as the batch or the single-device workflow words it.
  Result<void> judge(const VideoRecordingPlan& plan) const;

 private:
  std::vector<std::pair<std::int32_t, RecordingShortfall>> shortfalls_;
};

// The projector's recording, or the first error: of the black frame, the recording's start, the
// pattern sequence (wait first, then the stop delay, then the stop), the pipeline session or the
// unit's registration.
Result<ProjectorVideo> record_projector_video(const CaptureWorkflowContext& context, vrex::framework::Runtime& runtime,
                                              const VideoRecordingPlan& plan, std::int32_t projector_id,
                                              const std::string& video_name, const std::string& thumb_name);

}  // namespace capture_workflow
}  // namespace zanthore
