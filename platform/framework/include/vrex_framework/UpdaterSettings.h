// The updater's part of the application configuration: where to ask for a newer version, the
// key that every downloaded package must be signed with and what no package may touch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vrex::framework {

struct UpdaterSettings {
    // Manifest URLs, asked in order.
    std::vector<std::string> endpoints;
    // Base64 of a two-line minisign public-key file (comment line, key line).
    std::string pubkey;
    // How the Windows build runs its installer; kept so the configuration keeps its shape.
    std::string windows_install_mode = "passive";
    // Folders of the installation, relative to it, where the program keeps data of its own; a
    // package holding anything there is refused. The update-keys folder always counts.
    std::vector<std::filesystem::path> own_data;
};

}  // namespace vrex::framework
