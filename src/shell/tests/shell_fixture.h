// Shared pieces of the shell's tests: trees of empty files shaped like an SDK installation, and the
// process state they change. The stand-in bridge is zanthore_testing/fake_bridge_control.h.
#pragma once

#include <filesystem>
#include <string>

#include "zanthore_testing/fake_bridge_control.h"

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
