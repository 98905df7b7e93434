#pragma once
// Where the running program's own file is, read once per call from /proc/self/exe.

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace zanthore {

// The program's file. After an update renamed a new file into place the link names the old,
// removed one with " (deleted)" appended; the program lives on under its own name, so the suffix
// is dropped. A link that cannot be read gives the system's text.
Result<std::filesystem::path> current_executable();

// The folder of the program's file; none when it cannot be read.
std::optional<std::filesystem::path> exe_dir();

}  // namespace zanthore
