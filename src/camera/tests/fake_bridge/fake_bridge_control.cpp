/*
 * Opens the bridge library used by the tests a second time, beside the binding, and looks up its
 * control functions there. The constructor finds them and resets the state before a test can
 * script anything; set and calls then go straight through the stored pointers.
 */
#include "camera/tests/fake_bridge/fake_bridge_control.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

FakeBridge::FakeBridge()
    : library_(std::make_unique<zanthore::camera_bridge::BridgeLibrary>(
          [] { return std::vector<std::filesystem::path>{FAKE_BRIDGE_DIR}; })) {
  // The binding opens the library on first use; the test opens it too to reach the controls.
  const std::string path = std::string(FAKE_BRIDGE_DIR) + "/" + vrex::platform::kBridgeLibraryFile;
  // Must be the same file the binding loads, or the controls would steer a different library.
  void* module = vrex::platform::openLibrary(path);
  if (module == nullptr) throw std::runtime_error(vrex::platform::lastLoaderError());
  set_ = reinterpret_cast<void (*)(const char*, const char*)>(vrex::platform::librarySymbol(module, "fake_bridge_set"));
  calls_ = reinterpret_cast<int (*)(const char*)>(vrex::platform::librarySymbol(module, "fake_bridge_calls"));
  auto reset = reinterpret_cast<void (*)()>(vrex::platform::librarySymbol(module, "fake_bridge_reset"));
  reset();
}

void FakeBridge::set(const std::string& key, const std::string& value) { set_(key.c_str(), value.c_str()); }

int FakeBridge::calls(const std::string& function) { return calls_(function.c_str()); }
