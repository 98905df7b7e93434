/*
 * Streams one capture unit's frames into a part file and gives it its final name only once it is
 * synced and has exactly the expected size. open checks the path, records the unit, creates the
 * file and clears finished_ last; append_frame fills the buffer; finish flushes, syncs, measures,
 * renames and hands the unit on. finished_ tells the destructor whether a clean-up is still due,
 * stored_ whether a pipeline record must be taken back, and write_failure_ whether that record is
 * failed instead of removed. Moves pass all three on, so a single writer answers for the part
 * file.
 */
#include "capture_pipeline/spill_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideCaptureFolder = "outside the capture folder";
// Captured frames belong to the user that runs the program.
constexpr mode_t kPartFileMode = 0600;

// Has to be called straight after the call that failed, as the next system call may overwrite
// errno; open reads it before closing the descriptor for that reason.
std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string file_error(std::string_view code, const fs::path& path, const std::error_code& error) {
  return AppError(std::string(code)).with_param("path", path).with_param("error", error).to_envelope();
}

}  // namespace

// The source is left with -1, so its destructor cannot close the descriptor that now belongs to
// this object.
SpillWriter::BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ops_(other.ops_), buffer_(std::move(other.buffer_)) {}

SpillWriter::BufferedFile& SpillWriter::BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    ops_ = other.ops_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SpillWriter::BufferedFile::~BufferedFile() { (void)close(); }

// With frames of 8 bytes, 1024 of them fill the 8192 bytes exactly and the 1025th flushes before
// it is stored. A frame of 8192 bytes or more finds the buffer already flushed, so the direct
// write keeps the frames in order.
std::error_code SpillWriter::BufferedFile::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kSpillBufferBytes) {
    if (auto error = flush()) return error;
  }
  // A frame at least as large as the buffer goes straight to the file.
  if (bytes.size() >= kSpillBufferBytes) return ops_->write(fd_, bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::error_code SpillWriter::BufferedFile::flush() {
  if (buffer_.empty()) return {};
  const auto error = ops_->write(fd_, buffer_);
  // What did not reach the file is dropped, as a failed frame is not counted anyway.
  buffer_.clear();
  return error;
}

std::error_code SpillWriter::BufferedFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the result is known, so a second close does nothing even
  // after an error and cannot hit a number the system has since reused.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? std::error_code() : last_os_error();
}

Result<SpillWriter> SpillWriter::open(std::shared_ptr<CapturePipeline> pipeline, PipelineUnit unit, Entry entry) {
  const std::string_view trimmed = trim_unicode(unit.raw_path);
  if (trimmed.empty()) return fail(AppError(codes::kPipelineUnitMissingRawPath).to_envelope());
  SpillWriter writer;
  // Copied, because trimmed only views unit.raw_path and the unit is moved away further down. A
  // raw path ending in "frames.raw" gives a part path ending in "frames.raw.part".
  writer.raw_path_ = fs::path(std::string(trimmed));
  writer.part_path_ = writer.raw_path_;
  writer.part_path_.replace_extension("raw.part");

  // The ids from the service are path parts of the unit: never write outside the capture cache.
  const fs::path folder = writer.part_path_.parent_path();
  if (!pipeline_store::unit_path_inside(writer.raw_path_, pipeline->store().capture_cache())) {
    return fail(AppError(codes::kPipelineCaptureDirCreateFailed)
                    .with_param("path", folder)
                    .with_param("error", kOutsideCaptureFolder)
                    .to_envelope());
  }
  if (const auto ec = create_private_folders(folder)) {
    return fail(file_error(codes::kPipelineCaptureDirCreateFailed, folder, ec));
  }

  // Widened before the multiplication so that large dimensions do not wrap at 32 bits; 4 × 2 gives
  // 8 bytes a frame.
  writer.frame_len_ = std::uint64_t{unit.width} * unit.height;
  writer.expected_frames_ = unit.expected_frame_count;
  writer.unit_id_ = unit.unit_id;
  writer.project_id_ = unit.project_id;
  // The record goes in before the part file is created, so a failing add_unit leaves no new file
  // to remove. A WhenWhole unit waits inside the writer, and the record it will replace is not
  // touched.
  if (entry == Entry::WhenWhole) {
    writer.unstored_ = std::move(unit);
  } else if (auto added = pipeline->add_unit(std::move(unit)); !added) {
    return fail(std::move(added).error());
  } else {
    writer.stored_ = true;
  }

  // A link there is refused, a FIFO does not hold the capture up, and a part file left behind by
  // an earlier version becomes this user's alone.
  const int fd = ::open(writer.part_path_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPartFileMode);
  // The mode given to open counts only for a file it creates; fchmod sets it on one that was
  // already there.
  if (fd < 0 || ::fchmod(fd, kPartFileMode) != 0) {
    const std::error_code error = last_os_error();
    if (fd >= 0) ::close(fd);
    // finished_ is still true at this point, so the writer's destructor would do nothing and the
    // record is taken back by hand.
    if (writer.stored_) (void)pipeline->remove_unit(writer.unit_id_, writer.project_id_);
    return fail(file_error(codes::kPipelineSpillCreateFailed, writer.part_path_, error));
  }
  writer.writer_.emplace(fd, pipeline->store().file_operations());
  // Moved only after store() was used above, since the move empties the pointer. Once finished_ is
  // cleared, dropping the writer cleans up.
  writer.pipeline_ = std::move(pipeline);
  writer.finished_ = false;
  return writer;
}

