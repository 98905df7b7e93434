// The build's staged installation, read as it would ship. It runs only in the default build: the
// sanitizer builds stage no more than their tests need.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

// The build's staged installation is what ships: its programs alone (test programs live in the
// build's tests folder), each program and library finding its neighbours through $ORIGIN only, so
// that a copied installation never loads the build's libraries or plug-ins.
TEST(StagedInstallation, HoldsItsProgramsAloneEachFindingItsLibrariesBesideItself) {
  const fs::path stage = VREX_STAGE_DIR;
  std::set<std::string> programs;
  std::size_t libraries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(stage)) {
    if (!entry.is_regular_file()) continue;
    char magic[4] = {};
    std::ifstream(entry.path(), std::ios::binary).read(magic, sizeof magic);
    if (magic[0] != '\x7f' || std::string(magic + 1, 3) != "ELF") continue;
    const std::string name = fs::relative(entry.path(), stage).string();
    if (name.ends_with(".so")) {
      ++libraries;
    } else {
      programs.insert(name);
    }
    const ChildResult dynamic = runChild("/usr/bin/readelf", {"-d", entry.path().string()}, stage);
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.output;
    std::istringstream lines(dynamic.output);
    for (std::string line; std::getline(lines, line);) {
      const auto open = line.find("path: [");
      if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
      ASSERT_NE(open, std::string::npos) << line;
      std::istringstream runpath(line.substr(open + 7, line.rfind(']') - open - 7));
      for (std::string folder; std::getline(runpath, folder, ':');) {
        EXPECT_TRUE(folder.starts_with("$ORIGIN")) << name << " searches " << folder;
      }
    }
  }
  EXPECT_EQ(programs, (std::set<std::string>{"ZanthoreCamera", "bin/vrex", "vrexcam", "zanthore-cli"}));
  EXPECT_GE(libraries, 5u) << "the core, the bridge, the plug-ins and the industrial SDK";
}
