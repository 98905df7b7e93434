/*
 * Checks that the disk has room for a new capture, and takes units out of the pipeline's manifest
 * together with their files. The check adds a reserve, the new capture and what earlier units
 * still need, then compares the sum with the free space. Clearing and cancelling follow one path:
 * units leave the manifest under the state lock, and their files are deleted after it is released.
 * Clearing passes over batches marked as running, so a capture has to hold its RunningBatch handle
 * for as long as it writes.
 */
#include "capture_pipeline/disk_and_cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

namespace {

// File-wide rather than a member, so two CapturePipeline objects in one process also take turns.
std::mutex g_write_probe_mutex;

// Stops at the maximum instead of wrapping, because a wrapped sum would be small and make a full
// disk look roomy: the maximum less 1, plus 5, stays at the maximum rather than becoming 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool raw_file_present(const PipelineUnit& unit) {
  const std::string path(trim_unicode(unit.raw_path));
  struct stat info {};
  // A path left empty by trimming counts as absent, and so does a directory. stat follows links,
  // so a link to a regular file counts as present.
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// For example, 1610612736 bytes give "1.5".
std::string gib(std::uint64_t bytes) {
  // printf's %.1f rounds the binary value to nearest, ties to even.
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1073741824.0);
}

// Removes the units of `ids` (first match each) and returns them.
std::vector<PipelineUnit> take_units(PipelineManifest& manifest, const std::vector<std::string>& ids) {
  std::vector<PipelineUnit> removed;
  for (const std::string& id : ids) {
    auto& units = manifest.units;
    // The search starts afresh for each id, since the erase below shifts the units behind it and
    // invalidates iterators. An id without a match is skipped, and the result follows the order of
    // `ids`.
    const auto found = std::find_if(units.begin(), units.end(), [&](const PipelineUnit& u) { return u.unit_id == id; });
    if (found == units.end()) continue;
    removed.push_back(std::move(*found));
    units.erase(found);
  }
  return removed;
}

}  // namespace

namespace pipeline_store {

Result<std::pair<std::uint64_t, std::uint64_t>> query_free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    // errno is saved first, before building the error can overwrite it.
    const std::error_code error(errno, std::generic_category());
    return fail(
        AppError(codes::kPipelineDiskQueryFailed).with_param("path", folder).with_param("error", error).to_envelope());
  }
  // f_bavail leaves out the blocks kept for privileged users, which f_bfree would include. Both
  // counts are in units of f_frsize, so 1000 available blocks of 4096 bytes give 4096000.
  return std::pair{std::uint64_t{info.f_bavail} * info.f_frsize, std::uint64_t{info.f_blocks} * info.f_frsize};
}

std::uint64_t frames_size(const PipelineUnit& unit) {
  std::uint64_t size = 0;
  // One byte per pixel: 1920 × 1080 with 24 frames is 49766400. The second product is tried only
  // if the first did not overflow.
  if (__builtin_mul_overflow(std::uint64_t{unit.width}, std::uint64_t{unit.height}, &size) ||
      __builtin_mul_overflow(size, std::uint64_t{unit.expected_frame_count}, &size)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return size;
}

std::string probe_file_name() { return fmt::format(".pipeline-write-probe-{}", ::getpid()); }

std::uint64_t pending_raw_bytes(const PipelineManifest& manifest) {
  std::uint64_t total = 0;
  for (const PipelineUnit& unit : manifest.units) {
    switch (unit.state) {
      case PipelineUnitState::Capturing: total = saturating_add(total, frames_size(unit)); break;
      case PipelineUnitState::FailedEncode:
        // Recovery deletes the frames of a capture that was cut off: nothing of such a unit waits
        // on the disk any more.
        if (!raw_file_present(unit)) break;
        // A failed unit whose raw file is still there occupies the disk like one waiting to be
        // encoded, so it is counted the same way.
        [[fallthrough]];
      case PipelineUnitState::PendingEncode:
      case PipelineUnitState::Encoding:
        total = saturating_add(total, unit.raw_size != 0 ? unit.raw_size : frames_size(unit));
        break;
      default: break;
    }
  }
  return total;
}

// The needed figure also holds the new capture's raw and video bytes, which have no figure of
// their own, so the reserved, raw and mp4 figures can add up to less than it.
std::string disk_low_space_error(const DiskSpaceCheck& check) {
  return AppError(codes::kPipelineDiskLowSpace)
      .with_param("needed_gib", gib(check.needed))
      .with_param("reserved_gib", gib(check.reserved))
      .with_param("raw_gib", gib(check.pending_raw))
      .with_param("mp4_gib", gib(check.pending_video))
      .with_param("available_gib", gib(check.available))
      .to_envelope();
}

}  // namespace pipeline_store

