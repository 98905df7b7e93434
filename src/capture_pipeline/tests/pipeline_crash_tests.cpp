// Nothing is lost at a crash: pipeline_crash_helper runs the real pipeline on a copy of the staged
// installation, uploads one unit, takes a second to a named point and is killed there with
// SIGKILL; then zanthore-cli from that copy sets the session, resumes the uploads and is watched
// until every unit has settled. Each unit must end in its state, each finished capture must be
// in the cloud stand-in's store and registered exactly once, and nothing uploaded before the
// crash goes up again.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture_pipeline/pipeline_store.h"
#include "common/error_code.h"
#include "cloud_standin.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/LoopbackListener.h"
#include "vrex_testing/StageCopy.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/video_probe.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using S = PipelineUnitState;

constexpr char kEmail[] = "operator@example.com";
constexpr char kUnitFolder[] = "vrex/3dmapping/u1/p1/capture/";

json call(LineSession& cli, int id, const std::string& command, const json& args = json::object()) {
  const std::string answer = cli.exchange(json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  return answer.empty() ? json() : json::parse(answer, nullptr, false);
}

std::string remote(const std::string& device, const std::string& file) {
  return kUnitFolder + device + "/0/L1/" + file;
}

int puts_of(const cloud_standin::CloudStandin& standin, const std::string& name) {
  int count = 0;
  for (const auto& request : standin.requests()) {
    count += request.server == "store" && request.method == "PUT" && request.path == "/" + name ? 1 : 0;
  }
  return count;
}

int registrations_of(const cloud_standin::CloudStandin& standin, const std::string& device) {
  int count = 0;
  for (const json& body : standin.registrations()) {
    for (const json& entry : body.value("list", json::array())) count += entry.value("deviceId", "") == device ? 1 : 0;
  }
  return count;
}

TEST(PipelineCrash, AFreshProcessFinishesWhatTheKilledOneLeft) {
  struct Row {
    std::string point;
    PipelineUnitState state;  // of the second unit afterwards
    std::string error_code;  // of its error text
    std::string counters;    // in the recovery line
    int video_puts;          // of the second unit's video, the one cut off included
  };
  const Row rows[] = {
      {"mid-spill", S::FailedEncode, "pipeline.capture_incomplete", "recovered=0, failed=1, deletedRaw=0, deletedPart=1", 0},
      {"spilled", S::Uploaded, "", "recovered=1, failed=0, deletedRaw=0, deletedPart=0", 1},
      {"mid-encode", S::Uploaded, "", "recovered=0, failed=0, deletedRaw=0, deletedPart=0", 1},
      {"manifest-not-index", S::Uploaded, "", "recovered=0, failed=0, deletedRaw=1, deletedPart=0", 1},
      {"mid-put", S::Uploaded, "", "recovered=0, failed=0, deletedRaw=0, deletedPart=0", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    const fs::path install = fs::path(PIPELINE_CRASH_WORK_DIR) / (std::to_string(getpid()) + "-" + row.point);
    fs::remove_all(install);
    const fs::path cli_program = stageCopy(VREX_STAGE_DIR, install);
    cloud_standin::Config config;
    config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
    cloud_standin::CloudStandin standin(config);
    const std::string token = *standin.issueToken(kEmail);

    {
      LineSession helper(PIPELINE_CRASH_HELPER, install / "helper.err",
                         {{"CRASH_PROGRAM_FOLDER", install.string()},
                          {"CRASH_API_URL", standin.apiUrl()},
                          {"CRASH_TOKEN", token},
                          {"CRASH_POINT", row.point}});
      ASSERT_EQ(helper.exchange("first", 120s), "READY first-uploaded") << readFile(install / "helper.err");
      if (row.point == "mid-put") {
        cloud_standin::Fault stall;
        stall.route = "/store";
        stall.kind = cloud_standin::FaultKind::StallBeforeHeaders;
        stall.times = 1;
        stall.stallMs = 120000;
        standin.addFault(stall);
      }
      ASSERT_EQ(helper.exchange("go", 120s), "READY " + row.point) << readFile(install / "helper.err");
      if (row.point == "mid-put") {
        ASSERT_TRUE(vrex::testing::waitUntil([&] { return puts_of(standin, remote("cam-b", "video.mp4")) == 1; }, 30s));
      }
    }  // killed with SIGKILL here

    const fs::path orphan = install / kUnitFolder / "gone/0/L1/frames.raw";
    fs::create_directories(orphan.parent_path());
    std::ofstream(orphan) << "left by an earlier run";

    const bool failed = row.state == S::FailedEncode;
    {
      LineSession cli(cli_program, install / "cli.err");
      const json session = call(cli, 1, "set_pipeline_session",
                                {{"request",
                                  {{"serverHost", standin.apiUrl()},
                                   {"authToken", token},
                                   {"projectId", "p1"},
                                   {"userId", "u1"}}}});
      ASSERT_EQ(session["ok"], true) << session.dump();
      EXPECT_EQ(session["result"]["active"], true);
      ASSERT_EQ(call(cli, 2, "capture_pipeline_resume_upload")["ok"], true);
      json status;
      const bool settled = vrex::testing::waitUntil(
          [&] {
            status = call(cli, 3, "capture_pipeline_status")["result"];
            return status.is_object() && status["phase"] == "idle" &&
                   status["uploaded"].get<int>() + status["failed"].get<int>() == 2;
          },
          90s);
      ASSERT_TRUE(settled) << status.dump() << "\n" << readFile(install / "cli.err");
      EXPECT_EQ(status["failed"], failed ? 1 : 0);
      if (!failed) {
        EXPECT_TRUE(vrex::testing::waitUntil([&] { return registrations_of(standin, "cam-b") > 0; }, 20s));
      }
      EXPECT_EQ(cli.finish(), 0);
    }

    const std::string log = readFile(install / "cli.err");
    EXPECT_NE(log.find("CapturePipeline: recovery complete. project='p1', " + row.counters), std::string::npos) << log;
    EXPECT_NE(log.find("CapturePipeline: reclaimed 1 orphan raw file(s)."), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(orphan));

    PipelineStore store(install / "pipeline", install / "vrex/3dmapping");
    const PipelineManifest manifest = pipeline_store::read_manifest(store, "p1").value();
    ASSERT_EQ(manifest.units.size(), 2u);
    for (const PipelineUnit& unit : manifest.units) {
      const bool second = unit.device_id == "cam-b";
      EXPECT_EQ(unit.state, second ? row.state : S::Uploaded) << unit.unit_id;
      const std::string error_code = second ? row.error_code : "";
      EXPECT_EQ(unit.error, error_code.empty() ? "" : AppError(error_code).to_envelope());
      EXPECT_FALSE(fs::exists(unit.raw_path));
      EXPECT_FALSE(fs::exists(fs::path(unit.raw_path).replace_extension("raw.part")));
    }

    // The first unit went up once, before the crash; the second as the row says.
    EXPECT_EQ(puts_of(standin, remote("cam-a", "video.mp4")), 1);
    EXPECT_EQ(puts_of(standin, remote("cam-a", "thumb.jpg")), 1);
    EXPECT_EQ(registrations_of(standin, "cam-a"), 1);
    EXPECT_EQ(puts_of(standin, remote("cam-b", "video.mp4")), row.video_puts);
    EXPECT_EQ(puts_of(standin, remote("cam-b", "thumb.jpg")), failed ? 0 : 1);
    EXPECT_EQ(registrations_of(standin, "cam-b"), failed ? 0 : 1);
    if (!failed) {
      const fs::path video = install / remote("cam-b", "video.mp4");
      video_probe::expect_package_video(video, 128, 96, 24);
      ASSERT_TRUE(standin.object(remote("cam-b", "video.mp4")));
      EXPECT_EQ(standin.object(remote("cam-b", "video.mp4"))->bytes, readFile(video));
      EXPECT_TRUE(fs::exists(install / remote("cam-b", "manifest.json")));
    }
    if (!HasFailure()) fs::remove_all(install);
  }
}

// Two programs on one installation, where the single-instance guard could not be had: while the
// helper captures, zanthore-cli from the same installation enters the project. The store is the
// helper's, so the second program's recovery and its entry into the workspace are refused and say
// why, instead of taking the unit being captured for a leftover and deleting its part file, or the
// broker session for its own; the helper's units complete and upload.
TEST(PipelineCrash, ASecondProgramEnteringTheProjectLeavesTheFirstsCaptureAlone) {
  const fs::path install = fs::path(PIPELINE_CRASH_WORK_DIR) / (std::to_string(getpid()) + "-beside-another");
  fs::remove_all(install);
  const fs::path cli_program = stageCopy(VREX_STAGE_DIR, install);
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
  cloud_standin::CloudStandin standin(config);
  const std::string token = *standin.issueToken(kEmail);

  LineSession helper(PIPELINE_CRASH_HELPER, install / "helper.err",
                     {{"CRASH_PROGRAM_FOLDER", install.string()},
                      {"CRASH_API_URL", standin.apiUrl()},
                      {"CRASH_TOKEN", token},
                      {"CRASH_POINT", "beside-another"}});
  ASSERT_EQ(helper.exchange("first", 120s), "READY first-uploaded") << readFile(install / "helper.err");
  ASSERT_EQ(helper.exchange("go", 120s), "READY beside-another") << readFile(install / "helper.err");
  {
    LineSession cli(cli_program, install / "cli.err");
    const json session = call(cli, 1, "set_pipeline_session",
                              {{"request",
                                {{"serverHost", standin.apiUrl()},
                                 {"authToken", token},
                                 {"projectId", "p1"},
                                 {"userId", "u1"}}}});
    // Whatever it answered, the helper is then asked to finish its capture.
    const auto refused = parse_envelope(session.value("error", ""));
    EXPECT_TRUE(refused) << session.dump();
    if (refused) {
      EXPECT_EQ(refused->code(), "pipeline.store_held");
      EXPECT_EQ(refused->params().at("path"), (install / "pipeline" / "store.lock").string());
    }
    // Nor does it enter the workspace, whatever its page sends: its broker session would take over
    // the first one's, which drives the projectors of the capture.
    std::uint16_t broker_port = 0;
    const int broker = vrex::testing::listenOnLoopback(4, broker_port);
    ASSERT_GE(broker, 0);
    const json entered = call(cli, 2, "enter_workspace_mqtt",
                              {{"request",
                                {{"businessUsername", "u1"},
                                 {"projectId", "p1"},
                                 {"brokerUri", "mqtt://127.0.0.1:" + std::to_string(broker_port)},
                                 {"mqttUsername", "broker-user"},
                                 {"mqttPassword", "broker-secret"},
                                 {"clientId", "vrex_3dmapping_pc_0_cli"},
                                 {"deviceId", "cli-pc"}}}});
    const auto not_entered = parse_envelope(entered.value("error", ""));
    EXPECT_TRUE(not_entered && not_entered->code() == "pipeline.store_held") << entered.dump();
    pollfd pending{broker, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the second program reached the broker";
    ::close(broker);
    EXPECT_EQ(cli.finish(), 0);
  }
  EXPECT_NE(readFile(install / "cli.err").find("is held by another program"), std::string::npos)
      << readFile(install / "cli.err");

  ASSERT_EQ(helper.exchange("on", 120s), "READY second-uploaded") << readFile(install / "helper.err");
  EXPECT_EQ(puts_of(standin, remote("cam-b", "video.mp4")), 1);
  EXPECT_EQ(registrations_of(standin, "cam-b"), 1);
  PipelineStore store(install / "pipeline", install / "vrex/3dmapping");
  const PipelineManifest manifest = pipeline_store::read_manifest(store, "p1").value();
  ASSERT_EQ(manifest.units.size(), 2u);
  for (const PipelineUnit& unit : manifest.units) EXPECT_EQ(unit.state, S::Uploaded) << unit.unit_id;
  if (!HasFailure()) fs::remove_all(install);
}

}  // namespace
}  // namespace zanthore
