// render-sim on a test broker and the program's workspace entered against it, as the end-to-end
// tests of the capture side start them: the broker's default user, the business user "tester".
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mqtt/mqtt_context.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/Wait.h"

namespace zanthore::testing_support {

inline render_sim::Options render_sim_options(const MosquittoBroker& broker, std::string project,
                                              std::optional<std::filesystem::path> scene_file) {
  render_sim::Options options;
  options.port = broker.port();
  options.username = "vrex-user";
  options.password = "vrex-secret";
  options.business_user = "tester";
  options.project = std::move(project);
  options.scene_file = std::move(scene_file);
  return options;
}

// Enters the workspace render-sim serves, as client "client-{name}" of computer "device-{name}".
inline Result<WorkspaceMqttSessionInfo> enter_render_sim_workspace(const WorkspaceMqttContext& context,
                                                                   const MosquittoBroker& broker,
                                                                   const render_sim::Options& sim,
                                                                   const std::string& name) {
  EnterWorkspaceMqttRequest request;
  request.business_username = sim.business_user;
  request.project_id = sim.project;
  request.broker_uri = broker.url();
  request.mqtt_username = sim.username;
  request.mqtt_password = SecretText{sim.password};
  request.client_id = "client-" + name;
  request.device_id = "device-" + name;
  return mqtt_service::enter_workspace_mqtt(context, request);
}

// Everything the projector side heard of this computer up to its leaving, once the offline status
// (an app_status whose devices are all not ready) has come as the last message of all: waits up to
// `timeout` for that, and fails naming what came last instead.
inline Result<std::vector<nlohmann::json>> heard_until_offline(const render_sim::RenderSim& sim,
                                                              std::chrono::milliseconds timeout) {
  const auto offline = [](const nlohmann::json& message) {
    const auto devices = message.value("data", nlohmann::json::object()).value("devices", nlohmann::json::array());
    return message.value("action", "") == "app_status" && !devices.empty() &&
           std::all_of(devices.begin(), devices.end(),
                       [](const nlohmann::json& device) { return device.value("ready", true) == false; });
  };
  std::vector<nlohmann::json> seen;
  const bool went_offline = vrex::testing::waitUntil(
      [&] {
        seen = sim.received();
        return !seen.empty() && offline(seen.back());
      },
      timeout);
  if (!went_offline) {
    return fail("the offline status did not come last; last: " + (seen.empty() ? std::string("nothing") : seen.back().dump()));
  }
  return seen;
}

// The actions among `messages`, in order.
inline std::vector<std::string> actions_of(const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> actions;
  for (const auto& message : messages) actions.push_back(message.value("action", ""));
  return actions;
}

}  // namespace zanthore::testing_support
