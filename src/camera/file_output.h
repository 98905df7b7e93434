#pragma once
// File plumbing shared by the camera area's image, archive and video writers: the operating
// system's error text, parent-folder creation and a buffered output file that reports every
// failure with that text. Stateless helpers; any thread.

#include "common/result.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zanthore::camera_files {

// The operating system's text for an errno value, as every I/O failure of the camera files reads.
std::string os_error_text(int error_number);

// Creates the path's parent folder and every missing ancestor, new ones for this user alone;
// nothing when it has no parent.
Result<void> create_parent_folders(const std::filesystem::path& path);

// Whether an open follows a symbolic link at the path's last component or refuses it.
enum class Links { Follow, Refuse };

// A file open for reading that is known to be a regular file: the open does not wait for a FIFO's
// writer, and anything but a regular file is refused ("not a regular file: {name}", a folder with
// the system's text), so no read stalls or runs without end. With Links::Refuse a link at the
// path counts as no regular file either. Owns the descriptor.
class InputFile {
 public:
  static Result<InputFile> open(const std::filesystem::path& path, const std::string& name,
                                Links links = Links::Follow);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }
  const struct stat& info() const { return info_; }
  // A stdio stream that takes the descriptor over; the failure is the system's text.
  Result<std::FILE*> into_stream();

 private:
  InputFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  int fd_ = -1;
  struct stat info_ {};
};

// Refuses an output path that names something other than a regular file (a FIFO, a folder, a
// device, a socket): writing there would block, fail or land nowhere. A path that does not exist
// yet, or a link to a regular file, passes. The refusal is "not a regular file: {name}", a folder
// the system's text.
Result<void> check_output_target(const std::filesystem::path& path, const std::string& name);

// A file created (or emptied) for writing through a stdio buffer, readable and writable by this
// user alone (0600; a file reached through a link keeps its mode). Owns the stream: the destructor
// closes it without reporting; close() reports a failed flush, which would lose data. Only a
// regular file is written: the open does not wait for a FIFO's reader, and anything else is
// refused as check_output_target refuses it, without being emptied.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::filesystem::path& path, std::size_t buffer_bytes = 0);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  std::FILE* stream() const { return stream_; }
  Result<void> write(const void* bytes, std::size_t length);
  Result<void> flush();
  // Flushes and forces the contents to the disk.
  Result<void> sync();
  Result<void> close();

 private:
  explicit OutputFile(std::FILE* stream) : stream_(stream) {}
  std::FILE* stream_ = nullptr;
};

}  // namespace zanthore::camera_files
