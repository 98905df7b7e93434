/*
 * Creates the empty SDK-shaped trees, and a guard whose constructor saves the working folder and
 * PATH for its destructor to put back; the staged library folders are cleared at both ends.
 */
#include "shell/tests/shell_fixture.h"

#include <cstdlib>
#include <fstream>

#include "shell/sdk_staging.h"
#include "vrex_platform/LibraryNames.h"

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
  // Building a std::string from the null pointer of an unset PATH would be undefined, so empty
  // text is stored.
  path_ = path != nullptr ? path : "";
  zanthore::clear_staged_library_dirs();
}

ProcessStateGuard::~ProcessStateGuard() {
  std::filesystem::current_path(cwd_);
  setenv("PATH", path_.c_str(), 1);
  zanthore::clear_staged_library_dirs();
}
