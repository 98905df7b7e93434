/*
 * Finds the camera SDK around the program and turns the result into two kinds of process state: a
 * locked list of library folders and the working folder. Both start from StagingInputs, which
 * candidate_base_dirs expands into base folders and candidate_sdk_bin_dirs narrows to complete SDK
 * bin folders. Staging uses just the bases derived from the executable or resource folder, while
 * the working folder may come from any base. Take the inputs and the launch folder before
 * select_sdk_working_dir, because it changes the current folder. The output path functions at the
 * end build on the executable's folder or on that working folder.
 */
#include "shell/sdk_staging.h"

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/exe_path.h"
#include "common/text_util.h"
#include "vrex_platform/LibraryNames.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace zanthore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSdkFolder = "VrexCamera";
constexpr const char* kBinFolder = "bin";
constexpr const char* kResourcesFolder = "resources";
constexpr const char* kBundleResourcesFolder = "bundle-resources";
constexpr const char* kParentBundleFolder = "_up_";
constexpr const char* kVideosFolder = "videos";
// Counted from the executable's folder: for /a/b/c/d/app that folder is /a/b/c/d and three levels
// up is /a.
constexpr int kBaseAncestorLevels = 3;

// Never destroyed: workers abandoned at exit may still ask the binder for the folders.
std::mutex& g_staged_mutex = *new std::mutex;
// Guarded by g_staged_mutex; readers get a copy.
PathList& g_staged_dirs = *new PathList;  // most recently staged first

