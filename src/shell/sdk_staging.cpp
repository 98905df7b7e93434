#include "shell/sdk_staging.h"

#include "common/program_paths.h"
#include "vrex_platform/LibraryNames.h"

#include <cstdlib>

namespace zanthore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSdkFolder = kSdkFolderName;
constexpr const char* kBinFolder = kSdkBinFolderName;
constexpr const char* kResourcesFolder = "resources";
constexpr const char* kBundleResourcesFolder = "bundle-resources";
constexpr const char* kParentBundleFolder = "_up_";
constexpr int kBaseAncestorLevels = 3;

}  // namespace

bool sdk_dir_is_complete(const fs::path& folder) {
  using namespace vrex::platform;
  return entry_exists(folder / kCoreLibraryFile) &&
         entry_exists(folder / kPluginsFolder / kIndustrialPluginName / pluginFileName(kIndustrialPluginName)) &&
         entry_exists(folder / kPluginsFolder / kUsbPluginName / pluginFileName(kUsbPluginName));
}

std::vector<BaseDir> candidate_base_dirs(const StagingInputs& inputs) {
  std::vector<BaseDir> bases;
  PathList seen;
  auto add = [&](const fs::path& path, bool from_executable) {
    const auto before = seen.size();
    push_unique_path(seen, path);
    if (seen.size() != before) bases.push_back({path, from_executable});
  };
  if (inputs.executable && inputs.executable->has_parent_path()) {
    const fs::path exe_folder = inputs.executable->parent_path();
    if (const auto top = ancestor_dir(exe_folder, kBaseAncestorLevels)) {
      add(*top, true);
      add(*top / kSdkFolder, true);
    }
    add(exe_folder, true);
    add(exe_folder / kSdkFolder, true);
    add(exe_folder / kResourcesFolder, true);
    add(exe_folder / kResourcesFolder / kSdkFolder, true);
  }
  if (inputs.resource_dir) add(*inputs.resource_dir, true);
  if (inputs.current_dir) {
    add(*inputs.current_dir, false);
    add(*inputs.current_dir / kSdkFolder, false);
    if (const auto parent = ancestor_dir(*inputs.current_dir, 1)) {
      add(*parent, false);
      add(*parent / kSdkFolder, false);
    }
  }
  return bases;
}

PathList candidate_sdk_bin_dirs(const fs::path& base) {
  const fs::path up_bundle = fs::path(kParentBundleFolder) / kBundleResourcesFolder;
  const PathList tested = {
      base / kBinFolder,
      base / kSdkFolder / kBinFolder,
      base / kResourcesFolder / kBinFolder,
      base / kResourcesFolder / kSdkFolder / kBinFolder,
      base / kBundleResourcesFolder / kBinFolder,
      base / kBundleResourcesFolder / kSdkFolder / kBinFolder,
      base / up_bundle / kBinFolder,
      base / up_bundle / kSdkFolder / kBinFolder,
  };
  PathList complete;
  for (const auto& folder : tested) {
    if (sdk_dir_is_complete(folder)) push_unique_path(complete, folder);
  }
  return complete;
}

// On Linux PATH finds programs, not libraries: staged folders stay off it, so that nothing the
// program starts by name can come from a folder derived from its location.
void stage_dll_search_dirs(const fs::path& base) {
  if (entry_exists(base)) stage_library_dir(base);
  using namespace vrex::platform;
  for (const auto& bin : candidate_sdk_bin_dirs(base)) {
    const PathList folders = {bin, bin / kPluginsFolder, bin / kPluginsFolder / kIndustrialPluginName,
                              bin / kPluginsFolder / kUsbPluginName};
    for (const auto& folder : folders) {
      if (entry_exists(folder)) stage_library_dir(folder);
    }
  }
}

void stage_sdk_dirs(const StagingInputs& inputs) {
  for (const auto& base : candidate_base_dirs(inputs)) {
    if (base.from_executable) stage_dll_search_dirs(base.path);
  }
}

std::optional<fs::path> select_sdk_working_dir(const StagingInputs& inputs) {
  PathList candidates;
  // Installed on Linux, the SDK lies beside the program itself (plugins/<Name>/ next to it), so
  // that folder comes first when it is complete.
  if (inputs.executable && sdk_dir_is_complete(inputs.executable->parent_path())) {
    push_unique_path(candidates, inputs.executable->parent_path());
  }
  for (const auto& base : candidate_base_dirs(inputs)) {
    for (const auto& bin : candidate_sdk_bin_dirs(base.path)) push_unique_path(candidates, bin);
  }
  if (inputs.executable) {
    if (const auto fourth = ancestor_dir(*inputs.executable, kBaseAncestorLevels + 1)) {
      for (const auto& bin : candidate_sdk_bin_dirs(*fourth)) push_unique_path(candidates, bin);
      push_unique_path(candidates, *fourth);
    }
  }
  std::optional<fs::path> entered;
  for (const auto& candidate : candidates) {
    if (!entry_exists(candidate)) continue;
    std::error_code error;
    fs::current_path(candidate, error);
    if (error) continue;
    const auto now = fs::current_path(error);
    if (error) continue;
    entered = now;
    if (same_path(now, candidate)) return candidate;
  }
  return entered;
}

void anchor_launch_relative_paths(const fs::path& launch_dir) {
  static constexpr const char* kVariables[] = {"VREX_MVS_SCENARIO", "VREX_MVS_CONTROL", "VREX_SIM_SCENE",
                                               "VREX_DSHOW_SCENARIO", "VREX_DSHOW_CONTROL"};
  if (launch_dir.empty()) return;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const fs::path path(value);
    if (path.is_absolute()) continue;
    ::setenv(name, (launch_dir / path).lexically_normal().c_str(), 1);
  }
}

StagingInputs process_staging_inputs(const std::optional<fs::path>& resource_dir) {
  StagingInputs inputs;
  if (auto executable = current_executable()) inputs.executable = std::move(executable).value();
  inputs.resource_dir = resource_dir;
  std::error_code error;
  auto current = fs::current_path(error);
  if (!error) inputs.current_dir = current;
  return inputs;
}

}  // namespace zanthore
