// The test side of the stand-in bridge: loads it from its own folder (FAKE_BRIDGE_DIR, defined for
// every test program that links the fake_bridge_control library) and steers its codes and texts.
#pragma once

#include <memory>
#include <string>

#include "camera/camera_bridge.h"

// The stand-in bridge, loaded from its own folder; every test starts from its defaults.
class FakeBridge {
 public:
  FakeBridge();
  zanthore::camera_bridge::BridgeLibrary& library() { return *library_; }
  void set(const std::string& key, const std::string& value);
  int calls(const std::string& function);

 private:
  std::unique_ptr<zanthore::camera_bridge::BridgeLibrary> library_;
  void (*set_)(const char*, const char*) = nullptr;
  int (*calls_)(const char*) = nullptr;
};
