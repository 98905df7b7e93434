// The registry end to end: zanthore-cli enters a workspace on mosquitto and registers two cameras;
// the retained app_status that mosquitto_sub then reads lists both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/MosquittoBroker.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the real tool against a real broker and passes only if the cameras travel from the command
// through the registry and the publishing worker to the broker's retained message.
TEST(SamplingDevicesCli, RegisteredCamerasReachTheRetainedAppStatus) {
  MosquittoBroker broker;
  TempDir dir;
  // The tool in a folder of the test's own (its log and pipeline folders go beside it).
  const fs::path folder = fs::path(CAPTURE_WORKFLOW_CLI_DIR) / std::to_string(getpid());
  // A failed assertion leaves the test before its last line, so a folder from an earlier run with
  // the same process id may still be there.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::error_code linked;
  // A hard link makes the tool a real file of this folder without copying it. It fails across file
  // systems, and then the tool is copied.
  fs::create_hard_link(ZANTHORE_CLI, folder / "zanthore-cli", linked);
  if (linked) fs::copy_file(ZANTHORE_CLI, folder / "zanthore-cli");

  LineSession cli(folder / "zanthore-cli", dir.path() / "stderr.txt");
  const json enter = {{"id", 1},
                      {"cmd", "enter_workspace_mqtt"},
                      {"args",
                       {{"request",
                         {{"businessUsername", "tester"},
                          {"projectId", "p1"},
                          {"brokerUri", broker.url()},
                          {"mqttUsername", "vrex-user"},
                          {"mqttPassword", "vrex-secret"},
                          {"clientId", "vrex_3dmapping_pc_0_cli"},
                          {"deviceId", "cli-pc"}}}}}};
  // Parsing without exceptions lets a broken answer show up as a failed check below.
  const json entered = json::parse(cli.exchange(enter.dump()), nullptr, false);
  ASSERT_EQ(entered["ok"], true) << entered.dump();
  // In a brace list, pairs that begin with a string form an object and anything else an array, so
  // the nesting makes "devices" an array of two objects. Change the braces with care.
  const json ready = {
      {"id", 2},
      {"cmd", "set_sampling_devices_ready"},
      {"args",
       {{"request",
         {{"devices",
           {{{"deviceId", "kelo_KC2401001"}, {"ready", true}, {"initReady", true}},
            {{"deviceId", "usb_0"}, {"deviceName", "USB"}, {"ready", true}, {"initReady", false}}}}}}}}};
  const json registered = json::parse(cli.exchange(ready.dump()), nullptr, false);
  ASSERT_EQ(registered["ok"], true) << registered.dump();
  EXPECT_EQ(registered["result"]["devices"].size(), 2u);

  // The retained status is replaced once the worker has sent the new one.
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The retained message may still be the status from entering the workspace, so each pass
  // subscribes anew until both ids appear. The deadline is checked between passes only: one begun
  // just before it can still run for the 5 s that mosquitto_sub waits.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto sub = runChild("/usr/bin/mosquitto_sub",
                              {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", "vrex-user", "-P",
                               "vrex-secret", "-t", "vrex/3dmapping/tester/p1/app2pc", "-C", "1", "-W", "5"},
                              dir.path());
    status = sub.output;
    if (status.find("kelo_KC2401001") != std::string::npos && status.find("usb_0") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  const json message = json::parse(status, nullptr, false);
  // Empty output, as after a subscription that timed out, is not JSON and is caught here before
  // its members are read.
  ASSERT_FALSE(message.is_discarded()) << status;
  EXPECT_EQ(message["action"], "app_status");
  std::vector<std::string> ids;
  for (const auto& device : message["data"]["devices"]) ids.push_back(device.value("device_id", ""));
  // The order of the cameras in the status is not part of the check.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("kelo_KC2401001", "usb_0")) << status;
  // The tool must also end normally once the test closes the conversation.
  EXPECT_EQ(cli.finish(), 0);
  fs::remove_all(folder);
}

}  // namespace
