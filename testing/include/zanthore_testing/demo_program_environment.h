#pragma once
// The environment of a program started by a test with the demo's simulated cameras: a runtime
// folder of its own (so that it runs beside other programs of the test run, never as their second
// instance), its data below the test's folder, and the demo's camera scenarios. The test program
// defines KELO_DEMO_SCENARIO and DUNMORE_DEMO_SCENARIO (its CMakeLists.txt).

#include <filesystem>
#include <map>
#include <string>

namespace zanthore::testing_support {

inline std::map<std::string, std::string> demo_program_environment(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {{"XDG_RUNTIME_DIR", (folder / "run").string()},
          {"XDG_DATA_HOME", (folder / "data").string()},
          {"VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO},
          {"VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO}};
}

}  // namespace zanthore::testing_support
