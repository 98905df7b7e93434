#pragma once
// Recovery of the pipeline when the page sets the session: the data root's leftover temporary
// files go, the project's units are brought in line with the files really on disk after whatever
// ended the last run, raw frame files that no unit names are reclaimed, old uploaded records are
// dropped, and the units ready to encode are queued. CapturePipeline::set_session runs these steps
// on the calling thread (the UI thread); the state lock is never held while files are examined.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "capture_pipeline/pipeline_store.h"
#include "common/result.h"

namespace zanthore::pipeline_store {

inline constexpr int kOrphanScanMaxDepth = 12;
inline constexpr std::uint64_t kDayMs = 86'400'000;

struct ReconcileCounters {
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  std::uint64_t deleted_raw = 0;
  std::uint64_t deleted_part = 0;
};

// Removes the data root's "*.json.tmp" files; their count.
Result<std::uint64_t> cleanup_temp_files(PipelineStore& store);

// Moves every unit to the state its raw, part and video files allow (the units named in
// `leave_alone`, which a worker or an open spill writer of this process holds, are not looked at).
// A file outside the store's capture cache, or reached through a link, is looked at but never
// renamed or deleted. A failed rename or deletion ends it with that error and the caller drops the
// manifest.
Result<ReconcileCounters> reconcile_unit(PipelineManifest& manifest, const PipelineStore& store,
                                         const std::set<std::string>& leave_alone = {});

// Deletes "frames.raw" and "frames.raw.part" files below `capture_root` (at most 12 folder levels
// down, links to folders not followed) that are not in `referenced`; their count.
Result<std::uint64_t> reclaim_orphan_raw_files(const std::filesystem::path& capture_root,
                                               const std::set<std::filesystem::path>& referenced,
                                               const FileOperations& ops = system_file_operations());

// Drops uploaded units stamped more than `days` days ago (a stamp of 0 stays); their files stay.
std::uint64_t apply_retention(PipelineManifest& manifest, std::uint64_t days);

}  // namespace zanthore::pipeline_store
