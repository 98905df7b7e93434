// Unpacking a verified update package and swapping it into the installation.
#pragma once

#include "vrex_framework/Outcome.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vrex::framework::package_install {

// What a folder's file system can still take for an update, keeping a margin for everything else.
std::uint64_t freeSpace(const std::filesystem::path& folder);

struct Limits {
    std::uint64_t max_bytes = 0;    // of all files together
    std::uint64_t max_entries = 0;
    // The room left on the folder's file system; tests put a full disk in its place.
    std::function<std::uint64_t(const std::filesystem::path&)> free_space = freeSpace;
};

// Unpacks the tar.gz package into folder (which exists and is empty). Only regular files,
// folders and relative symbolic links without ".." are taken (so no chain of links can lead out
// of the folder), within the limits and the free space of the folder's file system.
Outcome<> unpack(const std::filesystem::path& package, const std::filesystem::path& folder, const Limits& limits);

// Moves every top-level entry of staging into installation by rename; an entry it replaces goes
// to aside first. On a failure every step is undone and the installation is as it was.
Outcome<> swapIn(const std::filesystem::path& staging, const std::filesystem::path& installation,
                 const std::filesystem::path& aside);

}  // namespace vrex::framework::package_install
