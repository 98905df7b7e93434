/*
 * Wraps the C functions of the bridge library in typed calls that return a Result. Each wrapper
 * asks BridgeLibrary for a function pointer, which loads the library on first use and caches the
 * address, then makes the call and turns its output buffers or status into a value or an error.
 * Two routes lead from a failed status to an error: error_from_code reads the bridge's last error
 * as plain text, and check_status reads it as JSON. Both must run on the thread that made the
 * failing call, before it calls the bridge again, because the last error is kept per thread.
 */
#include "camera/camera_bridge.h"

#include <fmt/format.h>

#include "VrexCameraBridge.h"

#include "camera/frame_buffers.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "common/text_util.h"
#include "ipc/record_text.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

namespace zanthore::camera_bridge {

namespace fs = std::filesystem;

namespace {

// The separator goes in only once there is text before it, so "/a" and "/b" give "/a:/b" and an
// empty list gives an empty string.
std::string joined(const std::vector<fs::path>& folders) {
  std::string text;
  for (const auto& folder : folders) {
    if (!text.empty()) text += ":";
    text += folder.string();
  }
  return text;
}

}  // namespace

// The folder source is only stored here; it runs inside load(), so building a binding touches no
// files.
BridgeLibrary::BridgeLibrary(FolderSource folders) : folders_(std::move(folders)) {}

// The library stays loaded for the life of the process: other threads may still hold its
// function pointers when the binding goes away.
BridgeLibrary::~BridgeLibrary() = default;

// Runs once, under the call_once in symbol(), and leaves either module_ set or load_error_ filled.
// The first folder that holds the file decides: if that file does not open, later folders are not
// tried, and the error names that path with the loader's reason.
void BridgeLibrary::load() {
  // Calling an empty std::function would throw, so a missing source counts as no folders and ends
  // in the "not found" error.
  const auto folders = folders_ ? folders_() : std::vector<fs::path>{};
  for (const auto& folder : folders) {
    const fs::path candidate = folder / vrex::platform::kBridgeLibraryFile;
    // With an error_code, exists() reports a folder it cannot examine as false instead of
    // throwing, and the search moves on.
    std::error_code error;
    if (!fs::exists(candidate, error)) continue;
    module_ = vrex::platform::openLibrary(candidate.string());
    if (module_ == nullptr) {
      load_error_ = AppError(codes::kBridgeLibraryUnavailable)
                        .with_param("path", candidate)
                        .with_param("detail", vrex::platform::lastLoaderError())
                        .to_envelope();
    }
    return;
  }
  load_error_ = AppError(codes::kBridgeLibraryUnavailable)
                    .with_param("path", std::string(vrex::platform::kBridgeLibraryFile))
                    .with_param("detail", "not found in " + joined(folders))
                    .to_envelope();
}

// Successful look-ups are cached by name. A failed look-up is not, so the next call for that name
// asks the loader again, whereas a failed load is final for this object.
Result<void*> BridgeLibrary::symbol(const std::string& name) {
  // Threads that arrive during the first load wait here until it has finished. After that module_
  // and load_error_ no longer change, which is why they are read without the mutex.
  std::call_once(loaded_, [this] { load(); });
  if (module_ == nullptr) return fail(load_error_);
  // The lock covers the look-up and the insertion together, so two threads asking for the same new
  // name do not both resolve it.
  std::lock_guard lock(symbols_mutex_);
  const auto found = symbols_.find(name);
  if (found != symbols_.end()) return found->second;
  void* address = vrex::platform::librarySymbol(module_, name.c_str());
  if (address == nullptr) {
    return fail(AppError(codes::kBridgeFunctionUnavailable)
                    .with_param("function", name)
                    .with_param("detail", vrex::platform::lastLoaderError())
                    .to_envelope());
  }
  symbols_.emplace(name, address);
  return address;
}

// Order matters, as load() stops at the first folder holding the file: the executable's own folder
// wins over a staged one. If that folder cannot be determined it is left out and the staged ones
// are still searched.
std::vector<fs::path> bridge_search_dirs() {
  std::vector<fs::path> folders;
  if (auto own = exe_dir()) folders.push_back(own.value());
  for (const auto& folder : staged_library_dirs()) push_unique_path(folders, folder);
  return folders;
}

// The object is created on first use, which the language makes thread-safe, and is never deleted.
// Threads still running while the process exits can therefore keep using it.
BridgeLibrary& process_bridge() {
  static BridgeLibrary* bridge = new BridgeLibrary(bridge_search_dirs);
  return *bridge;
}

// The scan is bounded by the buffer's size, so a buffer filled to the end without a NUL gives its
// whole content instead of reading past it.
std::string buffer_text(const std::vector<char>& buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != '\0') ++length;
  return to_utf8_lossy(std::string_view(buffer.data(), length));
}