Result<DiskSpaceCheck> CapturePipeline::check_disk_space(std::uint64_t new_raw, std::uint64_t new_mp4) {
  fs::path folder = program_folder_;
  if (folder.empty()) {
    auto exe = current_executable();
    if (!exe) return fail(std::move(exe).error());
    folder = exe->parent_path();
  }
  // A capture starts only in the program that holds the store, which its units go into.
  if (auto held = store_->hold(); !held) return fail(std::move(held).error());
  // The lock lasts only for this statement. The file and volume calls below work on the copy and
  // do not hold up other users of the state.
  PipelineManifest copy = lock_state()->manifest;
  const auto query = [&](const fs::path& path) {
    return free_space_ ? free_space_(path) : pipeline_store::query_free_space(path);
  };
  auto first = query(folder);
  if (!first) return fail(std::move(first).error());
  DiskSpaceCheck check;
  // A tenth of the volume, but at least 10 GiB: a 50 GiB volume reserves 10 GiB, a 500 GiB one
  // reserves 50.
  check.reserved = std::max(first->second / 10, pipeline_store::kMinReservedBytes);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(
        AppError(codes::kPipelineDataDirCreateFailed).with_param("path", folder).with_param("error", ec).to_envelope());
  }
  const fs::path probe = folder / pipeline_store::probe_file_name();
  {
    // The probe's name is the process's own, so pre-checks of this process take turns with it.
    std::lock_guard turn(g_write_probe_mutex);
    // A new file, as the store's temporary files are: whatever stands at the name (a leftover, a
    // planted link, a FIFO) is removed, never written through nor waited on.
    const int fd = pipeline_store::create_fresh_private_file(probe);
    std::error_code error;
    if (fd < 0) {
      error = std::error_code(errno, std::generic_category());
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(pipeline_store::kProbeContent.data());
      error = store_->file_operations().write(fd, {bytes, pipeline_store::kProbeContent.size()});
      // close can report a write failure that write itself did not, so it counts too, but an
      // earlier error is kept as the cause.
      if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
    }
    // Deleted even when the write failed, so a failed check does not leave its probe behind. The
    // result is ignored because the next probe replaces a leftover.
    if (fd >= 0) (void)pipeline_store::delete_file(probe, store_->file_operations());
    if (error) {
      return fail(AppError(codes::kPipelineDataDirWriteFailed)
                      .with_param("path", probe)
                      .with_param("error", error)
                      .to_envelope());
    }
  }

  auto second = query(folder);
  if (!second) return fail(std::move(second).error());
  check.available = second->first;
  check.total = second->second;
  check.pending_raw = pipeline_store::pending_raw_bytes(copy);
  check.pending_video = pipeline_store::pending_video_bytes(copy);
  check.new_raw = new_raw;
  check.new_mp4 = new_mp4;
  // With 50 GiB reserved, 2 and 20 for the new video and raw frames, and 30 and 3 pending, 105 GiB
  // are needed. Exactly 105 available is enough.
  check.needed = saturating_add(
      saturating_add(saturating_add(saturating_add(check.reserved, new_mp4), new_raw), check.pending_raw),
      check.pending_video);
  check.enough = check.available >= check.needed;
  if (!check.enough) return fail(pipeline_store::disk_low_space_error(check));
  return check;
}

