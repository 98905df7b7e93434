// Copies of the staged installation in a folder of a test's own, hard-linked where the file system
// allows and copied otherwise, so that the log, pipeline and capture folders a program makes beside
// itself, and whatever a test puts among the plug-ins, are the test's.
#pragma once

#include <filesystem>
#include <initializer_list>

// The named entries of the staged installation (folders whole) in `folder`.
inline void copyStaged(const std::filesystem::path& stage, const std::filesystem::path& folder,
                       std::initializer_list<const char*> names) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const char* name : names) {
        std::error_code linked;
        fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
        if (linked) fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

// zanthore-cli beside the SDK core, the bridge and the plug-ins; the path of the copied program.
inline std::filesystem::path stageCopy(const std::filesystem::path& stage, const std::filesystem::path& folder) {
    copyStaged(stage, folder, {"zanthore-cli", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"});
    return folder / "zanthore-cli";
}