Result<void> SpillWriter::append_frame(std::span<const std::uint8_t> frame) {
  if (frames_written_ >= expected_frames_) {
    return fail(AppError(codes::kPipelineUnitFramesComplete)
                    .with_param("unit_id", unit_id_)
                    .with_param("count", expected_frames_)
                    .to_envelope());
  }
  if (frame.size() != frame_len_) {
    return fail(AppError(codes::kPipelineFrameLengthMismatch)
                    .with_param("unit_id", unit_id_)
                    .with_param("expected", frame_len_)
                    .with_param("actual", std::uint64_t{frame.size()})
                    .to_envelope());
  }
  if (!writer_) return fail(AppError(codes::kPipelineSpillWriterClosed).to_envelope());
  if (auto error = writer_->write(frame)) {
    // Kept even if a later frame succeeds, so that clean_up fails the unit with this reason and
    // does not remove it.
    write_failure_ = file_error(codes::kPipelineSpillAppendFailed, part_path_, error);
    return fail(write_failure_);
  }
  ++frames_written_;
  return {};
}

Result<void> SpillWriter::finish(SpillWriter writer) {
  if (!writer.writer_) return fail(AppError(codes::kPipelineSpillWriterClosed).to_envelope());
  // Taken out of the writer so that the descriptor is closed before the writer's own clean-up
  // deletes the part file.
  BufferedFile file = std::move(*writer.writer_);
  writer.writer_.reset();
  // A write that fails leaves the unit failed with its reason when the writer is dropped below.
  const auto write_failed = [&](std::string_view code, const std::error_code& error) {
    writer.write_failure_ = file_error(code, writer.part_path_, error);
    return fail(writer.write_failure_);
  };
  if (auto error = file.flush()) return write_failed(codes::kPipelineSpillFlushFailed, error);
  // Taking the file out of its buffer flushes once more.
  if (auto error = file.flush()) return write_failed(codes::kPipelineSpillCloseFailed, error);
  // Synced before the rename, so that the final name is not given to frames still waiting to reach
  // the disk.
  if (auto error = file.sync()) return write_failed(codes::kPipelineSpillSyncFailed, error);
  (void)file.close();

  std::uint64_t expected = 0;
  // 24 frames of 8 bytes make 192. A product too large for 64 bits becomes the maximum, so it is
  // refused as a mismatch where a wrapped, smaller number might have matched.
  if (__builtin_mul_overflow(std::uint64_t{writer.expected_frames_}, writer.frame_len_, &expected)) {
    expected = std::numeric_limits<std::uint64_t>::max();
  }
  const auto& ops = writer.pipeline_->store().file_operations();
  std::uint64_t size = 0;
  if (auto error = ops.file_size(writer.part_path_, size)) {
    return fail(file_error(codes::kPipelineSpillStatFailed, writer.part_path_, error));
  }
  if (size != expected) {
    writer.clean_up();
    return fail(AppError(codes::kPipelineSpillSizeMismatch)
                    .with_param("path", writer.part_path_)
                    .with_param("expected", expected)
                    .with_param("actual", size)
                    .to_envelope());
  }
  if (writer.unstored_) {
    // Whole now: the unit takes the place of the one it replaces, before its frames do.
    if (auto added = writer.pipeline_->add_unit(*std::exchange(writer.unstored_, std::nullopt)); !added) {
      // stored_ is still false, so this deletes the part file alone and the replaced unit keeps
      // its record.
      writer.clean_up();
      return added;
    }
    writer.stored_ = true;
  }
  if (auto renamed = pipeline_store::rename_file(writer.part_path_, writer.raw_path_, ops); !renamed) return renamed;
  // Set before the last call: from here the frames are under their final name, and an error from
  // mark_capture_complete must not make the destructor remove the unit.
  writer.finished_ = true;
  return writer.pipeline_->mark_capture_complete(writer.unit_id_, size, writer.frames_written_);
}

