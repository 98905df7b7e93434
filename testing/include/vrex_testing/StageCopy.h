// A copy of the staged installation in a folder of a test's own: zanthore-cli beside the SDK core,
// the bridge and the plug-ins, hard-linked where the file system allows and copied otherwise, so
// that the log, pipeline and capture folders the program makes beside itself are the test's.
#pragma once

#include <filesystem>

inline std::filesystem::path stageCopy(const std::filesystem::path& stage, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const char* name : {"zanthore-cli", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"}) {
        std::error_code linked;
        fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
        if (linked) fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    return folder / "zanthore-cli";
}
