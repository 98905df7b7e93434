// The process facility: the running program's path and arguments, and restart by exec.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrex::framework {

// Full path of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> currentExecutable();

// The arguments the process was started with, the program name first.
std::vector<std::string> currentArguments();

// Replaces the process image with a fresh start of the same executable and arguments. Every file
// the framework opens is close-on-exec, so the new image starts clean. Returns only on failure,
// with the reason.
std::string restartProcess();

// The same, starting the executable at path: after an update has replaced the program, the
// running image's own link names the old file, so the updater passes the installed path.
std::string restartProcess(const std::filesystem::path& executable);

}  // namespace vrex::framework
