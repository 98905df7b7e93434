#pragma once
// The program's folder and the paths derived from it: where the running program's file is, where
// output files and recordings go, and the folders staged for library loading (the SDK staging of
// the shell fills them at start-up; the lazy bridge binder reads them). Any thread may call these.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace zanthore {

using PathList = std::vector<std::filesystem::path>;

// Names of the SDK's folders in an installation.
inline constexpr const char* kSdkFolderName = "VrexCamera";
inline constexpr const char* kSdkBinFolderName = "bin";
// The folder of recordings made without a path, in the working folder (resolve_recording_path).
inline constexpr const char* kRecordingsFolderName = "videos";

// Equal component by component: separators and single-dot components do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Appends path unless the list already holds the same path.
void push_unique_path(PathList& list, const std::filesystem::path& path);
// The n-th folder above path; none when path has fewer ancestors.
std::optional<std::filesystem::path> ancestor_dir(std::filesystem::path path, int levels);
// Any file-system entry, a dangling link included.
bool entry_exists(const std::filesystem::path& path);

// The program's file, read once per call from /proc/self/exe. After an update renamed a new file
// into place the link names the old, removed one with " (deleted)" appended; the program lives on
// under its own name, so the suffix is dropped. A link that cannot be read gives the system's text.
Result<std::filesystem::path> current_executable();
// The folder of the program's file, or why it cannot be had: the I/O error's text when the
// executable's path cannot be read, app.exe_dir_unresolved when it has no parent folder.
Result<std::filesystem::path> exe_dir();
// Creates the folder and every missing ancestor, each new one for this user alone (0700): captured
// media are no one else's business. Folders that are there keep their mode. The system's error,
// "Not a directory" for something else in the way, as std::filesystem::create_directories gives it.
std::error_code create_private_folders(const std::filesystem::path& folder);
// An absolute path for an output file, its parent folders created (new ones for this user alone).
Result<std::filesystem::path> resolve_output_path(const std::string& text);
// The path of a recording: the given path like resolve_output_path, else
// <base>/<kRecordingsFolderName>/<name>.
Result<std::filesystem::path> resolve_recording_path(const std::optional<std::string>& file_path,
                                                     const std::string& default_name);

// Adds a folder for library loading, ahead of those staged before.
void stage_library_dir(const std::filesystem::path& folder);
// The folders staged for library loading, most recently staged first (the order PATH gets).
PathList staged_library_dirs();
// Forgets the staged folders; for tests.
void clear_staged_library_dirs();

}  // namespace zanthore
