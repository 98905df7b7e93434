/*
 * Turns a file of packed 8-bit grey frames into a video with one bridge call. The sizes are
 * checked first, then the raw file is read whole into memory, and only then is the output folder
 * prepared, so a bad raw file leaves the output side untouched. The callable operation resolves
 * the output path in the calling thread and runs the encoding on the blocking pool. That task
 * copies the arguments but reaches the bridge through a pointer, so the library must outlive it.
 */
#include "camera/luma_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "camera/file_output.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "shell/sdk_staging.h"

namespace zanthore::camera_commands {

namespace fs = std::filesystem;
using camera_files::os_error_text;

namespace {

// The error number is passed in because a later call such as close may overwrite errno.
std::string raw_read_failed(const fs::path& raw, int error_number) {
  return AppError(codes::kCameraRawFrameReadFailed)
      .with_param("path", raw)
      .with_param("error", os_error_text(error_number))
      .to_envelope();
}

// Reads up to limit bytes; a longer file shows as limit bytes and one more.
Result<std::vector<std::uint8_t>> read_raw(const fs::path& raw, std::uint64_t expected) {
  const int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(raw_read_failed(raw, errno));
  // The spare byte reveals growth: with 6 bytes expected, a file that is now 10 long fills all 7,
  // and the caller sees 7 instead of 6.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected) + 1);
  std::size_t filled = 0;
  // One read may deliver less than asked for, so the loop goes on until the buffer is full or the
  // file ends.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error_number = errno;
      ::close(fd);
      return fail(raw_read_failed(raw, error_number));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // The size must be what was really read, since the caller compares it with the expected length.
  bytes.resize(filled);
  return bytes;
}

// Forces the finished video to the disk; the video is complete without it, so failures are ignored.
void flush_to_disk(const fs::path& output) {
  // Opened without O_TRUNC, which would empty the finished video.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> encode_luma_video(const LumaVideoArgs& args, const fs::path& output, const std::string& output_text,
                                      camera_bridge::BridgeLibrary& bridge) {
  if (args.width == 0 || args.height == 0 || args.frame_count == 0) {
    return fail(AppError(codes::kCameraLumaRawInvalidDimensions).to_envelope());
  }
  // Widened before multiplying. At 1920 × 1080 a frame is 2,073,600 bytes, so 1035 frames pass the
  // 32-bit limit below and 1036 are refused.
  const std::uint64_t frame_bytes = std::uint64_t{args.width} * args.height;
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(frame_bytes, std::uint64_t{args.frame_count}, &expected)) {
    return fail(AppError(codes::kCameraLumaRawBufferSizeOverflow).to_envelope());
  }
  // The bridge takes the length as a 32-bit signed number.
  if (expected > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(AppError(codes::kCameraLumaRawBufferTooLarge).to_envelope());
  }

  // Comparing the size first refuses a wrong file before the large buffer is allocated.
  struct stat raw_info {};
  if (::stat(args.raw_path.c_str(), &raw_info) != 0) return fail(raw_read_failed(args.raw_path, errno));
  const auto actual_size = static_cast<std::uint64_t>(raw_info.st_size);
  if (actual_size != expected) {
    return fail(AppError(codes::kCameraRawFrameSizeMismatch)
                    .with_param("path", args.raw_path)
                    .with_param("expected", expected)
                    .with_param("actual", actual_size)
                    .to_envelope());
  }
  auto read = read_raw(args.raw_path, expected);
  if (!read) return fail(std::move(read).error());
  std::vector<std::uint8_t> frames = std::move(read).value();
  // The file can change between stat and the read, so the length is checked again on the bytes in
  // hand.
  if (frames.size() != expected) {
    return fail(AppError(codes::kCameraRawFrameChanged)
                    .with_param("expected", expected)
                    .with_param("actual", std::uint64_t{frames.size()})
                    .to_envelope());
  }

  if (auto folders = camera_files::create_parent_folders(output); !folders) return fail(std::move(folders).error());
  if (auto target = camera_files::check_output_target(output, output_text); !target) {
    return fail(std::move(target).error());
  }
  // The bridge gets the path's own bytes, so the file lands exactly where it was resolved.
  const std::string& native_path = output.native();
  // The bridge takes a C string, which would end at the NUL and name a different file.
  if (native_path.find('\0') != std::string::npos) {
    return fail("the output path contains a NUL character: " + output_text);
  }

  camera_bridge::LumaVideoParams params{};
  params.file_path = native_path.c_str();
  // These casts lose nothing: all three factors are non-zero and their product fits in 31 bits, so
  // each one fits too.
  params.width = static_cast<std::int32_t>(args.width);
  params.height = static_cast<std::int32_t>(args.height);
  params.frame_count = static_cast<std::int32_t>(args.frame_count);
  params.fps = kLumaVideoFps;
  params.use_hardware = 0;
  params.bitrate_kbps = 0;
  params.crf = kLumaVideoCrf;
  params.gop = kLumaVideoGop;
  params.bf = kLumaVideoBFrames;
  params.preset = kLumaVideoPreset;
  params.pix_fmt = kLumaVideoPixFmt;
  params.profile = kLumaVideoProfile;
  auto encoded =
      camera_bridge::encode_luma_frame_video(bridge, params, frames.data(), static_cast<std::int32_t>(expected));
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(frames);  // up to 2 GiB, released before the flush
  if (!encoded) return fail(std::move(encoded).error());
  flush_to_disk(output);
  return output_text;
}

Result<std::string> LumaVideoEncode::operator()() const {
  auto output = resolve_output_path(args_.output_path);
  if (!output) return fail(std::move(output).error());
  std::string output_text = param_text(output.value());
  auto body = runtime_->spawnBlocking([args = args_, output = output.value(), output_text, bridge = bridge_] {
    return encode_luma_video(args, output, output_text, *bridge);
  });
  // Failure has two layers: the task itself may fail, or it may finish and return an encoding
  // error as its value.
  auto outcome = body.join();
  if (!outcome.ok()) return fail(outcome.failure());
  return std::move(outcome.value());
}

// Only builds the operation; path resolution and encoding begin when it is called.
LumaVideoEncode encode_luma_video_async(vrex::framework::Runtime& runtime, LumaVideoArgs args,
                                        camera_bridge::BridgeLibrary& bridge) {
  return LumaVideoEncode(runtime, std::move(args), bridge);
}

// Blocks the calling thread until the operation has finished.
Result<std::string> wait_encode_luma_video(LumaVideoEncode operation) {
  vrex::framework::Runtime& runtime = operation.runtime();
  auto outcome = runtime.blockOn(std::move(operation));
  if (!outcome.ok()) return fail(outcome.failure());
  return std::move(outcome.value());
}

}  // namespace zanthore::camera_commands
