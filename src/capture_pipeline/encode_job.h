#pragma once
// The encode job: turns one captured unit's "frames.raw" into its video package beside it, the
// H.264 MP4 made by the camera layer's luma-video export, a JPEG thumbnail of the first frame and
// "manifest.json", which tells the service how the video's frames map to the projected patterns.
// The unit goes from pending_encode through encoding to encoded (raw file deleted, queued for
// upload) or to failed_encode with the reason, which also becomes the pipeline's last error.
//
// Runs on the pipeline's one encode thread, a plain thread that waits for the export on the
// async runtime handed to the pipeline. The state lock is held only to check, record and persist;
// the encode, the thumbnail, the manifest and the deletions run without it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/pipeline_unit.h"
#include "common/json_values.h"
#include "common/result.h"

namespace zanthore::capture_pipeline {

inline constexpr std::uint8_t kThumbnailQuality = 85;
inline constexpr std::string_view kPackageManifestName = "manifest.json";

// The package manifest of the unit, every object's keys in ascending byte order.
Json build_package_manifest(const PipelineUnit& unit);
// The pattern objects of frames 0 to count − 1: twelve horizontal, then vertical ones.
Json pattern_entries(std::uint32_t count);
// Writes the manifest, two-space pretty without a final line break, as "manifest.json" beside
// the video (folders created, an existing file replaced, readable by this user alone, a link
// there refused); its path, or the system's or the JSON writer's message.
Result<std::filesystem::path> write_package_manifest(const std::filesystem::path& video_path, const Json& manifest);

namespace encode {

// Encodes the unit if it waits in pending_encode and its batch is not cancelled; otherwise
// leaves it alone. A failure is recorded on the unit and as the last error before it is returned.
Result<void> run_encode_job(CapturePipeline& pipeline, const std::string& unit_id);

// The encode worker's job: run_encode_job with its result discarded.
void worker_job(CapturePipeline& pipeline, const std::string& unit_id);

}  // namespace encode
}  // namespace zanthore::capture_pipeline
