/*
 * Works out where the program reads and writes files, and creates the folders those places need.
 * Output and recording paths given as text are trimmed, anchored at the executable's folder when
 * relative, and get their parent folders made; a recording without a path goes to a folder derived
 * from the working directory. Failures come back as error text or envelopes. Apart from this, a
 * mutex-guarded list of staged library folders is shared by all threads.
 */
#include "common/program_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"

namespace zanthore {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

// Never destroyed: workers abandoned at exit may still ask the binder for the folders.
std::mutex& g_staged_mutex = *new std::mutex;
PathList& g_staged_dirs = *new PathList;  // most recently staged first

// Splits a path so that spelling differences drop out: "a/./b/" and "a/b" both give a, b. A ".."
// is kept as it stands, and links are not followed.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

bool equals_ignore_ascii_case(const std::string& a, const std::string& b) {
  // The cast matters because std::tolower is undefined for negative char values, which non-ASCII
  // bytes can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Joins a relative path to the executable's folder and creates the parent folders.
Result<fs::path> absolute_with_parents(const std::string& trimmed) {
  fs::path path(trimmed);
  if (!path.is_absolute()) {
    auto base = exe_dir();
    if (!base) return fail(base.error());
    path = base.value() / path;
  }
  // Only the parent folders are made; the last component is left for whoever opens the file.
  if (path.has_parent_path()) {
    if (const auto error = create_private_folders(path.parent_path())) return fail(param_text(error));
  }
  return path;
}

}  // namespace

// Works from the top down by recursion: for "a/b" it first handles "a", whose empty parent ends
// the descent. Folders that already exist keep their mode; an existing non-folder gives ENOTDIR.
std::error_code create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code() : std::error_code(ENOTDIR, std::generic_category());
  }
  // The parent of "/" is "/" itself, so without this comparison the recursion would not end there.
  if (const fs::path parent = folder.parent_path(); parent != folder) {
    if (auto error = create_private_folders(parent)) return error;
  }
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return {};
  // Saved at once, since the stat() below may overwrite errno.
  const int error_number = errno;
  // Made meanwhile by another thread is as good as made here.
  if (error_number == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return {error_number, std::generic_category()};
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

void push_unique_path(PathList& list, const fs::path& path) {
  for (const auto& existing : list) {
    if (same_path(existing, path)) return;
  }
  list.push_back(path);
}

// Climbs the given number of levels, or gives none when the path runs out: "/a/b" with 1 gives
// "/a", while "/a" with 2 stops at the root and gives none. With 0 the path comes back unchanged.
std::optional<fs::path> ancestor_dir(fs::path path, int levels) {
  for (int i = 0; i < levels; ++i) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || same_path(parent, path)) return std::nullopt;
    path = parent;
  }
  return path;
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

Result<fs::path> current_executable() {
  constexpr std::string_view kDeletedSuffix = " (deleted)";
  std::error_code error;
  const auto link = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(param_text(error));
  std::string text = link.string();
  if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix)) {
    text.resize(text.size() - kDeletedSuffix.size());
  }
  return fs::path(text);
}

Result<fs::path> exe_dir() {
  auto executable = current_executable();
  // Passes the link-reading error on as it is; a path without a parent gets its own error code
  // instead.
  if (!executable) return executable;
  if (!executable->has_parent_path()) return fail(AppError(codes::kAppExeDirUnresolved).to_envelope());
  return executable->parent_path();
}

Result<fs::path> resolve_output_path(const std::string& text) {
  const std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return fail(AppError(codes::kAppOutputPathEmpty).to_envelope());
  return absolute_with_parents(trimmed);
}

// A missing path and one that is blank after trimming are treated alike: both fall through to the
// default name in the recordings folder.
Result<fs::path> resolve_recording_path(const std::optional<std::string>& file_path, const std::string& default_name) {
  if (file_path) {
    const std::string trimmed(trim_unicode(*file_path));
    if (!trimmed.empty()) return absolute_with_parents(trimmed);
  }
  std::error_code error;
  fs::path base = fs::current_path(error);
  if (error) {
    auto folder = exe_dir();
    // Without a readable working directory the executable's folder serves as base, and "." if that
    // fails too.
    base = folder ? folder.value() : fs::path(".");
  } else {
    const auto parent = ancestor_dir(base, 1);
    // Started from the SDK's bin folder, the base moves up one level, and once more if that level
    // is the SDK folder, so recordings land beside the SDK. The second step is tried only after
    // the first has matched.
    if (equals_ignore_ascii_case(base.filename().string(), kSdkBinFolderName) && parent && entry_exists(*parent)) {
      base = *parent;
      const auto grandparent = ancestor_dir(base, 1);
      if (equals_ignore_ascii_case(base.filename().string(), kSdkFolderName) && grandparent &&
          entry_exists(*grandparent)) {
        base = *grandparent;
      }
    }
  }
  const fs::path videos = base / kRecordingsFolderName;
  if (const auto failed = create_private_folders(videos)) return fail(param_text(failed));
  return videos / default_name;
}

void stage_library_dir(const fs::path& folder) {
  std::lock_guard lock(g_staged_mutex);
  // Inserting at the front keeps the newest folder first; staging the same folder twice leaves two
  // entries.
  g_staged_dirs.insert(g_staged_dirs.begin(), folder);
}

PathList staged_library_dirs() {
  std::lock_guard lock(g_staged_mutex);
  // The copy is made while the lock is held, so callers can walk it freely while other threads
  // stage or clear folders.
  return g_staged_dirs;
}

void clear_staged_library_dirs() {
  std::lock_guard lock(g_staged_mutex);
  g_staged_dirs.clear();
}

}  // namespace zanthore
