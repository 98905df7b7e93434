// Unpacking a verified update package and swapping it into the installation.
#pragma once

#include "vrex_framework/Outcome.h"

#include <filesystem>

namespace vrex::framework::package_install {

// Unpacks the tar.gz package into folder (which exists and is empty). Only regular files,
// folders and symbolic links that stay inside the folder are taken.
Outcome<> unpack(const std::filesystem::path& package, const std::filesystem::path& folder);

// Moves every top-level entry of staging into installation by rename; an entry it replaces goes
// to aside first. On a failure every step is undone and the installation is as it was.
Outcome<> swapIn(const std::filesystem::path& staging, const std::filesystem::path& installation,
                 const std::filesystem::path& aside);

}  // namespace vrex::framework::package_install
