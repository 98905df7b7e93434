/*
 * Drives the zanthore-cli binary from outside: JSON request lines go to its standard input, and
 * the tests check the reply and event lines it prints, its exit code and the files it leaves on
 * disk. Every test copies the binary into an app folder under its own temporary root, so pipeline
 * data beside the executable starts from a known state. Three tests hand over a whole script of
 * requests and inspect the output after exit. The last one seeds a manifest and unit files first,
 * then holds a live session so that the disk can be checked between two calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture_pipeline/pipeline_store.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"

namespace fs = std::filesystem;

namespace {

// Runs a fresh copy of the command tool from its own folder with the given input lines.
ChildResult run_cli(const fs::path& folder, const std::string& input) {
  // The tool gets no data path from these tests; it works with the pipeline folder beside its own
  // executable. Copying it under the test's root therefore keeps one test's data away from
  // another's.
  fs::create_directories(folder / "app");
  fs::copy_file(ZANTHORE_CLI, folder / "app/zanthore-cli", fs::copy_options::overwrite_existing);
  // The stream is a temporary, destroyed at the end of this statement, so the input is flushed and
  // closed before the shell opens it.
  std::ofstream(folder / "input.jsonl") << input;
  // With exec the program takes the shell's place, so the exit code is its own. Standard error
  // goes to a file, which keeps log text out of the output that the tests search for JSON lines.
  // The inner quotes let the paths contain spaces.
  return runChild("/bin/sh",
                  {"-c", "exec \"" + (folder / "app/zanthore-cli").string() + "\" < \"" +
                             (folder / "input.jsonl").string() + "\" 2>\"" + (folder / "stderr.txt").string() + "\""},
                  folder);
}

// Sends fifteen requests to a program that has no session and no stored manifest. They fall into
// three groups: calls that succeed while idle, calls refused for the pipeline's state with a
// vrexerr code, and calls whose arguments have the wrong shape, refused with a text naming the
// argument and the command.
TEST(PipelineCommands, AFreshProgramAnswersItsPipelineCommandsAndWritesNothing) {
  TempDir root;
  // Some inputs differ in one detail to reach different checks. For set_pipeline_session, a
  // request of 7 fails on type, {} fails on the first absent field, and a userId of two spaces has
  // the right shape but counts as an incomplete session. Request 14 nests 100000 brackets against
  // a limit of 512.
  const auto result =
      run_cli(root.path(),
              "{\"id\":1,\"cmd\":\"capture_pipeline_status\",\"args\":{}}\n"
              "{\"id\":2,\"cmd\":\"clear_pipeline_session\"}\n"
              "{\"id\":3,\"cmd\":\"capture_pipeline_retry_all\"}\n"
              "{\"id\":4,\"cmd\":\"capture_pipeline_resume_upload\"}\n"
              "{\"id\":5,\"cmd\":\"capture_pipeline_retry_unit\",\"args\":{\"unitId\":\"p1:u1:cam:0:L1:image\"}}\n"
              "{\"id\":6,\"cmd\":\"capture_pipeline_retry_unit\",\"args\":{\"unitId\":7}}\n"
              // Malformed arguments of the session, clearing and cancelling commands.
              "{\"id\":7,\"cmd\":\"set_pipeline_session\",\"args\":{\"request\":7}}\n"
              "{\"id\":8,\"cmd\":\"set_pipeline_session\",\"args\":{\"request\":{}}}\n"
              "{\"id\":9,\"cmd\":\"set_pipeline_session\",\"args\":{\"request\":{\"serverHost\":\"https://api.example\","
              "\"authToken\":\"t\",\"projectId\":\"p1\",\"userId\":\"  \"}}}\n"
              "{\"id\":10,\"cmd\":\"clear_capture_cache\",\"args\":{\"mode\":\"bogus\"}}\n"
              "{\"id\":11,\"cmd\":\"clear_capture_cache\",\"args\":{\"mode\":\"all\",\"force\":\"yes\"}}\n"
              "{\"id\":12,\"cmd\":\"capture_pipeline_cancel_batch\",\"args\":{\"batchId\":7}}\n"
              "{\"id\":13,\"cmd\":\"capture_pipeline_cancel_batch\",\"args\":{}}\n"
              "{\"id\":14,\"cmd\":\"set_pipeline_session\",\"args\":{\"request\":" + std::string(100000, '[') + "}}\n"
              // Before any session a cancelled batch is marked in memory alone.
              "{\"id\":15,\"cmd\":\"capture_pipeline_cancel_batch\",\"args\":{\"batchId\":\"b1\"}}\n");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  // Request 14 is answered with a null id because the line is rejected as a whole, before its id
  // can be used. The reply to 15 then shows that a rejected line does not stop the program from
  // reading the next one.
  const std::string expected[] = {
      R"({"id":1,"ok":true,"result":{"active":false,"phase":"idle","pendingEncode":0,"pendingUpload":0,"uploaded":0,"unregistered":0,"failed":0,"interrupted":0,"pendingBytes":0,"lastError":"","pausedReason":"","projectId":"","userId":""}})",
      R"({"id":2,"ok":true,"result":null})",
      R"({"id":3,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.session_not_ready\",\"params\":{}}"})",
      R"({"id":4,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.session_not_ready\",\"params\":{}}"})",
      R"({"id":5,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.unknown_unit\",\"params\":{\"unit_id\":\"p1:u1:cam:0:L1:image\"}}"})",
      R"({"id":6,"ok":false,"error":"invalid args `unitId` for command `capture_pipeline_retry_unit`: invalid type: integer `7`, expected a string"})",
      R"({"id":7,"ok":false,"error":"invalid args `request` for command `set_pipeline_session`: invalid type: integer `7`, expected struct SetPipelineSessionRequest"})",
      R"({"id":8,"ok":false,"error":"invalid args `request` for command `set_pipeline_session`: missing field `serverHost`"})",
      R"({"id":9,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.session_incomplete\",\"params\":{}}"})",
      R"({"id":10,"ok":false,"error":"invalid args `mode` for command `clear_capture_cache`: unknown variant `bogus`, expected one of `uploaded_only`, `all`, `interrupted`"})",
      R"({"id":11,"ok":false,"error":"invalid args `force` for command `clear_capture_cache`: invalid type: string \"yes\", expected a boolean"})",
      R"({"id":12,"ok":false,"error":"invalid args `batchId` for command `capture_pipeline_cancel_batch`: invalid type: integer `7`, expected a string"})",
      R"({"id":13,"ok":false,"error":"invalid args `batchId` for command `capture_pipeline_cancel_batch`: command capture_pipeline_cancel_batch missing required key batchId"})",
      R"({"id":null,"ok":false,"error":"invalid request line: the JSON is nested deeper than 512 levels"})",
      R"({"id":15,"ok":true,"result":{"active":false,"phase":"idle","pendingEncode":0,"pendingUpload":0,"uploaded":0,"unregistered":0,"failed":0,"interrupted":0,"pendingBytes":0,"lastError":"","pausedReason":"","projectId":"","userId":""}})",
  };
  // Each expected text is looked up on its own, so this loop does not check the order of the
  // replies. The id inside each text ties it to its request.
  for (const auto& line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // This is the folder where the last test of this file places its store, so its absence means no
  // request above created one.
  EXPECT_FALSE(fs::exists(root.path() / "app" / "pipeline"));
}

// A page signing out ends the pipeline session it set, not one another page set since; every page
// is told when the program's session changes.
TEST(PipelineCommands, ClearingEndsOnlyTheSessionTheCallerSetAndEveryChangeIsTold) {
  TempDir root;
  // The token is the one part that varies, so it alone tells the caller that set the session from
  // the stale one.
  const auto session = [](const std::string& token) {
    return "{\"request\":{\"serverHost\":\"https://api.example\",\"authToken\":\"" + token +
           "\",\"projectId\":\"p1\",\"userId\":\"u1\"}}";
  };
  const auto result = run_cli(root.path(),
                              "{\"id\":1,\"cmd\":\"set_pipeline_session\",\"args\":" + session("t-2") + "}\n"
                              "{\"id\":2,\"cmd\":\"clear_pipeline_session\",\"args\":" + session("t-1") + "}\n"
                              "{\"id\":3,\"cmd\":\"capture_pipeline_status\"}\n"
                              "{\"id\":4,\"cmd\":\"clear_pipeline_session\",\"args\":" + session("t-2") + "}\n"
                              "{\"id\":5,\"cmd\":\"capture_pipeline_status\"}\n");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Events share standard output with the replies. They are told apart by their first key, "event"
  // where a reply starts with "id".
  std::vector<std::string> events;
  std::istringstream output(result.output);
  for (std::string line; std::getline(output, line);) {
    if (line.starts_with("{\"event\"")) events.push_back(line);
  }
  // Comparing the whole list also catches extra or reordered events: the refused clear with t-1
  // must add none. Setting the session moves the claim to 2, and a clear that carries no claim
  // moves it on to 3.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"pipeline-session-changed","payload":{"claim":2,"session":{"projectId":"p1","userId":"u1"}}})",
                        R"({"event":"pipeline-session-changed","payload":{"claim":3,"session":null}})"}));
  // The stale call left the session; the call of the one that set it ended it.
  EXPECT_NE(result.output.find(R"({"id":3,"ok":true,"result":{"active":true)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find(R"({"id":5,"ok":true,"result":{"active":false)"), std::string::npos) << result.output;
}

// The workspace's claim through the program's own command table: setting a pipeline session begins
// an entry with a new claim, answered to a page that sent its own; a command with the claim another entry replaced is refused and changes
// nothing, and one whose claim is no number is refused as a bad argument; workspace_claim reads what
// the program holds. The sign-out of the current claim's page keeps its claim.
TEST(PipelineCommands, ACommandWithAReplacedClaimIsRefusedAndChangesNothing) {
  TempDir root;
  // The claim is pasted in as raw JSON beside the request, not inside it, so "0" becomes the
  // number 0. An empty string leaves the key out altogether.
  const auto session = [](const std::string& project, const std::string& claim) {
    return "{\"request\":{\"serverHost\":\"https://api.example\",\"authToken\":\"t\",\"projectId\":\"" + project +
           "\",\"userId\":\"u1\"}" + (claim.empty() ? "" : ",\"claim\":" + claim) + "}";
  };
  // The first set brings the claim to 2 and the second to 3, although the second sent 0: setting a
  // session is not refused for an old claim. Requests 3 and 4 still carry 2 and are refused, and
  // request 5 confirms that p2 and claim 3 survived them. Request 6 sends 3 as a string, which
  // fails on type before the missing upload state matters. Request 7 carries the current number
  // and ends the session.
  const auto result = run_cli(root.path(),
                              "{\"id\":1,\"cmd\":\"set_pipeline_session\",\"args\":" + session("p1", "") + "}\n"
                              "{\"id\":2,\"cmd\":\"set_pipeline_session\",\"args\":" + session("p2", "0") + "}\n"
                              "{\"id\":3,\"cmd\":\"clear_capture_cache\",\"args\":{\"mode\":\"all\",\"force\":true,\"claim\":2}}\n"
                              "{\"id\":4,\"cmd\":\"clear_pipeline_session\",\"args\":" + session("p2", "2") + "}\n"
                              "{\"id\":5,\"cmd\":\"workspace_claim\"}\n"
                              "{\"id\":6,\"cmd\":\"capture_pipeline_retry_all\",\"args\":{\"claim\":\"3\"}}\n"
                              "{\"id\":7,\"cmd\":\"clear_pipeline_session\",\"args\":" + session("p2", "3") + "}\n"
                              "{\"id\":8,\"cmd\":\"workspace_claim\"}\n");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The backslashes are literal: the error is itself JSON text held in a JSON string, so its
  // quotes appear escaped in the output.
  const std::string stale = R"(vrexerr:{\"code\":\"workspace.claim_stale\",\"params\":{}})";
  // The newline after the first text is what proves that no claim follows, since the search
  // accepts a match anywhere. The event for p1 cannot satisfy it by accident, because that line
  // ends in three braces rather than two. The last two texts show the session gone while the claim
  // stays at 3, unlike a clear sent without a claim.
  const std::string expected[] = {
      // A client without a claim gets the status alone, a page that sent its claim the new one.
      R"("projectId":"p1","userId":"u1"}})" "\n",
      R"("projectId":"p2","userId":"u1","claim":3}})",
      R"({"id":3,"ok":false,"error":")" + stale + "\"}",
      R"({"id":4,"ok":false,"error":")" + stale + "\"}",
      R"({"id":5,"ok":true,"result":{"claim":3,"previewPort":null,"session":{"projectId":"p2","userId":"u1"},"workspace":null}})",
      R"({"id":6,"ok":false,"error":"invalid args `claim` for command `capture_pipeline_retry_all`: invalid type: string \"3\", expected u64"})",
      R"({"id":7,"ok":true,"result":null})",
      R"({"id":8,"ok":true,"result":{"claim":3,"previewPort":null,"session":null,"workspace":null}})",
      R"({"event":"pipeline-session-changed","payload":{"claim":3,"session":null}})",
  };
  for (const auto& line : expected) EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

}  // namespace

namespace zanthore {
namespace {

// Clearing the cache and cancelling a batch through zanthore-cli, one call after the other, on a
// program folder whose session project holds two encoded units and an uploaded one.
TEST(PipelineCommands, ClearingNeedsConfirmationForUnitsNotUploadedAndCancellingRemovesTheBatch) {
  TempDir root;
  const fs::path program = root.path() / "app";
  fs::create_directories(program);
  fs::copy_file(ZANTHORE_CLI, program / "zanthore-cli");
  std::vector<PipelineUnit> units;
  // The device name goes into both the unit id and the folder, so the three units share no files.
  // Their order matters below, where units[0] is an encoded unit and units[2] the uploaded one.
  for (const auto& [device, state] : std::vector<std::pair<std::string, PipelineUnitState>>{
           {"cam-1", PipelineUnitState::Encoded},
           {"cam-2", PipelineUnitState::Encoded},
           {"cam-3", PipelineUnitState::Uploaded}}) {
    PipelineUnit unit = testing_support::sample_unit();
    const fs::path folder = program / "vrex/3dmapping/u1/p1/capture" / device / "2/L1";
    unit.unit_id = "p1:u1:" + device + ":2:L1:image";
    unit.device_id = device;
    unit.state = state;
    // Its location registered: nothing is sent to the service here.
    unit.device_location_synced = state == PipelineUnitState::Uploaded;
    unit.raw_path = (folder / "frames.raw").string();
    unit.video_path = (folder / "video.mp4").string();
    unit.thumb_path = (folder / "thumb.jpg").string();
    unit.package_manifest_path = (folder / "manifest.json").string();
    unit.stamp();
    // The raw frames path is set but no file is written for it, so each unit has exactly three
    // files on disk.
    for (const auto* path : {&unit.video_path, &unit.thumb_path, &unit.package_manifest_path}) {
      testing_support::write_text(*path, "kept until removed");
    }
    units.push_back(unit);
  }
  // The manifest has to be on disk before the session is set, since the counts in that first reply
  // come from it. Its project, p1, must match the session's project.
  PipelineStore store(program / "pipeline", program / "vrex/3dmapping");
  ASSERT_TRUE(pipeline_store::persist(store, PipelineManifest{"p1", units, ""}));

  LineSession cli(program / "zanthore-cli", root.path() / "stderr.txt");
  // The arguments are inserted as raw JSON, so callers pass a complete object.
  const auto call = [&](int id, const std::string& command, const std::string& args) {
    return cli.exchange(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}");
  };
  const std::string session = call(1, "set_pipeline_session",
                                   R"({"request":{"serverHost":"https://api.example","authToken":"token-1",)"
                                   R"("projectId":"p1","userId":"u1"}})");
  EXPECT_NE(session.find(R"("pendingUpload":2,"uploaded":1,"unregistered":0,"failed":0)"), std::string::npos)
      << session;
  // Without force, mode all is refused while units still wait for upload. The count is 2, for
  // cam-1 and cam-2; the uploaded cam-3 is left out. The refusal must also delete nothing, as the
  // next call still finds cam-3 to clear.
  EXPECT_EQ(call(2, "clear_capture_cache", R"({"mode":"all"})"),
            R"({"id":2,"ok":false,"error":"vrexerr:{\"code\":\"pipeline.clear_cache_needs_confirm\",)"
            R"(\"params\":{\"count\":\"2\"}}"})");
  const std::string cleared = call(3, "clear_capture_cache", R"({"mode":"uploaded_only"})");
  EXPECT_NE(cleared.find(R"("pendingUpload":2,"uploaded":0,)"), std::string::npos) << cleared;
  // Checked while the program is still running, because the cancellation that follows removes the
  // encoded units' files too.
  EXPECT_FALSE(fs::exists(units[2].video_path));
  EXPECT_TRUE(fs::exists(units[0].video_path));
  // No line here sets a batch on the units, so batch-7 has to be the one that sample_unit gives
  // them. Pending uploads falling from 2 to 0 shows that both encoded units belonged to it.
  const std::string cancelled = call(4, "capture_pipeline_cancel_batch", R"({"batchId":"batch-7"})");
  EXPECT_NE(cancelled.find(R"("pendingUpload":0,"uploaded":0,"unregistered":0,"failed":0,)"), std::string::npos)
      << cancelled;
  // Ending the program first means the files, the manifest and the log below are read in their
  // final state.
  EXPECT_EQ(cli.finish(), 0);

  for (const PipelineUnit& unit : units) {
    for (const auto* path : {&unit.video_path, &unit.thumb_path, &unit.package_manifest_path}) {
      EXPECT_FALSE(fs::exists(*path)) << *path;
    }
  }
  // The manifest is still there to be read; it is its list of units that has become empty.
  EXPECT_TRUE(pipeline_store::read_manifest(store, "p1")->units.empty());
  // The 3 matches cam-3's video, thumbnail and package manifest, the files removed by the
  // uploaded_only call.
  EXPECT_NE(readFile(root.path() / "stderr.txt").find("CapturePipeline: cleared 3 cached files."), std::string::npos);
}

}  // namespace
}  // namespace zanthore
