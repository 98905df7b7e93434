#pragma once
// Captures through a camera lease, run on the run time's blocking pool so that no task worker and
// no MQTT worker ever makes the camera call itself: a luma frame for the image workflows (awaited
// by a task, or waited for by a plain thread such as the MQTT worker), a full-size JPEG thumbnail
// for the video workflows, a raw frame for warm-ups and channel probes, and the preview's lease.
//
// Each operation owns a copy of the lease for as long as its blocking task runs: a task that has
// started runs to its end even when nobody waits for it any more, and only then can the lease be
// released. Nothing here keeps state or takes a lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "camera/camera_lease.h"
#include "camera/camera_manager.h"
#include "camera/frame_images.h"
#include "common/result.h"
#include "vrex_framework/Runtime.h"

namespace zanthore::camera_commands {

// The blocking body: one frame through the lease, checked and turned to luma, with one timing log
// line of the captured frame's figures.
Result<LumaFrame> capture_luma_frame_timed(const CameraLease& lease);

// Starts capture_luma_frame_timed on the blocking pool with its own copy of the lease. Dropping the
// handle does not stop the capture; the lease lives until it has finished.
vrex::framework::JoinHandle<Result<LumaFrame>> start_capture_luma_frame(vrex::framework::Runtime& runtime,
                                                                        CameraLease lease);
// Starts it and waits; a task that failed gives the run time's text.
Result<LumaFrame> capture_luma_frame_leased(vrex::framework::Runtime& runtime, CameraLease lease);
// The same for a plain thread (the MQTT worker), which is parked until the capture has finished.
Result<LumaFrame> wait_capture_luma_frame(vrex::framework::Runtime& runtime, CameraLease lease);

// Resolves the path (its failure is returned before any capture), then on the blocking pool
// captures one frame through the lease and writes it as a JPEG of its full size, the quality
// clamped to 1 to 100. The result is the written path's text.
Result<std::string> save_thumbnail_leased(vrex::framework::Runtime& runtime, CameraLease lease,
                                          const std::string& path_text, std::uint8_t quality);

// Blocking body: one raw frame through the lease. The workflows start it on the blocking pool.
Result<CapturedFrame> capture_frame_leased_task(CameraLease lease);

// Blocking body of the preview's start: the camera's "preview" lease, with the camera opened. A
// camera that does not open gives its open error and the lease is released again.
Result<CameraLease> prepare_preview_camera(const std::shared_ptr<CameraManager>& manager, std::string_view device_id);

}  // namespace zanthore::camera_commands