std::string get_last_error(BridgeLibrary& bridge) {
  auto fn = bridge.function<TextOutputFn>("vrex_get_last_error");
  if (!fn) return {};
  // Zero-filling means that a call which writes nothing reads as an empty text, so the status can
  // be ignored below.
  std::vector<char> buffer(kLastErrorBufferBytes, '\0');
  (void)fn.value()(buffer.data(), kLastErrorBufferBytes);
  return buffer_text(buffer);
}

// Picks the envelope by whether a text was found. The code is included in both cases, so it is not
// lost when the bridge has no message.
std::string error_from_code(BridgeLibrary& bridge, std::int32_t code) {
  const std::string message = get_last_error(bridge);
  if (message.empty()) return AppError(codes::kBridgeCallFailed).with_param("code", code).to_envelope();
  return AppError(codes::kBridgeCallFailedWithMessage)
      .with_param("message", message)
      .with_param("code", code)
      .to_envelope();
}

namespace {

// Shared by the text getters that take no handle. A function that cannot be bound returns the
// binding's own error, and the last error is read only after a call that really ran and failed.
Result<std::string> read_text(BridgeLibrary& bridge, const char* name) {
  auto fn = bridge.function<TextOutputFn>(name);
  if (!fn) return fail(fn.error());
  std::vector<char> buffer(kTextBufferBytes, '\0');
  const std::int32_t code = fn.value()(buffer.data(), kTextBufferBytes);
  if (code != 0) return fail(error_from_code(bridge, code));
  return buffer_text(buffer);
}

}  // namespace

Result<std::string> get_version(BridgeLibrary& bridge) { return read_text(bridge, "vrex_get_version"); }

Result<std::string> list_devices_json(BridgeLibrary& bridge) { return read_text(bridge, "vrex_list_devices_json"); }

// Fails only when the function cannot be bound. A non-zero code from the bridge is still a
// successful Result, so callers have to look at the value.
Result<std::int32_t> release_all_cameras(BridgeLibrary& bridge) {
  auto fn = bridge.function<ReleaseAllCamerasFn>("vrex_release_all_cameras");
  if (!fn) return fail(fn.error());
  return fn.value()();
}

// ---- Camera bindings: handles, settings, frames and recordings ----

// Binds a bridge function by its name, typed by its declaration in the bridge's C header.
#define VREX_BRIDGE_FUNCTION(bridge, name) (bridge).function<decltype(::name)>(#name)

Result<BridgeError> BridgeError::from_json_text(std::string_view text) {
  return record_from_json_text<BridgeError>(text);
}

// The position is a zero-based byte offset: for the bytes a, b, NUL, c it is 2.
std::optional<std::string> nul_error(std::string_view text) {
  const auto position = text.find('\0');
  if (position == std::string_view::npos) return std::nullopt;
  return fmt::format("nul byte found in provided data at position: {}", position);
}

// Falls back in steps: an unbound function or a non-zero status gives an empty text, text that
// does not parse is passed on raw, and a parsed record is formatted. None of these is reported as
// a failure, so the original error code still reaches check_status's caller.
std::string last_error_message(BridgeLibrary& bridge) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_get_last_error_json);
  if (!fn) return {};
  std::vector<char> buffer(kLastErrorBufferBytes, '\0');
  if (fn.value()(buffer.data(), kLastErrorBufferBytes) != 0) return {};
  const std::string text = buffer_text(buffer);
  auto error = BridgeError::from_json_text(text);
  if (!error) return text;
  // The bridge words a camera's own error with these codes already; they are said once.
  if (error->message.find(" [camera_code=") != std::string::npos)
    return fmt::format("{}: {}", error->kind, error->message);
  // For example, kind "timeout", message "no frame", camera code 5, source "sdk" and native code
  // -7 give "timeout: no frame [camera_code=5, source=sdk, native=-7]".
  return fmt::format("{}: {} [camera_code={}, source={}, native={}]", error->kind, error->message, error->camera_code,
                     error->source, error->native_code);
}

Result<void> check_status(BridgeLibrary& bridge, std::int32_t code) {
  if (code == 0) return {};
  const std::string message = last_error_message(bridge);
  // A text of white space alone counts as no message here, so the envelope falls back to the code.
  if (is_blank(message)) return fail(AppError(codes::kBridgeCallFailed).with_param("code", code).to_envelope());
  return fail(AppError(codes::kBridgeCallFailedWithMessage)
                  .with_param("message", message)
                  .with_param("code", code)
                  .to_envelope());
}

