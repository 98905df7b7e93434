// Shared pieces of the shell's tests: the stand-in bridge and its controls, and trees of empty
// files shaped like an SDK installation.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zanthore/camera_bridge.h"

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

// Creates an empty file and its folders.
void touch(const std::filesystem::path& file);
// Fills folder with the core library and both plug-ins, as a complete SDK bin folder.
void make_complete_sdk(const std::filesystem::path& folder);

// Restores the working folder and PATH when it goes out of scope.
class ProcessStateGuard {
 public:
  ProcessStateGuard();
  ~ProcessStateGuard();

 private:
  std::filesystem::path cwd_;
  std::string path_;
};
