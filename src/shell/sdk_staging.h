#pragma once
// Where the camera SDK lives. At start-up the setup hook stages the SDK folders (the folders the
// lazy bridge binder may load from; never PATH, see common/program_paths.h), and makes one SDK bin
// folder the working folder.
//
// Only folders derived from the executable (and the framework's resource folder) are staged for
// loading: a folder derived from the launch folder is listed for diagnostics but never searched
// for libraries or programs. Threads: the staging runs on the UI thread during setup.

#include "common/program_paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zanthore {

// The inputs the folder search reads from the process; tests pass their own.
struct StagingInputs {
  std::optional<std::filesystem::path> executable;    // full path of the running program
  std::optional<std::filesystem::path> resource_dir;  // the framework's resource folder
  std::optional<std::filesystem::path> current_dir;
};

struct BaseDir {
  std::filesystem::path path;
  bool from_executable = false;  // derived from the executable or the resource folder
};

// A folder holding the SDK core and both plug-ins (any file-system entry counts).
bool sdk_dir_is_complete(const std::filesystem::path& folder);
// The candidate base folders in search order, without duplicates.
std::vector<BaseDir> candidate_base_dirs(const StagingInputs& inputs);
// The complete SDK bin folders under a base folder, in search order.
PathList candidate_sdk_bin_dirs(const std::filesystem::path& base);

// Stages a base folder and its SDK bin folders as library folders of the bridge binder.
void stage_dll_search_dirs(const std::filesystem::path& base);
// Stages every base folder derived from the executable, in order.
void stage_sdk_dirs(const StagingInputs& inputs);
// Makes the first SDK folder that can be entered the working folder (the program's own folder
// when it holds the SDK, else the first complete bin folder of the bases); returns it.
std::optional<std::filesystem::path> select_sdk_working_dir(const StagingInputs& inputs);

// The simulated cameras of the Linux platform layers read their scenario, scene and control files
// at their first use, after the working folder changed: every such variable that names a relative
// path is made absolute against launch_dir, the folder the program was started in. Call it before
// any thread starts (it sets the environment).
void anchor_launch_relative_paths(const std::filesystem::path& launch_dir);

// The inputs of the running process.
StagingInputs process_staging_inputs(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace zanthore