namespace {

// Calls a bridge function that only reports a status, mapping it through check_status.
template <class Fn, class... Args>
Result<void> call_checked(BridgeLibrary& bridge, Result<Fn*> fn, Args... args) {
  // When binding failed no bridge call was made, so the last error is not consulted; it could
  // belong to an earlier call.
  if (!fn) return fail(std::move(fn).error());
  return check_status(bridge, fn.value()(args...));
}

// The bridge writes through the pointer, and the value is returned only when the status is 0, so
// the initial 0 is not handed out on failure. Fn is deduced from the bound pointer.
template <class Fn>
Result<double> get_double(BridgeLibrary& bridge, Result<Fn*> fn, std::int32_t handle) {
  if (!fn) return fail(std::move(fn).error());
  double value = 0;
  if (auto status = check_status(bridge, fn.value()(handle, &value)); !status) return fail(std::move(status).error());
  return value;
}

}  // namespace

Result<std::int32_t> open_camera(BridgeLibrary& bridge, const std::string& device_id) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_open_camera);
  if (!fn) return fail(std::move(fn).error());
  std::int32_t handle = 0;
  // The handle is passed on only after a zero status; on failure the caller gets the error and no
  // handle to close.
  if (auto status = check_status(bridge, fn.value()(device_id.c_str(), &handle)); !status) {
    return fail(std::move(status).error());
  }
  return handle;
}

Result<void> connect(BridgeLibrary& bridge, std::int32_t handle) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_connect), handle);
}

// Skips check_status on purpose of its return type: a non-zero code comes back as a value, and the
// bridge's last error is left unread.
Result<std::int32_t> close_camera(BridgeLibrary& bridge, std::int32_t handle) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_close_camera);
  if (!fn) return fail(std::move(fn).error());
  return fn.value()(handle);
}

// Like the other setters below, this passes the value on as given; no range is checked here, and a
// refusal by the bridge comes back through check_status.
Result<void> set_exposure(BridgeLibrary& bridge, std::int32_t handle, double exposure_ms) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_set_exposure), handle, exposure_ms);
}

Result<void> set_fps(BridgeLibrary& bridge, std::int32_t handle, double fps) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_set_fps), handle, fps);
}

Result<void> set_gain(BridgeLibrary& bridge, std::int32_t handle, double gain) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_set_gain), handle, gain);
}

Result<void> set_resolution(BridgeLibrary& bridge, std::int32_t handle, std::int32_t width, std::int32_t height) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_set_resolution), handle, width, height);
}

// The flag crosses the C interface as an integer, 1 for on and 0 for off.
Result<void> enable_auto_gain(BridgeLibrary& bridge, std::int32_t handle, bool enable) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_enable_auto_gain), handle, enable ? 1 : 0);
}

Result<void> stop_recording(BridgeLibrary& bridge, std::int32_t handle) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_stop_recording), handle);
}

Result<double> get_exposure(BridgeLibrary& bridge, std::int32_t handle) {
  return get_double(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_get_exposure), handle);
}

Result<double> get_fps(BridgeLibrary& bridge, std::int32_t handle) {
  return get_double(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_get_fps), handle);
}

Result<double> get_gain(BridgeLibrary& bridge, std::int32_t handle) {
  return get_double(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_get_gain), handle);
}

Result<std::pair<std::int32_t, std::int32_t>> get_resolution(BridgeLibrary& bridge, std::int32_t handle) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_get_resolution);
  if (!fn) return fail(std::move(fn).error());
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (auto status = check_status(bridge, fn.value()(handle, &width, &height)); !status) {
    return fail(std::move(status).error());
  }
  return std::make_pair(width, height);
}

// Reports failures through error_from_code, so the message is the bridge's plain last error and
// not the JSON form used by the neighbouring camera calls.
Result<std::string> get_recording_info_json(BridgeLibrary& bridge, std::int32_t handle) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_get_recording_info_json);
  if (!fn) return fail(std::move(fn).error());
  std::vector<char> buffer(kTextBufferBytes, '\0');
  const std::int32_t code = fn.value()(handle, buffer.data(), kTextBufferBytes);
  if (code != 0) return fail(error_from_code(bridge, code));
  return buffer_text(buffer);
}

