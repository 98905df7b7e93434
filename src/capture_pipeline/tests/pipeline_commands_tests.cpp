#include <gtest/gtest.h>

#include <fstream>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Runs a fresh copy of the command tool from its own folder with the given input lines.
ChildResult run_cli(const fs::path& folder, const std::string& input) {
  fs::create_directories(folder / "app");
  fs::copy_file(ZANTHORE_CLI, folder / "app/zanthore-cli", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "input.jsonl") << input;
  return runChild("/bin/sh",
                  {"-c", "exec \"" + (folder / "app/zanthore-cli").string() + "\" < \"" +
                             (folder / "input.jsonl").string() + "\" 2>\"" + (folder / "stderr.txt").string() + "\""},
                  folder);
}

TEST(PipelineCommands, AFreshProgramAnswersItsPipelineCommandsAndWritesNothing) {
  TempDir root;
  const auto result =
      run_cli(root.path(),
              "{\"id\":1,\"cmd\":\"capture_pipeline_status\",\"args\":{}}\n"
              "{\"id\":2,\"cmd\":\"clear_pipeline_session\"}\n"
              "{\"id\":3,\"cmd\":\"capture_pipeline_retry_all\"}\n"
              "{\"id\":4,\"cmd\":\"capture_pipeline_resume_upload\"}\n"
              "{\"id\":5,\"cmd\":\"capture_pipeline_retry_unit\",\"args\":{\"unitId\":\"p1:u1:cam:0:L1:image\"}}\n"
              "{\"id\":6,\"cmd\":\"capture_pipeline_retry_unit\",\"args\":{\"unitId\":7}}\n");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  const std::string expected[] = {
      R"({"id":1,"ok":true,"result":{"active":false,"phase":"idle","pendingEncode":0,"pendingUpload":0,"uploaded":0,"failed":0,"pendingBytes":0,"lastError":"","pausedReason":"","projectId":"","userId":""}})",
      R"({"id":2,"ok":true,"result":null})",
      R"({"id":3,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.session_not_ready\",\"params\":{}}"})",
      R"({"id":4,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.session_not_ready\",\"params\":{}}"})",
      R"({"id":5,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.unknown_unit\",\"params\":{\"unit_id\":\"p1:u1:cam:0:L1:image\"}}"})",
      R"({"id":6,"ok":false,"error":"invalid args `unitId` for command `capture_pipeline_retry_unit`: invalid type: integer `7`, expected a string"})",
  };
  for (const auto& line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_FALSE(fs::exists(root.path() / "app" / "pipeline"));
}

}  // namespace
