/*
 * Runs the command-line tool as a child process and checks the JSON lines it prints. run_cli lays
 * out a folder with the tool in app and the input lines in a file, then starts the tool from
 * launch, so that its own folder and the working folder differ. The first test relies on the
 * bridge copied beside the tool; the second leaves that copy out and puts bridges only under the
 * working folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/tests/shell_fixture.h"
#include "vrex_platform/LibraryNames.h"
#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Installs the tool into folder/app (with the stand-in bridge beside it when asked) and runs it
// from folder/launch with the given input lines.
ChildResult run_cli(const fs::path& folder, bool bridge_beside_tool, const std::string& input,
                    const std::map<std::string, std::string>& env = {}) {
  fs::create_directories(folder / "app");
  fs::create_directories(folder / "launch");
  fs::copy_file(ZANTHORE_CLI, folder / "app/zanthore-cli", fs::copy_options::overwrite_existing);
  if (bridge_beside_tool) {
    fs::copy_file(fs::path(FAKE_BRIDGE_DIR) / vrex::platform::kBridgeLibraryFile,
                  folder / "app" / vrex::platform::kBridgeLibraryFile, fs::copy_options::overwrite_existing);
  }
  // The temporary stream is closed at the end of this statement, so the whole input is on disk
  // before the child reads it.
  std::ofstream(folder / "input.jsonl") << input;
  // With exec the tool replaces the shell, so the exit code is the tool's own. Standard error goes
  // to a file, which keeps log lines out of the output the tests search.
  return runChild("/bin/sh",
                  {"-c", "exec \"" + (folder / "app/zanthore-cli").string() + "\" < \"" +
                             (folder / "input.jsonl").string() + "\" 2>\"" + (folder / "stderr.txt").string() + "\""},
                  folder / "launch", env);
}

}  // namespace

TEST(ZanthoreCli, AnswersEachLineAndSkipsMalformedOnes) {
  TempDir root;
  // The environment entry sets the version text that the first answer must carry, so a match shows
  // that the tool did load the bridge beside it.
  const auto result = run_cli(root.path(), true,
                              "{\"id\":1,\"cmd\":\"sdk_version\",\"args\":{}}\n"
                              "this is not json\n"
                              "{\"id\":\"two\",\"cmd\":\"open_external_url\",\"args\":{\"url\":\"ftp://x\"}}\n"
                              "{\"id\":3,\"cmd\":\"no_such_command\"}\n"
                              "{\"id\":4,\"cmd\":\"prepare_for_update\"}\n"
                              "{\"id\":5,\"cmd\":\"frontend_log\",\"args\":" + std::string(70000, '[') + std::string(70000, ']') + "}\n"
                              "{\"id\":6,\"cmd\":\"sdk_version\",\"args\":{}}\n",
                              {{"FAKE_BRIDGE_VERSION_TEXT", "VrexCameraBridge/0.2.0 (VrexCamera SDK 2.0.1)"}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find(R"x({"id":1,"ok":true,"result":"VrexCameraBridge/0.2.0 (VrexCamera SDK 2.0.1)"})x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":null,"ok":false,"error":"invalid request line)"), std::string::npos) << out;
  EXPECT_NE(
      out.find(R"({"id":"two","ok":false,"error":"vrexerr:{\"code\":\"app.unsupported_url_scheme\",\"params\":{}}"})"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":3,"ok":false,"error":"Command no_such_command not found"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":4,"ok":true,"result":null})"), std::string::npos) << out;
  // The clean-up's log line goes to standard error, never among the answers.
  EXPECT_EQ(out.find("Camera cleanup"), std::string::npos) << out;
  // Nested beyond any page's need: refused before parsing, and the next line is answered.
  EXPECT_NE(out.find(R"({"id":null,"ok":false,"error":"invalid request line: the JSON is nested deeper than 512 levels"})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":6,"ok":true,)"), std::string::npos) << out;
  // Seven lines went in and seven line ends must come out: one answer line per request, the two
  // malformed ones included.
  EXPECT_EQ(countOccurrences(out, "\n"), 7);
}

TEST(ZanthoreCli, NeverLoadsABridgePlantedInTheLaunchFolder) {
  TempDir root;
  const fs::path launch = root.path() / "launch";
  make_complete_sdk(launch / "bin");
  make_complete_sdk(launch / "VrexCamera/bin");
  // make_complete_sdk has already created both bin folders, and launch with them, so copy_file
  // finds its target folders.
  for (const auto& folder : {launch, launch / "bin", launch / "VrexCamera/bin"}) {
    fs::copy_file(fs::path(FAKE_BRIDGE_DIR) / vrex::platform::kBridgeLibraryFile,
                  folder / vrex::platform::kBridgeLibraryFile);
  }
  // No bridge is put beside the tool, so the planted copies are the ones it could pick up; the
  // library_unavailable answer shows that it took none.
  const auto result =
      run_cli(root.path(), false, "{\"id\":1,\"cmd\":\"sdk_version\"}\n{\"id\":2,\"cmd\":\"diagnostics\"}\n");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find(R"({"id":1,"ok":false,"error":"vrexerr:{\"code\":\"bridge.library_unavailable\")"),
            std::string::npos)
      << result.output;
  // Diagnostics still lists the launch folder among the candidates.
  EXPECT_NE(result.output.find("\"resource_dirs\":["), std::string::npos);
  EXPECT_NE(result.output.find("\"" + launch.string() + "\""), std::string::npos) << result.output;
}
