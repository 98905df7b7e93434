/*
 * Checks how SDK folders are found, added to the library folders and entered as the working
 * folder, and how paths for output, recordings and simulator files are resolved. The listing tests
 * compare whole ordered lists, because the order decides which SDK is used. Tests that stage
 * folders, choose the working folder or resolve a path take a ProcessStateGuard first, since these
 * depend on or change the state of the process. The rule running through the staging tests is that
 * folders found through the program may be staged, while those found through the launch folder are
 * only listed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/error_code.h"
#include "shell/sdk_staging.h"
#include "shell/tests/shell_fixture.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_testing/ChildProcess.h"

using namespace zanthore;
namespace fs = std::filesystem;

namespace {

// Marks the folders that do not come from the executable, so one list of strings checks both the
// order and the origin.
std::vector<std::string> paths_of(const std::vector<BaseDir>& bases) {
  std::vector<std::string> out;
  for (const auto& base : bases) out.push_back(base.path.string() + (base.from_executable ? "" : " (launch)"));
  return out;
}

std::vector<std::string> strings(const PathList& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

}  // namespace

// The partial folder lacks just the Dunmore plugin, and that is enough to make it incomplete. A
// folder that does not exist is incomplete too, not an error.
TEST(SdkStaging, CompleteFolderNeedsTheCoreAndBothPlugins) {
  TempDir root;
  make_complete_sdk(root.path() / "full");
  touch(root.path() / "partial" / vrex::platform::kCoreLibraryFile);
  touch(root.path() / "partial/plugins/KeloCamera/KeloCameraPlugin.so");
  fs::create_directories(root.path() / "dirs/libVrexCamera.so");  // any entry counts
  fs::create_directories(root.path() / "dirs/plugins/KeloCamera/KeloCameraPlugin.so");
  fs::create_directories(root.path() / "dirs/plugins/Dunmore/DunmorePlugin.so");
  EXPECT_TRUE(sdk_dir_is_complete(root.path() / "full"));
  EXPECT_FALSE(sdk_dir_is_complete(root.path() / "partial"));
  EXPECT_TRUE(sdk_dir_is_complete(root.path() / "dirs"));
  EXPECT_FALSE(sdk_dir_is_complete(root.path() / "absent"));
}

// /opt comes first as the third folder above the program's own, /opt/a/b/app. The resource folder
// is the same place written with a trailing "./", so it adds no entry.
TEST(SdkStaging, CandidateBaseFoldersInOrderWithoutDuplicates) {
  StagingInputs inputs;
  inputs.executable = "/opt/a/b/app/ZanthoreCamera";
  inputs.resource_dir = "/opt/a/b/app/./";
  inputs.current_dir = "/home/op/work";
  EXPECT_EQ(paths_of(candidate_base_dirs(inputs)),
            (std::vector<std::string>{"/opt", "/opt/VrexCamera", "/opt/a/b/app", "/opt/a/b/app/VrexCamera",
                                      "/opt/a/b/app/resources", "/opt/a/b/app/resources/VrexCamera",
                                      "/home/op/work (launch)", "/home/op/work/VrexCamera (launch)",
                                      "/home/op (launch)", "/home/op/VrexCamera (launch)"}));

  // Launched from the program's own folder: listed once, as the program's.
  inputs.executable = "/app/ZanthoreCamera";
  inputs.resource_dir.reset();
  // /app has no third folder above it, so / appears only as the parent of the launch folder.
  inputs.current_dir = "/app";
  EXPECT_EQ(paths_of(candidate_base_dirs(inputs)),
            (std::vector<std::string>{"/app", "/app/VrexCamera", "/app/resources", "/app/resources/VrexCamera",
                                      "/ (launch)", "/VrexCamera (launch)"}));
}

TEST(SdkStaging, SdkBinFoldersInSearchOrder) {
  TempDir root;
  const auto& base = root.path();
  // Made in a different order from the expected one, so the result cannot simply follow creation.
  for (const char* sub : {"_up_/bundle-resources/VrexCamera/bin", "resources/bin", "bin", "bundle-resources/bin"}) {
    make_complete_sdk(base / sub);
  }
  make_complete_sdk(base / "VrexCamera/bin");
  // Takes one plugin away again, which keeps VrexCamera/bin out of the list below.
  fs::remove(base / "VrexCamera/bin/plugins/Dunmore/DunmorePlugin.so");
  EXPECT_EQ(strings(candidate_sdk_bin_dirs(base)),
            (std::vector<std::string>{(base / "bin").string(), (base / "resources/bin").string(),
                                      (base / "bundle-resources/bin").string(),
                                      (base / "_up_/bundle-resources/VrexCamera/bin").string()}));
}

TEST(SdkStaging, SdkUnderTheProgramsResourcesIsStagedAndEntered) {
  ProcessStateGuard restore;
  TempDir root;
  const fs::path exe_folder = root.path() / "x/y/z/app";
  const fs::path sdk = exe_folder / "resources/bin";
  make_complete_sdk(sdk);
  // The launch folder is the temporary root, which holds no SDK itself, so the one found must come
  // from the program's resources.
  StagingInputs inputs{exe_folder / "ZanthoreCamera", std::nullopt, root.path()};

  const std::string path_before = std::getenv("PATH");
  stage_sdk_dirs(inputs);
  const PathList staged = staged_library_dirs();
  // Asserted, because front on an empty list is undefined.
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(staged.front(), sdk / "plugins/Dunmore");
  // PATH finds programs: a folder derived from the program's place (its third ancestor may be /,
  // a home or a checkout) never joins it.
  EXPECT_EQ(std::string(std::getenv("PATH")), path_before);

  // Checks the returned folder and then the real current one, as the function has to do both.
  EXPECT_EQ(select_sdk_working_dir(inputs), sdk);
  EXPECT_EQ(fs::current_path(), sdk);
}

// Both the program's folder and its bin are complete, so this settles which comes first.
TEST(SdkStaging, SdkBesideTheProgramIsTheWorkingFolder) {
  ProcessStateGuard restore;
  TempDir root;
  const fs::path exe_folder = root.path() / "stage";
  make_complete_sdk(exe_folder);
  make_complete_sdk(exe_folder / "bin");
  EXPECT_EQ(select_sdk_working_dir(StagingInputs{exe_folder / "ZanthoreCamera", std::nullopt, root.path()}),
            exe_folder);
  EXPECT_EQ(fs::current_path(), exe_folder);
}

TEST(SdkStaging, FoldersOfTheLaunchFolderAreListedButNeverStaged) {
  ProcessStateGuard restore;
  TempDir root;
  const fs::path launch = root.path() / "downloads";
  // The SDK here is complete and even has the bridge library beside it, so only its origin can
  // keep it from being staged.
  make_complete_sdk(launch / "bin");
  touch(launch / "bin" / vrex::platform::kBridgeLibraryFile);
  StagingInputs inputs{root.path() / "opt/prog/ZanthoreCamera", std::nullopt, launch};

  stage_sdk_dirs(inputs);
  for (const auto& folder : staged_library_dirs()) {
    EXPECT_EQ(folder.string().find(launch.string()), std::string::npos) << folder;
  }
  EXPECT_EQ(std::string(std::getenv("PATH")).find(launch.string()), std::string::npos);
  bool listed = false;
  // Shows that the folder was known and left out on purpose, not overlooked.
  for (const auto& base : candidate_base_dirs(inputs)) listed |= base.path == launch;
  EXPECT_TRUE(listed);
}

TEST(SdkStaging, OutputPaths) {
  ProcessStateGuard restore;
  TempDir root;
  // U+3000 is a blank as well, so this path counts as empty.
  EXPECT_EQ(resolve_output_path(" \t\u3000 ").error(), AppError("app.output_path_empty").to_envelope());

  // The process id keeps test runs at the same time from sharing a folder beside the executable.
  const std::string unique = "vrex-output-" + std::to_string(getpid());
  const auto relative = resolve_output_path("  " + unique + "/shots/a.png ");
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_EQ(relative.value(), exe_dir().value() / unique / "shots/a.png");
  EXPECT_TRUE(fs::is_directory(exe_dir().value() / unique / "shots"));
  // Lies outside the temporary folder, so it has to be removed by hand.
  fs::remove_all(exe_dir().value() / unique);

  const auto absolute = resolve_output_path((root.path() / "deep/er/b.png").string());
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute.value(), root.path() / "deep/er/b.png");
  EXPECT_TRUE(fs::is_directory(root.path() / "deep/er"));
  // Only the folders above the file are created, never the file.
  EXPECT_FALSE(fs::exists(root.path() / "deep/er/b.png"));

  touch(root.path() / "file");
  // A plain file stands where a folder is needed, and the system's text comes back unchanged.
  EXPECT_EQ(resolve_output_path((root.path() / "file/sub/c.png").string()).error(), "Not a directory (os error 20)");
}

TEST(SdkStaging, RecordingPathFollowsTheWorkingFolder) {
  ProcessStateGuard restore;
  TempDir root;
  const auto& x = root.path();
  struct Case {
    fs::path cwd;
    fs::path expected_base;
  };
  // A last folder bin is taken off, and then a VrexCamera above it, in either letter case. Bin/bin
  // loses only one level, so its videos go under Bin.
  const std::vector<Case> cases = {
      {x / "VrexCamera/bin", x}, {x / "bin", x}, {x, x}, {x / "Bin/bin", x / "Bin"}, {x / "vrexcamera/BIN", x},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.cwd);
    fs::current_path(c.cwd);
    // A path of blanks is treated like none at all, and both fall back to the default name.
    for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("  \t")}) {
      const auto path = resolve_recording_path(given, "20240105.mp4");
      ASSERT_TRUE(path.ok()) << path.error();
      EXPECT_EQ(path.value(), c.expected_base / "videos/20240105.mp4") << c.cwd;
      EXPECT_TRUE(fs::is_directory(c.expected_base / "videos"));
    }
  }
  // A path that was given wins over the default name, after trimming.
  const auto given = resolve_recording_path(" " + (x / "rec/one.mp4").string(), "unused.mp4");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given.value(), x / "rec/one.mp4");
}

TEST(SdkStaging, SimulatorFilesNamedRelativeToTheLaunchFolderStayFoundAfterTheFolderChange) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // The paths are resolved as text, without the files existing: "./" disappears, and
  // "../scene.json" climbs from /home/op/zanthore to /home/op.
  const Case cases[] = {
      {"VREX_MVS_SCENARIO", "camera_plugins/kelo/scenarios/demo.json",
       "/home/op/zanthore/camera_plugins/kelo/scenarios/demo.json"},
      {"VREX_DSHOW_SCENARIO", "./demo.json", "/home/op/zanthore/demo.json"},
      {"VREX_SIM_SCENE", "../scene.json", "/home/op/scene.json"},
      {"VREX_MVS_CONTROL", "/tmp/cameras.ctl", "/tmp/cameras.ctl"},  // absolute: as given
      {"VREX_DSHOW_CONTROL", "", ""},                                 // empty: left alone
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv(c.name, c.value->c_str(), 1);
  }
  anchor_launch_relative_paths("/home/op/zanthore");
  for (const auto& c : cases) {
    const char* now = std::getenv(c.name);
    ASSERT_NE(now, nullptr) << c.name;
    EXPECT_EQ(std::string(now), *c.expected) << c.name;
    ::unsetenv(c.name);
  }
  // The loop above has unset the variables, so this second call shows that none is created.
  anchor_launch_relative_paths("/home/op/zanthore");
  EXPECT_EQ(std::getenv("VREX_MVS_SCENARIO"), nullptr) << "an unset variable stays unset";
}
