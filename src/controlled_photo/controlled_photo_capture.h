#pragma once
// take_photo and stop_photo_capture of a remote photo session, on the MQTT worker thread. Each
// takes the session out of its slot for the whole handling and puts it back or ends it; the
// cameras capture on the run time's blocking pool while the worker waits, and the local cancel
// reaches a handling only through the capture session's cancel flag.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controlled_photo/controlled_photo_session.h"

namespace zanthore::controlled_photo_capture {

// Object names of a controlled unit: "vrex/3dmapping/controlled/{device segment}/capture/" and
// "{projector}/{location}/video.mp4" or ".../thumb.jpg".
std::string controlled_capture_prefix(std::string_view device_id);
std::string controlled_video_name(std::string_view device_id, std::int32_t projector_id, std::string_view location_id);
std::string controlled_thumb_name(std::string_view device_id, std::int32_t projector_id, std::string_view location_id);

// Waits `ms` in slices of at most 50 ms, looking at the stop flags before each: fails as
// capture_workflow::check_cancelled does once one is set.
Result<void> wait_pattern_settle(CaptureSession& capture_session, std::uint64_t ms);

// The pipeline session that units of `workspace` are filed under now: pipeline.session_not_ready
// without one, capture.workspace_mismatch {project_id: the session's} when it is another user's or
// project's (another page has entered another project since).
Result<PipelineSession> filing_session(CapturePipeline& pipeline, const EnteredWorkspace& workspace);

// The unit of one device and projector, stored in the pipeline with its part file open; only under
// the pipeline session of the session's workspace.
Result<SpillWriter> open_device_unit(const std::shared_ptr<CapturePipeline>& pipeline,
                                     NamedMutex<SamplingDeviceMap>& registry, const ControlledPhotoSession& session,
                                     const std::string& device_id, std::int32_t projector_id, std::uint32_t width,
                                     std::uint32_t height);
// Hands a full unit to the encoder and describes its package; a unit whose pipeline session is no
// longer the session's workspace's is dropped instead.
Result<CaptureOutputFile> finish_device_unit(CapturePipeline& pipeline, const ControlledPhotoSession& session,
                                             SpillWriter writer);

// The two handlings, after the envelope checks.
Result<void> handle_take_photo(const ControlledPhotoContext& context, const std::string& msg_id,
                               const nlohmann::json& data);
Result<void> handle_stop_photo_capture(const ControlledPhotoContext& context, const std::string& msg_id,
                                       const nlohmann::json& data);

}  // namespace zanthore::controlled_photo_capture
