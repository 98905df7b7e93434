#include "shell_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"
#include "zanthore/sdk_staging.h"

FakeBridge::FakeBridge()
    : library_(std::make_unique<zanthore::camera_bridge::BridgeLibrary>(
          [] { return std::vector<std::filesystem::path>{FAKE_BRIDGE_DIR}; })) {
  // The binding opens the library on first use; the test opens it too to reach the controls.
  const std::string path = std::string(FAKE_BRIDGE_DIR) + "/" + vrex::platform::kBridgeLibraryFile;
  // The controls act on the binding's bridge only when both opens yield the same loaded module, so
  // this path uses the folder given to the binding above.
  void* module = vrex::platform::openLibrary(path);
  if (module == nullptr) throw std::runtime_error(vrex::platform::lastLoaderError());
  set_ = reinterpret_cast<void (*)(const char*, const char*)>(vrex::platform::librarySymbol(module, "fake_bridge_set"));
  calls_ = reinterpret_cast<int (*)(const char*)>(vrex::platform::librarySymbol(module, "fake_bridge_calls"));
  auto reset = reinterpret_cast<void (*)()>(vrex::platform::librarySymbol(module, "fake_bridge_reset"));
  // A library still loaded from an earlier test can carry over its settings and counts, so they
  // are reset before this test uses it.
  reset();
}

void FakeBridge::set(const std::string& key, const std::string& value) { set_(key.c_str(), value.c_str()); }

int FakeBridge::calls(const std::string& function) { return calls_(function.c_str()); }

void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file).flush();
}

void make_complete_sdk(const std::filesystem::path& folder) {
  using namespace vrex::platform;
  touch(folder / kCoreLibraryFile);
  touch(folder / kPluginsFolder / kIndustrialPluginName / pluginFileName(kIndustrialPluginName));
  touch(folder / kPluginsFolder / kUsbPluginName / pluginFileName(kUsbPluginName));
}

ProcessStateGuard::ProcessStateGuard() : cwd_(std::filesystem::current_path()) {
  const char* path = std::getenv("PATH");
  path_ = path != nullptr ? path : "";
  zanthore::clear_staged_library_dirs();
}

ProcessStateGuard::~ProcessStateGuard() {
  std::filesystem::current_path(cwd_);
  setenv("PATH", path_.c_str(), 1);
  zanthore::clear_staged_library_dirs();
}
