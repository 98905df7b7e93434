#include "camera/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/error_code.h"

namespace zanthore::camera_files {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
  return param_text(std::error_code(error_number, std::system_category()));
}

Result<void> create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(param_text(error));
  return {};
}

Result<InputFile> InputFile::open(const fs::path& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = os_error_text(errno);
  } else if (S_ISDIR(info.st_mode)) {
    refusal = os_error_text(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file: " + name;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refusal = os_error_text(errno);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return fail(refusal);
  }
  return InputFile(fd, info);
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
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (stream == nullptr) return fail(os_error_text(errno));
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
