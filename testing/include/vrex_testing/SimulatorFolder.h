// The simulated industrial cameras of a test process and the scene they see: the scenario file and
// the scene file lie in one folder of the process under the system's temporary folder, named to
// the simulators through VREX_MVS_SCENARIO and VREX_SIM_SCENE and removed when the process ends.
// The simulators read their variables when the bridge first enumerates, so both are fixed for the
// whole process: call this once, at static initialisation.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline std::filesystem::path simulatorFolder(const std::string& name, const std::string& scenario) {
    namespace fs = std::filesystem;
    static fs::path folder;
    folder = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "scenario.json") << scenario;
    ::setenv("VREX_MVS_SCENARIO", (folder / "scenario.json").c_str(), 1);
    ::setenv("VREX_SIM_SCENE", (folder / "scene.json").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    });
    return folder;
}
