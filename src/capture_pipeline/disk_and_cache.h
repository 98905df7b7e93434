#pragma once
// The disk pre-check before a capture, clearing the capture cache and cancelling a batch; the
// operations themselves are CapturePipeline's (check_disk_space, clear_cache, cancel_batch).
// These are their helpers over files and the volume.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "capture_pipeline/capture_pipeline.h"
#include "common/result.h"

namespace zanthore::pipeline_store {

inline constexpr std::uint64_t kMinReservedBytes = 10737418240;  // 10 GiB
inline constexpr std::string_view kProbeContent = "probe";

// statvfs: (available to this process, total) bytes of the folder's volume, or
// pipeline.disk_query_failed {path, error}.
Result<std::pair<std::uint64_t, std::uint64_t>> query_free_space(const std::filesystem::path& folder);

// ".pipeline-write-probe-{pid}".
std::string probe_file_name();

// width × height × expectedFrameCount, saturating.
std::uint64_t frames_size(const PipelineUnit& unit);

// The raw frame bytes of the units not encoded yet (capturing by their size, the others by
// rawSize or their size when it is 0; a failed one only while its raw file is there), saturating.
// The disk pre-check and the status count them.
std::uint64_t pending_raw_bytes(const PipelineManifest& manifest);

// pipeline.disk_low_space with the five figures in GiB, one decimal, ties to even.
std::string disk_low_space_error(const DiskSpaceCheck& check);

}  // namespace zanthore::pipeline_store
