#pragma once
// The identifiers every capture run shares with the cloud service, the rendering application and
// the pipeline: batch ids and location ids (one process-wide counter behind both), the device
// segment of object names, and the object names of a unit's video and thumbnail. The same relative
// name is a unit's remote name and its local path below the program's folder. Pure computation;
// the counter is the only shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/workflow_records.h"

namespace zanthore::capture_workflow {

// "batch_{unix ms}_{pid}_{sequence}" and "loc_{unix ms}_{pid}_{sequence}"; the sequence starts at
// 1 and is shared by both kinds.
std::string new_batch_id();
std::string new_location_id();

// A new location id for every device, in list order; an existing entry is replaced.
void location_ids_for_devices(std::unordered_map<std::string, std::string>& location_ids,
                              const std::vector<std::string>& device_ids);

// Letters, digits and "-" kept, every other code point one "_"; "unknown" for an empty text.
std::string sanitize_path_segment(std::string_view text);

// "vrex/3dmapping/{user}/{project}/capture/{device segment}/{projector}/{location}/video.mp4" and
// ".../thumb.jpg". User and project ids go in unchanged.
std::string batch_remote_video_name(std::string_view user_id, std::string_view project_id, std::string_view device_id,
                                    std::string_view location_id, std::int32_t projector_id);
std::string batch_remote_thumb_name(std::string_view user_id, std::string_view project_id, std::string_view device_id,
                                    std::string_view location_id, std::int32_t projector_id);
// The single-device forms: user, project and device from the request.
std::string remote_video_name(const CaptureWorkflowRequest& request, std::int32_t projector_id,
                              std::string_view location_id);
std::string remote_thumb_name(const CaptureWorkflowRequest& request, std::int32_t projector_id,
                              std::string_view location_id);

// One device's video name for every projector, in request order (for a failure's log line).
std::vector<std::string> candidate_video_names(const std::vector<std::int32_t>& projector_ids, std::string_view user_id,
                                               std::string_view project_id, std::string_view device_id,
                                               std::string_view location_id);

}  // namespace zanthore::capture_workflow
