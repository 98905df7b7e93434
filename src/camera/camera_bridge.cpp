#include "camera/camera_bridge.h"

#include "common/error_code.h"
#include "common/text_util.h"
#include "shell/sdk_staging.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

namespace zanthore::camera_bridge {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<fs::path>& folders) {
  std::string text;
  for (const auto& folder : folders) {
    if (!text.empty()) text += ":";
    text += folder.string();
  }
  return text;
}

}  // namespace

BridgeLibrary::BridgeLibrary(FolderSource folders) : folders_(std::move(folders)) {}

// The library stays loaded for the life of the process: other threads may still hold its
// function pointers when the binding goes away.
BridgeLibrary::~BridgeLibrary() = default;

void BridgeLibrary::load() {
  const auto folders = folders_ ? folders_() : std::vector<fs::path>{};
  for (const auto& folder : folders) {
    const fs::path candidate = folder / vrex::platform::kBridgeLibraryFile;
    std::error_code error;
    if (!fs::exists(candidate, error)) continue;
    module_ = vrex::platform::openLibrary(candidate.string());
    if (module_ == nullptr) {
      load_error_ = AppError("bridge.library_unavailable")
                        .with_param("path", candidate)
                        .with_param("detail", vrex::platform::lastLoaderError())
                        .to_envelope();
    }
    return;
  }
  load_error_ = AppError("bridge.library_unavailable")
                    .with_param("path", std::string(vrex::platform::kBridgeLibraryFile))
                    .with_param("detail", "not found in " + joined(folders))
                    .to_envelope();
}

Result<void*> BridgeLibrary::symbol(const std::string& name) {
  std::call_once(loaded_, [this] { load(); });
  if (module_ == nullptr) return fail(load_error_);
  std::lock_guard lock(symbols_mutex_);
  const auto found = symbols_.find(name);
  if (found != symbols_.end()) return found->second;
  void* address = vrex::platform::librarySymbol(module_, name.c_str());
  if (address == nullptr) {
    return fail(AppError("bridge.function_unavailable")
                    .with_param("function", name)
                    .with_param("detail", vrex::platform::lastLoaderError())
                    .to_envelope());
  }
  symbols_.emplace(name, address);
  return address;
}

std::vector<fs::path> bridge_search_dirs() {
  std::vector<fs::path> folders;
  if (auto own = exe_dir_checked()) folders.push_back(own.value());
  for (const auto& folder : staged_library_dirs()) push_unique_path(folders, folder);
  return folders;
}

BridgeLibrary& process_bridge() {
  static BridgeLibrary* bridge = new BridgeLibrary(bridge_search_dirs);
  return *bridge;
}

std::string buffer_text(const std::vector<char>& buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != '\0') ++length;
  return to_utf8_lossy(std::string_view(buffer.data(), length));
}

std::string get_last_error(BridgeLibrary& bridge) {
  auto fn = bridge.function<TextOutputFn>("vrex_get_last_error");
  if (!fn) return {};
  std::vector<char> buffer(kLastErrorBufferBytes, '\0');
  (void)fn.value()(buffer.data(), kLastErrorBufferBytes);
  return buffer_text(buffer);
}

std::string error_from_code(BridgeLibrary& bridge, std::int32_t code) {
  const std::string message = get_last_error(bridge);
  if (message.empty()) return AppError("bridge.call_failed").with_param("code", code).to_envelope();
  return AppError("bridge.call_failed_with_message")
      .with_param("message", message)
      .with_param("code", code)
      .to_envelope();
}

namespace {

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

Result<std::int32_t> release_all_cameras(BridgeLibrary& bridge) {
  auto fn = bridge.function<ReleaseAllCamerasFn>("vrex_release_all_cameras");
  if (!fn) return fail(fn.error());
  return fn.value()();
}

Result<void> encode_luma_frame_video(BridgeLibrary& bridge, const LumaVideoParams& params, const std::uint8_t* frames,
                                     std::int32_t frames_len) {
  auto fn = bridge.function<EncodeLumaFrameVideoFn>("vrex_encode_luma_frame_video");
  if (!fn) return fail(fn.error());
  const std::int32_t code = fn.value()(&params, frames, frames_len);
  if (code != 0) return fail(error_from_code(bridge, code));
  return {};
}

}  // namespace zanthore::camera_bridge