Result<PipelineStatus> CapturePipeline::clear_cache(ClearCacheMode mode, bool force) {
  auto session = require_session();
  if (!session) return fail(std::move(session).error());
  std::vector<PipelineUnit> removed;
  {
    auto state = lock_state();
    // Ids are gathered first and removed after the loop, so a refusal on the way leaves the
    // manifest untouched.
    std::vector<std::string> selected;
    std::uint64_t not_uploaded = 0;
    for (const PipelineUnit& unit : state->manifest.units) {
      if (unit.project_id != session->project_id || unit.user_id != session->user_id) continue;
      // What a running capture writes stays, whatever state it has reached: the run reports it.
      if (state->running_batches.contains(unit.batch_id)) continue;
      // The interrupted units are in no work: clearing them waits for none.
      if (mode == ClearCacheMode::Interrupted) {
        if (pipeline_store::capture_interrupted(unit)) selected.push_back(unit.unit_id);
        continue;
      }
      // One unit being encoded or uploaded refuses the whole call, even if others could have been
      // cleared.
      if (unit.state == PipelineUnitState::Encoding || unit.state == PipelineUnitState::Uploading) {
        return fail(AppError(codes::kPipelineBusyClearingCache).to_envelope());
      }
      if (unit.state == PipelineUnitState::Uploaded || mode == ClearCacheMode::All) {
        selected.push_back(unit.unit_id);
        if (unit.state != PipelineUnitState::Uploaded) ++not_uploaded;
      }
    }
    // With three uploaded and two pending units, clearing all without force fails with a count of
    // 2; with force all five go.
    if (mode == ClearCacheMode::All && !force && not_uploaded > 0) {
      return fail(AppError(codes::kPipelineClearCacheNeedsConfirm).with_param("count", not_uploaded).to_envelope());
    }
    removed = take_units(state->manifest, selected);
    if (auto persisted = persist_locked(*state); !persisted) return fail(std::move(persisted).error());
  }
  std::uint64_t files = 0;
  for (const PipelineUnit& unit : removed) {
    // A failed deletion is only logged: the unit has already left the manifest, and the remaining
    // units still get their turn.
    auto deleted = pipeline_store::delete_unit_files(*store_, unit);
    if (deleted) {
      files += *deleted;
    } else {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: failed to delete cached unit '{}': {}", unit.unit_id, deleted.error()));
    }
  }
  log_line(LogLevel::Info, fmt::format("CapturePipeline: cleared {} cached files.", files));
  // A location whose units are all settled once these are gone (an interrupted capture discarded
  // beside uploaded units) has its registration sent if it is still due.
  std::set<CaptureLocation> locations;
  // The set folds units of one location together, so each location is queued once.
  for (const PipelineUnit& unit : removed) locations.insert({unit.batch_id, unit.device_id, unit.location_id});
  for (const CaptureLocation& location : locations) queue_due_registration(location);
  return status();
}

RunningBatch CapturePipeline::mark_batch_running(std::string batch_id) {
  // The id is copied into the set before it is moved into the handle. The handle shares ownership
  // of the pipeline, which must therefore itself be owned by a shared_ptr.
  lock_state()->running_batches.insert(batch_id);
  return RunningBatch(shared_from_this(), std::move(batch_id));
}

RunningBatch::RunningBatch(std::shared_ptr<CapturePipeline> pipeline, std::string batch_id)
    : pipeline_(std::move(pipeline)), batch_id_(std::move(batch_id)) {}

// The source is left with a null pipeline, so its destructor does nothing and the mark is ended
// once, by the new owner.
RunningBatch::RunningBatch(RunningBatch&& other) noexcept
    : pipeline_(std::move(other.pipeline_)), batch_id_(std::move(other.batch_id_)) {}

RunningBatch& RunningBatch::operator=(RunningBatch&& other) noexcept {
  if (this != &other) {
    // The mark held so far ends before the other is taken over, or it would stay set with no
    // handle to end it.
    end();
    pipeline_ = std::move(other.pipeline_);
    batch_id_ = std::move(other.batch_id_);
  }
  return *this;
}

RunningBatch::~RunningBatch() { end(); }

void RunningBatch::end() {
  // A null pipeline means no mark is held. The reset below brings this about, so the destructor
  // may follow an explicit end.
  if (!pipeline_) return;
  pipeline_->end_running_batch(batch_id_);
  pipeline_.reset();
}

Result<PipelineStatus> CapturePipeline::cancel_batch(const std::string& batch_id) {
  std::vector<PipelineUnit> removed;
  {
    auto state = lock_state();
    // Set under the same lock as the removal, so an encode job that has just begun finds the batch
    // cancelled and returns before touching files.
    state->cancelled_batches.insert(batch_id);
    std::vector<std::string> ids;
    for (const PipelineUnit& unit : state->manifest.units) {
      // Units are taken in any state, even while encoding. A job already making the package then
      // finds its unit gone and deletes its own outputs.
      if (unit.batch_id == batch_id) ids.push_back(unit.unit_id);
    }
    removed = take_units(state->manifest, ids);
    // Before any session the store holds nothing of this process: the mark is all there is to keep.
    if (!nothing_to_write(state->manifest)) {
      if (auto persisted = persist_locked(*state); !persisted) return fail(std::move(persisted).error());
    }
  }
  for (const PipelineUnit& unit : removed) {
    if (auto deleted = pipeline_store::delete_unit_files(*store_, unit); !deleted) {
      log_line(LogLevel::Warn,
               fmt::format("CapturePipeline: failed to delete cancelled unit '{}': {}", unit.unit_id, deleted.error()));
    }
  }
  return status();
}

}  // namespace zanthore
