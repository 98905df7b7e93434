// Unpacking a verified update package and laying it over the installation.
#pragma once

#include "vrex_framework/Outcome.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vrex::framework::package_install {

// What a folder's file system can still take for an update, keeping a margin for everything else.
std::uint64_t freeSpace(const std::filesystem::path& folder);

struct Limits {
    std::uint64_t max_bytes = 0;    // of all files together
    std::uint64_t max_entries = 0;
    // The room left on the folder's file system; tests put a full disk in its place.
    std::function<std::uint64_t(const std::filesystem::path&)> free_space = freeSpace;
    // Folders of the installation, relative to it, that hold the program's own data (see
    // ownDataRefusal).
    std::vector<std::filesystem::path> own_data;
};

// Why a package may not hold the entry name (relative, normalised) of the given kind, or nothing:
// no entry may lie in a folder of own_data or be one, and an entry on the way to one must be a
// folder, so that no package replaces, adds to or redirects what the program keeps there.
std::optional<std::string> ownDataRefusal(const std::filesystem::path& name, bool is_folder,
                                          const std::vector<std::filesystem::path>& own_data);

// Unpacks the tar.gz package into folder (which exists and is empty). Only regular files,
// folders and relative symbolic links without ".." are taken (so no chain of links can lead out
// of the folder), none in the program's own data, within the limits and the free space of the
// folder's file system.
Outcome<> unpack(const std::filesystem::path& package, const std::filesystem::path& folder, const Limits& limits);

// Lays the unpacked package in staging over installation: each of its files and links takes the
// place of the installation's entry of the same path, which goes to aside first, and each of its
// folders is merged with the installation's folder of that path (moved in whole where there is
// none). What the package does not hold stays. A package folder where the installation has a
// file or a link, or a file or link where it has a folder, is refused before anything moves, so
// no folder is ever replaced and no link of the installation is followed. On a failure every step
// is undone and the installation is as it was; on success aside holds what was replaced.
Outcome<> layOver(const std::filesystem::path& staging, const std::filesystem::path& installation,
                  const std::filesystem::path& aside);

}  // namespace vrex::framework::package_install
