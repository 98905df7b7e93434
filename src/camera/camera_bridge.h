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

}  // namespace zanthore::camera_bridge
