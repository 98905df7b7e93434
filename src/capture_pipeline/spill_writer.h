#pragma once
// SpillWriter: streams the raw 8-bit luma frames of one capture unit to disk while the capture
// runs, and hands the unit to the pipeline once the last frame is there. The frames go to
// "frames.raw.part" through an 8192-byte buffer, with one flush to the disk in finish; only a
// complete, synced file of expectedFrameCount × width × height bytes is renamed to "frames.raw".
// A writer that is aborted, dropped unfinished or fails to finish takes its part file with it, so
// no half-written frames stay behind, and its unit too; but a unit whose frames could not be
// written (a write, flush or sync of the part file failed: a full disk, say) stays, failed
// (failed_encode) with that reason, until the operator discards it.
//
// One owner (a capture task or the controlled-photo session), used by one thread at a time; moved,
// never copied. No pipeline lock is held while frames are written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/pipeline_unit.h"
#include "common/result.h"

namespace zanthore {

inline constexpr std::size_t kSpillBufferBytes = 8192;

class SpillWriter {
 public:
  // When the unit enters the pipeline: at once, in `capturing`, so that a restart finds what was
  // captured; or only once its frames are whole, for a unit that takes the place of a finished one
  // of the same id (a second round of a projector's photos), whose record and frames stay until
  // then and stay for good when the new one is never whole.
  enum class Entry { AtOnce, WhenWhole };

  // Stores the new unit (state `capturing`; with WhenWhole, nothing yet) and creates its part
  // file, readable by this user alone. A blank rawPath, a rawPath outside the pipeline's capture
  // cache folder or reached through a link, a folder that cannot be made, or a store that cannot
  // save the unit (a full disk) stores nothing; a link where the part file goes is refused, never
  // followed.
  static Result<SpillWriter> open(std::shared_ptr<CapturePipeline> pipeline, PipelineUnit unit,
                                  Entry entry = Entry::AtOnce);

  // One frame of exactly width × height bytes; nothing is written when a check refuses it, and no
  // error closes the writer.
  Result<void> append_frame(std::span<const std::uint8_t> frame);

  // Consumes the writer: flush, sync, size check, (with WhenWhole, the unit stored, which fails
  // while a worker runs a job for the unit it replaces or the store cannot save it, and leaves that
  // unit as it was), rename to rawPath, then the unit moves to `pending_encode` and is queued for
  // encoding. A failure before the rename removes the unit.
  static Result<void> finish(SpillWriter writer);

  // Consumes the writer and removes every trace of the unit (but the failed record of one whose
  // frames could not be written).
  static void abort(SpillWriter writer);

  SpillWriter(SpillWriter&& other) noexcept;
  SpillWriter& operator=(SpillWriter&& other) noexcept;
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  // An unfinished writer aborts.
  ~SpillWriter();

  const std::string& unit_id() const { return unit_id_; }
  const std::filesystem::path& part_path() const { return part_path_; }
  const std::filesystem::path& raw_path() const { return raw_path_; }
  std::uint32_t frames_written() const { return frames_written_; }
  // Every frame the unit expects is written (to the part file or its buffer).
  bool whole() const { return frames_written_ == expected_frames_; }

 private:
  // The open part file behind its write buffer.
  class BufferedFile {
   public:
    BufferedFile(int fd, const pipeline_store::FileOperations& ops) : fd_(fd), ops_(&ops) {
      buffer_.reserve(kSpillBufferBytes);
    }
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    ~BufferedFile();

    std::error_code write(std::span<const std::uint8_t> bytes);
    std::error_code flush();
    std::error_code sync() const { return ops_->sync(fd_); }
    // Closes the descriptor; the buffer is not written.
    std::error_code close();

   private:
    int fd_ = -1;
    const pipeline_store::FileOperations* ops_;
    std::vector<std::uint8_t> buffer_;
  };

  SpillWriter() = default;
  // Flushes and closes the file if it is still open (errors ignored), deletes the part file and
  // removes the unit if it was stored (fails it, when its frames could not be written).
  void clean_up();

  std::string unit_id_;
  std::string project_id_;
  std::filesystem::path part_path_;
  std::filesystem::path raw_path_;
  std::optional<BufferedFile> writer_;
  std::shared_ptr<CapturePipeline> pipeline_;
  // The unit of a WhenWhole writer until it is stored; whether the unit is in the pipeline.
  std::optional<PipelineUnit> unstored_;
  bool stored_ = false;
  // The error of a write of the frames that failed; empty while none did.
  std::string write_failure_;
  std::uint64_t frame_len_ = 0;
  std::uint32_t frames_written_ = 0;
  std::uint32_t expected_frames_ = 0;
  bool finished_ = true;
};

}  // namespace zanthore