// Has two kinds of failure: the bridge's error from the call, and the parser's error when the call
// succeeded but its text does not fit the record.
Result<RecordingInfo> get_recording_info(BridgeLibrary& bridge, std::int32_t handle) {
  auto text = get_recording_info_json(bridge, handle);
  if (!text) return fail(std::move(text).error());
  return RecordingInfo::from_json_text(text.value());
}

Result<CapturedFrame> capture_frame(BridgeLibrary& bridge, std::int32_t handle) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_capture_frame);
  if (!fn) return fail(std::move(fn).error());
  // The bridge wants room for the largest frame. A fresh buffer of that size is new memory at every
  // capture, whose first touch costs more than the frame's copy, so the captures share a few kept
  // buffers and the frame takes a copy of its own bytes only.
  auto scratch = capture_frame_buffers().take();
  FrameInfo info{};
  if (auto status = check_status(bridge, fn.value()(handle, scratch.data(), kFrameBufferBytes, &info)); !status) {
    return fail(std::move(status).error());
  }
  // The unsigned conversion lets one comparison catch both bad cases: a size of -1 becomes
  // 4294967295, well above the limit of 67108864. A size of exactly 67108864 is still accepted,
  // and 0 gives an empty frame.
  const auto byte_count = static_cast<std::uint32_t>(info.data_size);
  if (byte_count > static_cast<std::uint32_t>(kFrameBufferBytes)) {
    return fail(AppError(codes::kCameraInvalidFrameLength).to_envelope());
  }
  // The size check has to come first, since this range is read straight from the scratch buffer.
  // The copy gives the frame its own memory, so a later capture can reuse the buffer without
  // changing it.
  FrameBytes bytes(scratch.data(), scratch.data() + byte_count);
  return CapturedFrame{info.width, info.height, info.channels, info.stride, info.timestamp, std::move(bytes)};
}

Result<void> start_preview(BridgeLibrary& bridge, std::int32_t handle) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_start_preview), handle);
}

// The caller owns the buffer, and length must not exceed its real size, as it is the only bound
// the bridge is given. Rely on buffer and info only after success.
Result<void> get_latest_frame(BridgeLibrary& bridge, std::int32_t handle, std::uint8_t* buffer, std::int32_t length,
                              FrameInfo& info) {
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_get_latest_frame);
  if (!fn) return fail(std::move(fn).error());
  return check_status(bridge, fn.value()(handle, buffer, length, &info));
}

Result<void> stop_preview(BridgeLibrary& bridge, std::int32_t handle) {
  return call_checked(bridge, VREX_BRIDGE_FUNCTION(bridge, vrex_stop_preview), handle);
}

Result<void> start_recording_simple(BridgeLibrary& bridge, std::int32_t handle, const RecordingRequest& request,
                                    const std::string& output_path) {
  // Checked before the library is touched. The bridge receives a C string, which would end at the
  // NUL, so the recording would go to a shortened path. This failure is plain text, not an
  // envelope.
  if (auto nul = nul_error(output_path)) return fail(std::move(*nul));
  auto fn = VREX_BRIDGE_FUNCTION(bridge, vrex_start_recording_simple);
  if (!fn) return fail(std::move(fn).error());
  // Value-initialisation zeroes the whole record, so a field that is not assigned below reaches
  // the bridge as zero and not as stack garbage.
  SimpleRecordingParams params{};
  // Borrowed from output_path, which stays alive until this function returns; the record must not
  // be kept longer than that string.
  params.file_path = output_path.c_str();
  params.use_hardware = request.use_hardware_encoding ? 1 : 0;
  params.bitrate_kbps = static_cast<std::int32_t>(request.bitrate_kbps);  // the same 32 bits
  params.fps = request.fps;
  params.width = request.width;
  params.height = request.height;
  params.channels = request.channels;
  return check_status(bridge, fn.value()(handle, &params));
}

#undef VREX_BRIDGE_FUNCTION

// The length is a signed 32-bit byte count, so one call can carry at most 2147483647 bytes. At
// 1920 by 1080 with one byte per pixel a frame takes 2073600 bytes, which leaves room for 1035
// frames.
Result<void> encode_luma_frame_video(BridgeLibrary& bridge, const LumaVideoParams& params, const std::uint8_t* frames,
                                     std::int32_t frames_len) {
  auto fn = bridge.function<EncodeLumaFrameVideoFn>("vrex_encode_luma_frame_video");
  if (!fn) return fail(fn.error());
  const std::int32_t code = fn.value()(&params, frames, frames_len);
  if (code != 0) return fail(error_from_code(bridge, code));
  return {};
}

}  // namespace zanthore::camera_bridge
