// render-sim on a test broker and the program's workspace entered against it, as the end-to-end
// tests of the capture side start them: the broker's default user, the business user "tester".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "mqtt/mqtt_context.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "vrex_testing/MosquittoBroker.h"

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

}  // namespace zanthore::testing_support