// Dropping empty and "." parts makes /a/./b/ equal to /a/b. A ".." part is kept and links are not
// resolved, so /a/x/../b stays different from /a/b.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// The n-th folder above path; none when path has fewer ancestors.
std::optional<fs::path> ancestor(fs::path path, int levels) {
  for (int i = 0; i < levels; ++i) {
    const fs::path parent = path.parent_path();
    // The parent of "/" is "/" again and the parent of a single relative name is empty; both mean
    // there is nothing further up. From /a/b, two levels give "/" and three give none.
    if (parent.empty() || same_path(parent, path)) return std::nullopt;
    path = parent;
  }
  return path;
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

bool equals_ignore_ascii_case(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void remember_staged(const fs::path& folder) {
  std::lock_guard lock(g_staged_mutex);
  // Duplicates are kept: <exe>/VrexCamera/bin is reached from the base <exe> and again from the
  // base <exe>/VrexCamera.
  g_staged_dirs.insert(g_staged_dirs.begin(), folder);
}

// Joins a relative path to the executable's folder and creates the parent folders.
Result<fs::path> absolute_with_parents(const std::string& trimmed) {
  fs::path path(trimmed);
  if (!path.is_absolute()) {
    auto base = exe_dir_checked();
    if (!base) return fail(base.error());
    path = base.value() / path;
  }
  if (path.has_parent_path()) {
    std::error_code error;
    // Folders that already exist are not an error. Just the parents are created, never the file
    // itself.
    fs::create_directories(path.parent_path(), error);
    if (error) return fail(param_text(error));
  }
  return path;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// The first occurrence keeps its place, so the order of the calls is the order of preference.
void push_unique_path(PathList& list, const fs::path& path) {
  for (const auto& existing : list) {
    if (same_path(existing, path)) return;
  }
  list.push_back(path);
}

bool sdk_dir_is_complete(const fs::path& folder) {
  using namespace vrex::platform;
  return entry_exists(folder / kCoreLibraryFile) &&
         entry_exists(folder / kPluginsFolder / kIndustrialPluginName / pluginFileName(kIndustrialPluginName)) &&
         entry_exists(folder / kPluginsFolder / kUsbPluginName / pluginFileName(kUsbPluginName));
}

std::vector<BaseDir> candidate_base_dirs(const StagingInputs& inputs) {
  std::vector<BaseDir> bases;
  PathList seen;
  // The first add of a path also fixes its from_executable flag. The executable's folders must
  // therefore come before the launch folder's: when both are the same folder, it keeps true and is
  // still staged.
  auto add = [&](const fs::path& path, bool from_executable) {
    const auto before = seen.size();
    push_unique_path(seen, path);
    if (seen.size() != before) bases.push_back({path, from_executable});
  };
  if (inputs.executable && inputs.executable->has_parent_path()) {
    const fs::path exe_folder = inputs.executable->parent_path();
    // A program close to the root has no such ancestor: /usr/bin/app reaches "/" after two levels,
    // so these two bases are left out.
    if (const auto top = ancestor(exe_folder, kBaseAncestorLevels)) {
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
    if (const auto parent = ancestor(*inputs.current_dir, 1)) {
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
  // The base is staged even when no complete SDK lies under it.
  if (entry_exists(base)) remember_staged(base);
  using namespace vrex::platform;
  for (const auto& bin : candidate_sdk_bin_dirs(base)) {
    const PathList folders = {bin, bin / kPluginsFolder, bin / kPluginsFolder / kIndustrialPluginName,
                              bin / kPluginsFolder / kUsbPluginName};
    // Each folder goes to the front of the list, so one bin folder ends up in reverse: USB
    // plug-in, industrial plug-in, plug-in folder, bin.
    for (const auto& folder : folders) {
      if (entry_exists(folder)) remember_staged(folder);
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
  // Bases from the launch folder take part here, unlike in stage_sdk_dirs.
  for (const auto& base : candidate_base_dirs(inputs)) {
    for (const auto& bin : candidate_sdk_bin_dirs(base.path)) push_unique_path(candidates, bin);
  }
  if (inputs.executable) {
    // Four levels above the file is the same folder as three above its parent, so its bin folders
    // are already listed. What is new is the folder itself, a last resort that is tried without a
    // completeness check.
    if (const auto fourth = ancestor(*inputs.executable, kBaseAncestorLevels + 1)) {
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
    // The system reports the folder with links resolved, so a candidate reached through a symlink
    // does not match. The loop then goes on and a later candidate may replace the working folder;
    // entered follows each such change that could be read back.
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
    // The path holds its own copy of the text, so replacing the variable below is harmless. With
    // launch folder /work, "../sim/a.json" becomes /sim/a.json.
    const fs::path path(value);
    if (path.is_absolute()) continue;
    ::setenv(name, (launch_dir / path).lexically_normal().c_str(), 1);
  }
}

PathList staged_library_dirs() {
  std::lock_guard lock(g_staged_mutex);
  return g_staged_dirs;
}

void clear_staged_library_dirs() {
  std::lock_guard lock(g_staged_mutex);
  g_staged_dirs.clear();
}

StagingInputs process_staging_inputs(const std::optional<fs::path>& resource_dir) {
  StagingInputs inputs;
  if (auto executable = current_executable()) inputs.executable = std::move(executable).value();
  inputs.resource_dir = resource_dir;
  // An unreadable working folder leaves current_dir empty, and the search then skips the bases
  // derived from it.
  std::error_code error;
  auto current = fs::current_path(error);
  if (!error) inputs.current_dir = current;
  return inputs;
}

Result<fs::path> exe_dir_checked() {
  auto executable = current_executable();
  if (!executable) return executable;
  if (!executable->has_parent_path()) return fail(AppError(codes::kAppExeDirUnresolved).to_envelope());
  return executable->parent_path();
}

// A relative path is joined to the executable's folder, so the result does not depend on the
// working folder that select_sdk_working_dir sets.
Result<fs::path> resolve_output_path(const std::string& text) {
  const std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return fail(AppError(codes::kAppOutputPathEmpty).to_envelope());
  return absolute_with_parents(trimmed);
}

Result<fs::path> resolve_recording_path(const std::optional<std::string>& file_path, const std::string& default_name) {
  if (file_path) {
    const std::string trimmed(trim_unicode(*file_path));
    // A blank path counts as none and falls through to the default folder.
    if (!trimmed.empty()) return absolute_with_parents(trimmed);
  }
  std::error_code error;
  fs::path base = fs::current_path(error);
  if (error) {
    auto folder = exe_dir_checked();
    base = folder ? folder.value() : fs::path(".");
  } else {
    const auto parent = ancestor(base, 1);
    // Steps out of the SDK so that recordings land beside it: /opt/app/VrexCamera/bin gives
    // /opt/app/videos, and /opt/app/bin gives the same. An SDK folder is left only after a bin
    // folder was, so /opt/app/VrexCamera itself keeps its own videos folder.
    if (equals_ignore_ascii_case(base.filename().string(), kBinFolder) && parent && entry_exists(*parent)) {
      base = *parent;
      const auto grandparent = ancestor(base, 1);
      if (equals_ignore_ascii_case(base.filename().string(), kSdkFolder) && grandparent && entry_exists(*grandparent)) {
        base = *grandparent;
      }
    }
  }
  const fs::path videos = base / kVideosFolder;
  // error may still be set from reading the working folder; a successful call clears it, so the
  // test below sees this step alone.
  fs::create_directories(videos, error);
  if (error) return fail(param_text(error));
  return videos / default_name;
}

}  // namespace zanthore
