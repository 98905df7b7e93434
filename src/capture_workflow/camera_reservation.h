#pragma once
// The camera-side steps every capture workflow shares: display names of the requested devices,
// a registered camera reserved for a manual capture, the frames discarded before an image
// capture, and the 16 fps gate and preparation of a video recording with the guard that puts
// the camera's frame rate back.
//
// Threads: the workflows' task workers. Camera calls run directly on the caller's thread, except
// the warm-up captures, which go to the blocking pool and are awaited. The registry lock is held
// only to copy a record, never across a camera call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camera/camera_lease.h"
#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

inline constexpr double kPatternFps = 16.0;
inline constexpr double kMaxPatternExposureMs = 1000.0 / kPatternFps;
inline constexpr double kFpsRestoreTolerance = 0.2;
inline constexpr std::uint32_t kWarmUpFrames = 3;

// Three decimals; "NaN", "inf" and "-inf" for the values without digits.
std::string float_text_fixed3(double value);
// A read-back as the log lines write it: "Some(16.0)", "Some(25.5)" or "None".
std::string optional_fps_text(std::optional<double> value);

// Device id to the registered name, or the id itself when it has none (or only white space).
Result<std::unordered_map<std::string, std::string>> device_names_for_ids(const CaptureWorkflowContext& context,
                                                                          const std::vector<std::string>& device_ids);

struct BatchCameraReservation {
  std::string device_id;
  std::string device_name;
  CameraLease lease;
};

// The registered camera leased for manual_capture, connected, with its registered exposure
// applied when there is one. Errors: capture.unknown_device, camera.reserve_failed,
// camera.connect_failed (the lease released again).
Result<BatchCameraReservation> reserve_batch_camera(const CaptureWorkflowContext& context, std::string_view device_id);

// Discards `count` frames; the size of the last one whose sides are both positive.
Result<std::optional<std::pair<std::int32_t, std::int32_t>>> warm_up_camera(vrex::framework::Runtime& runtime,
                                                                             const CameraLease& lease,
                                                                             std::uint32_t count);

// Holds a second copy of the lease and, when it goes, sets the frame rate read before the
// recording back unless it was unreadable or within 0.2 of 16. Move-only.
class FpsRestoreGuard {
 public:
  FpsRestoreGuard(std::optional<double> saved_fps, CameraLease lease) : saved_fps_(saved_fps), lease_(std::move(lease)) {}
  FpsRestoreGuard(FpsRestoreGuard&& other) noexcept : saved_fps_(other.saved_fps_), lease_(std::move(other.lease_)) {
    other.lease_.reset();
  }
  FpsRestoreGuard& operator=(FpsRestoreGuard&&) = delete;
  FpsRestoreGuard(const FpsRestoreGuard&) = delete;
  FpsRestoreGuard& operator=(const FpsRestoreGuard&) = delete;
  ~FpsRestoreGuard();

  std::optional<double> saved_fps() const { return saved_fps_; }

 private:
  std::optional<double> saved_fps_;
  std::optional<CameraLease> lease_;
};

struct VideoPreparation {
  FpsRestoreGuard guard;
  double container_fps;
};

// The 16 fps gate (capture.exposure_read_failed, capture.exposure_invalid,
// capture.exposure_too_high, nothing changed on the camera), then the frame rate set to 16; a
// camera that refuses records the container at its read-back rate.
Result<VideoPreparation> prepare_video_capture(const CameraLease& lease);

// The settings line logged before every recording.
void log_camera_settings_before_recording(const CameraLease& lease, double configured_fps);

// A recording that holds too few frames for its wall-clock time at the container rate: the camera
// stopped delivering for part of it (stalled, starved of bandwidth, unplugged).
struct RecordingShortfall {
  std::uint64_t frames = 0;
  std::uint64_t expected_frames = 0;  // wall-clock time × container rate, rounded
};

// The statistics line logged after every recording, and a warning when the frames recorded lie
// more than 10 % away from the wall-clock time at the container rate. `context` names the device
// and projector. Never fails: a statistics read that fails is logged instead. The shortfall when
// the warning found too few frames; nothing when the statistics could not be read.
std::optional<RecordingShortfall> log_recording_diagnostics(const CameraLease& lease, double container_fps,
                                                            std::chrono::nanoseconds wall_clock,
                                                            std::string_view context);

// A camera's failure in a batch as the run reports it. When the bridge no longer lists the camera,
// it was unplugged or dropped off its network during the run: the failure becomes
// camera.disconnected {device_id, error: the failure}, the runtime record names the camera lost at
// once (the page marks it while the run goes on), and the slots of vanished cameras that nobody
// leases are closed as after any listing. Otherwise, or when the listing fails, the failure as it
// was.
std::string name_lost_camera(const CaptureWorkflowContext& context, const std::string& device_id, std::string error);

}  // namespace capture_workflow
}  // namespace zanthore
