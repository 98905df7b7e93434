#pragma once
// The luma-frame video export: a capture unit's raw file of 8-bit luma frames encoded through the
// bridge's vrex_encode_luma_frame_video into an H.264 MP4 with the pipeline's fixed settings.
//
// The pipeline's encode thread, a plain thread, starts the asynchronous form on the runtime it was
// given and blocks in wait_encode_luma_video. The operation resolves the output path in a task of
// the runtime and runs the blocking body on the runtime's blocking pool, the thread whose bridge
// last error a failed call leaves. No lock, camera or handle is involved.

#include "camera/camera_bridge.h"
#include "common/result.h"
#include "vrex_framework/Runtime.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zanthore::camera_commands {

// The pipeline's package video: one key frame a second, no B-frames, high constant quality.
inline constexpr double kLumaVideoFps = 24.0;
inline constexpr std::int32_t kLumaVideoCrf = 12;
inline constexpr std::int32_t kLumaVideoGop = 24;
inline constexpr std::int32_t kLumaVideoBFrames = 0;
inline constexpr const char* kLumaVideoPreset = "slow";
inline constexpr const char* kLumaVideoPixFmt = "yuv420p";
inline constexpr const char* kLumaVideoProfile = "main";

struct LumaVideoArgs {
  std::string output_path;         // as stored for the unit; made absolute below the program's folder
  std::filesystem::path raw_path;  // frame_count frames of width × height bytes, back to back
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_count = 0;
};

// The blocking body. `output` is the resolved output path and `output_text` its text, which is
// returned on success once the video has been flushed to the disk; args.output_path is not read.
// The raw file is only read.
Result<std::string> encode_luma_video(const LumaVideoArgs& args, const std::filesystem::path& output,
                                      const std::string& output_text, camera_bridge::BridgeLibrary& bridge);

// The asynchronous operation. Run as one task of its runtime, it resolves the output path, runs
// the body on the blocking pool and waits for it; a body that ended abnormally gives the runtime's
// text.
class LumaVideoEncode {
 public:
  LumaVideoEncode(vrex::framework::Runtime& runtime, LumaVideoArgs args, camera_bridge::BridgeLibrary& bridge)
      : runtime_(&runtime), args_(std::move(args)), bridge_(&bridge) {}

  Result<std::string> operator()() const;
  vrex::framework::Runtime& runtime() const { return *runtime_; }

 private:
  vrex::framework::Runtime* runtime_;
  LumaVideoArgs args_;
  camera_bridge::BridgeLibrary* bridge_;
};

LumaVideoEncode encode_luma_video_async(vrex::framework::Runtime& runtime, LumaVideoArgs args,
                                        camera_bridge::BridgeLibrary& bridge = camera_bridge::process_bridge());

// Blocks the calling thread, which must not be one of the runtime's own, until the operation has
// completed on its runtime; no time limit.
Result<std::string> wait_encode_luma_video(LumaVideoEncode operation);

}  // namespace zanthore::camera_commands
