#include "camera/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/error_code.h"
#include "common/program_paths.h"

namespace zanthore::camera_files {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
  return param_text(std::error_code(error_number, std::system_category()));
}

Result<void> create_parent_folders(const fs::path& path) {
  if (const auto error = create_private_folders(path.parent_path())) return fail(param_text(error));
  return {};
}

namespace {

// Captured media are for the user that runs the program alone.
constexpr mode_t kPrivateFileMode = 0600;

std::string not_regular(const std::string& name) { return "not a regular file: " + name; }

// The refusal of a file that is there but not a regular file; empty when it is one.
std::string refusal_of(const struct stat& info, const std::string& name) {
  if (S_ISDIR(info.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(info.st_mode)) return not_regular(name);
  return {};
}

// Keeps a descriptor opened without blocking only when it names a regular file: emptied when
// asked, then switched back to blocking. A refusal closes it.
Result<struct stat> keep_regular(int fd, const std::string& name, bool empty) {
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = os_error_text(errno);
  } else {
    refusal = refusal_of(info, name);
    if (refusal.empty() && ((empty && ::ftruncate(fd, 0) != 0) ||
                            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
      refusal = os_error_text(errno);
    }
  }
  if (!refusal.empty()) {
    ::close(fd);
    return fail(std::move(refusal));
  }
  return info;
}

}  // namespace

Result<void> check_output_target(const fs::path& path, const std::string& name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};  // not there yet: it will be created
  if (auto refusal = refusal_of(info, name); !refusal.empty()) return fail(std::move(refusal));
  return {};
}

Result<InputFile> InputFile::open(const fs::path& path, const std::string& name, Links links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0 && errno == ELOOP && links == Links::Refuse) return fail(not_regular(name));
  if (fd < 0) return fail(os_error_text(errno));
  auto info = keep_regular(fd, name, false);
  if (!info) return fail(std::move(info).error());
  return InputFile(fd, *info);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::FILE*> InputFile::into_stream() {
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream == nullptr) return fail(os_error_text(errno));
  fd_ = -1;
  return stream;
}

Result<OutputFile> OutputFile::create(const fs::path& path, std::size_t buffer_bytes) {
  const std::string name = param_text(path);
  // A device is refused without being opened at all (opening some of them does something).
  if (auto target = check_output_target(path, name); !target) return fail(std::move(target).error());
  // Not emptied by the open: only once it is known to be a regular file. A file reached through a
  // link keeps its mode; one at the path itself is made this user's alone, as a new one is.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  bool linked = false;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0 && errno == ELOOP) {
    linked = true;
    fd = ::open(path.c_str(), kFlags, kPrivateFileMode);
  }
  if (fd < 0) {
    const int error_number = errno;
    // A FIFO without a reader (or a device without a driver) refuses a non-blocking open.
    if (error_number == ENXIO) return fail(not_regular(name));
    return fail(os_error_text(error_number));
  }
  if (auto kept = keep_regular(fd, name, true); !kept) return fail(std::move(kept).error());
  if (!linked && ::fchmod(fd, kPrivateFileMode) != 0) {
    const int error_number = errno;
    ::close(fd);
    return fail(os_error_text(error_number));
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return fail(os_error_text(error_number));
  }
  // A larger buffer is only a speed-up; the default one serves when it cannot be set.
  if (buffer_bytes > 0) (void)std::setvbuf(stream, nullptr, _IOFBF, buffer_bytes);
  return OutputFile(stream);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

Result<void> OutputFile::write(const void* bytes, std::size_t length) {
  if (length == 0) return {};
  errno = 0;
  if (std::fwrite(bytes, 1, length, stream_) != length) return fail(os_error_text(errno != 0 ? errno : EIO));
  return {};
}

Result<void> OutputFile::flush() {
  if (std::fflush(stream_) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(::fileno(stream_)) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> OutputFile::close() {
  std::FILE* stream = std::exchange(stream_, nullptr);
  if (stream != nullptr && std::fclose(stream) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace zanthore::camera_files