void SpillWriter::abort(SpillWriter writer) { writer.clean_up(); }

void SpillWriter::clean_up() {
  if (writer_) {
    (void)writer_->flush();
    (void)writer_->close();
    writer_.reset();
  }
  // Set before the pipeline is called, so that the destructor does not repeat the clean-up after
  // finish or abort has run it.
  finished_ = true;
  if (!pipeline_) return;
  (void)pipeline_store::delete_file(part_path_, pipeline_->store().file_operations());
  if (!stored_) return;
  // Frames that could not be written (a full disk) leave their unit failed with the reason, for the
  // operator to see and discard; any other end takes the unit with it.
  if (!write_failure_.empty()) {
    pipeline_->fail_capture(unit_id_, write_failure_, project_id_);
  } else {
    (void)pipeline_->remove_unit(unit_id_, project_id_);
  }
}

SpillWriter::SpillWriter(SpillWriter&& other) noexcept
    : unit_id_(std::move(other.unit_id_)),
      project_id_(std::move(other.project_id_)),
      part_path_(std::move(other.part_path_)),
      raw_path_(std::move(other.raw_path_)),
      writer_(std::move(other.writer_)),
      pipeline_(std::move(other.pipeline_)),
      unstored_(std::move(other.unstored_)),
      stored_(other.stored_),
      write_failure_(std::move(other.write_failure_)),
      frame_len_(other.frame_len_),
      frames_written_(other.frames_written_),
      expected_frames_(other.expected_frames_),
      finished_(std::exchange(other.finished_, true)) {
  // Moving an optional leaves it holding an emptied value; the reset makes the source count as
  // closed.
  other.writer_.reset();
}

SpillWriter& SpillWriter::operator=(SpillWriter&& other) noexcept {
  if (this == &other) return *this;
  // The capture this writer still holds is cleaned up first, while its own paths, ids and flags
  // are in place.
  if (!finished_) clean_up();
  unit_id_ = std::move(other.unit_id_);
  project_id_ = std::move(other.project_id_);
  part_path_ = std::move(other.part_path_);
  raw_path_ = std::move(other.raw_path_);
  writer_ = std::move(other.writer_);
  other.writer_.reset();
  pipeline_ = std::move(other.pipeline_);
  unstored_ = std::move(other.unstored_);
  stored_ = other.stored_;
  write_failure_ = std::move(other.write_failure_);
  frame_len_ = other.frame_len_;
  frames_written_ = other.frames_written_;
  expected_frames_ = other.expected_frames_;
  finished_ = std::exchange(other.finished_, true);
  return *this;
}

SpillWriter::~SpillWriter() {
  if (finished_) return;
  try {
    clean_up();
  } catch (...) {
    // A destructor reports nothing; the clean-up is best effort anyway.
  }
}

}  // namespace zanthore
