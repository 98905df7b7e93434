#pragma once
// The program's binding of the bridge library (libVrexCameraBridge.so). Nothing is loaded at
// start-up: the first call of any bridge function opens the library, once, by full path from the
// executable's folder or a staged SDK folder (never the launch folder), and each function is
// looked up on its first call. A bridge that cannot be loaded, or lacks a function, is the calling
// command's error.
//
// Threads: any thread may call; loading and look-ups are guarded. The bridge keeps its last error
// per thread, so error_from_code and get_last_error read the calling thread's.

#include "VrexCameraBridge.h"
#include "common/result.h"
#include "ipc/camera_records.h"
#include "ipc/camera_result_records.h"
#include "ipc/ipc_record.h"
#include "ipc/recording_info.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// ---- Camera bindings: the last error as JSON, handles, settings, frames and recordings ----
// The camera manager calls these with its slot lock held; each reads the bridge's last error on
// the calling thread right after a failed call.

inline constexpr std::int32_t kFrameBufferBytes = 64 << 20;

// The bridge's last error in its JSON form.
struct BridgeError {
  std::string kind;
  std::string message;
  std::int32_t camera_code = 0;
  std::string source;
  std::int64_t native_code = 0;

  // The whole text as one record: object (kind and message required, a key given twice refused)
  // or array of two to five fields, nothing but white space around it.
  static Result<BridgeError> from_json_text(std::string_view text);
};

// The calling thread's last error JSON rendered as "{kind}: {message} [camera_code={},
// source={}, native={}]", without the bracket when the message carries one already; the raw text
// when it is not a BridgeError; empty when it cannot be read.
std::string last_error_message(BridgeLibrary& bridge);
// 0: success. Otherwise bridge.call_failed_with_message {code, message = last_error_message} when
// that text is not blank, else bridge.call_failed {code}.
Result<void> check_status(BridgeLibrary& bridge, std::int32_t code);
// The plain text refusing a text the bridge cannot be handed, as it holds a NUL; none when it
// has none.
std::optional<std::string> nul_error(std::string_view text);

// vrex_open_camera: the new handle. The id must hold no NUL.
Result<std::int32_t> open_camera(BridgeLibrary& bridge, const std::string& device_id);
Result<void> connect(BridgeLibrary& bridge, std::int32_t handle);
// vrex_close_camera: the bridge's code, which the caller judges.
Result<std::int32_t> close_camera(BridgeLibrary& bridge, std::int32_t handle);
Result<void> set_exposure(BridgeLibrary& bridge, std::int32_t handle, double exposure_ms);
Result<void> set_fps(BridgeLibrary& bridge, std::int32_t handle, double fps);
Result<void> set_gain(BridgeLibrary& bridge, std::int32_t handle, double gain);
Result<void> set_resolution(BridgeLibrary& bridge, std::int32_t handle, std::int32_t width, std::int32_t height);
Result<void> enable_auto_gain(BridgeLibrary& bridge, std::int32_t handle, bool enable);
Result<void> stop_recording(BridgeLibrary& bridge, std::int32_t handle);

// The getters: the values as the bridge left them, unchecked.
Result<double> get_exposure(BridgeLibrary& bridge, std::int32_t handle);
Result<double> get_fps(BridgeLibrary& bridge, std::int32_t handle);
Result<double> get_gain(BridgeLibrary& bridge, std::int32_t handle);
Result<std::pair<std::int32_t, std::int32_t>> get_resolution(BridgeLibrary& bridge, std::int32_t handle);

// vrex_get_recording_info_json: the statistics as the bridge wrote them.
Result<std::string> get_recording_info_json(BridgeLibrary& bridge, std::int32_t handle);
// The same read strictly; an unreadable text is the reader's plain message.
Result<RecordingInfo> get_recording_info(BridgeLibrary& bridge, std::int32_t handle);

// One frame into a fresh 64 MiB buffer that becomes the frame's data; a byte count above it is
// camera.invalid_frame_length.
Result<CapturedFrame> capture_frame(BridgeLibrary& bridge, std::int32_t handle);

// The SDK preview of a camera: started once, its latest frame copied into the caller's buffer (the
// frame's figures and the bytes copied in `info`), stopped once.
Result<void> start_preview(BridgeLibrary& bridge, std::int32_t handle);
Result<void> get_latest_frame(BridgeLibrary& bridge, std::int32_t handle, std::uint8_t* buffer, std::int32_t length,
                              FrameInfo& info);
Result<void> stop_preview(BridgeLibrary& bridge, std::int32_t handle);

// vrex_start_recording_simple with the request's settings and the resolved output path; a path
// holding a NUL is refused before the bridge is called.
Result<void> start_recording_simple(BridgeLibrary& bridge, std::int32_t handle, const RecordingRequest& request,
                                    const std::string& output_path);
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

namespace zanthore {

template <std::same_as<camera_bridge::BridgeError> R>
struct Schema<R> {
  static constexpr std::string_view name = "BridgeError";
  static constexpr std::array fields{
      field<&R::kind>("kind"),
      field<&R::message>("message"),
      field<&R::camera_code>("cameraCode").defaulted_when_absent(),
      field<&R::source>("source").defaulted_when_absent(),
      field<&R::native_code>("nativeCode").defaulted_when_absent(),
  };
};

}  // namespace zanthore
