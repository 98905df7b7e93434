#pragma once
// The program's binding of the bridge library (libVrexCameraBridge.so). Nothing is loaded at
// start-up: the first call of any bridge function opens the library, once, by full path from the
// executable's folder or a staged SDK folder (never the launch folder), and each function is
// looked up on its first call. A bridge that cannot be loaded, or lacks a function, is the calling
// command's error.
//
// Threads: any thread may call; loading and look-ups are guarded. The bridge keeps its last error
// per thread, so error_from_code and get_last_error read the calling thread's.

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zanthore::camera_bridge {

// Buffer sizes the program hands the bridge.
inline constexpr std::int32_t kTextBufferBytes = 1 << 20;
inline constexpr std::int32_t kLastErrorBufferBytes = 4096;

class BridgeLibrary {
 public:
  using FolderSource = std::function<std::vector<std::filesystem::path>()>;

  // folders: the folders to search, in order; read once, at the first call.
  explicit BridgeLibrary(FolderSource folders);
  ~BridgeLibrary();
  BridgeLibrary(const BridgeLibrary&) = delete;
  BridgeLibrary& operator=(const BridgeLibrary&) = delete;

  // The address of an exported function; the failure is an error envelope.
  Result<void*> symbol(const std::string& name);

  template <typename Fn>
  Result<Fn*> function(const std::string& name) {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    return reinterpret_cast<Fn*>(address.value());
  }

 private:
  void load();

  FolderSource folders_;
  std::once_flag loaded_;
  void* module_ = nullptr;
  std::string load_error_;  // envelope; empty when the library is open
  mutable std::mutex symbols_mutex_;
  std::map<std::string, void*> symbols_;
};

// The folders the running program loads the bridge from: its own folder, then the staged ones.
std::vector<std::filesystem::path> bridge_search_dirs();
// The binding of the running program.
BridgeLibrary& process_bridge();

// Every bridge function that answers a text: it fills the caller's buffer, NUL-terminated.
using TextOutputFn = std::int32_t(char* buf, std::int32_t buf_len);
using ReleaseAllCamerasFn = std::int32_t();

// The envelope for a non-zero bridge code: bridge.call_failed_with_message {code, message} when
// the calling thread's last error holds text, else bridge.call_failed {code}.
std::string error_from_code(BridgeLibrary& bridge, std::int32_t code);
// The calling thread's last bridge error as text; empty when there is none or no bridge.
std::string get_last_error(BridgeLibrary& bridge);
// The text of a zero-filled buffer up to its first NUL, invalid UTF-8 replaced.
std::string buffer_text(const std::vector<char>& buffer);

// vrex_get_version: the bridge's version line.
Result<std::string> get_version(BridgeLibrary& bridge);
// vrex_list_devices_json: the bridge's device list as JSON text.
Result<std::string> list_devices_json(BridgeLibrary& bridge);
// vrex_release_all_cameras: the bridge's code.
Result<std::int32_t> release_all_cameras(BridgeLibrary& bridge);

// ---- The luma-frame video export ----

// The bridge's LumaVideoParams record, field for field; its layout is part of the bridge's ABI.
struct LumaVideoParams {
  const char* file_path;
  std::int32_t width;
  std::int32_t height;
  std::int32_t frame_count;
  double fps;
  std::int32_t use_hardware;
  std::int32_t bitrate_kbps;
  std::int32_t crf;
  std::int32_t gop;
  std::int32_t bf;
  const char* preset;
  const char* pix_fmt;
  const char* profile;
};
static_assert(offsetof(LumaVideoParams, fps) == 24 && offsetof(LumaVideoParams, bf) == 48 &&
                  offsetof(LumaVideoParams, preset) == 56 && sizeof(LumaVideoParams) == 80,
              "LumaVideoParams must match the bridge's record");

using EncodeLumaFrameVideoFn = std::int32_t(const LumaVideoParams* params, const void* frames, std::int32_t frames_len);

// vrex_encode_luma_frame_video: frames_len bytes of 8-bit frames into the video file of params. A
// non-zero code becomes error_from_code, read on the calling thread.
Result<void> encode_luma_frame_video(BridgeLibrary& bridge, const LumaVideoParams& params, const std::uint8_t* frames,
                                     std::int32_t frames_len);

}  // namespace zanthore::camera_bridge
