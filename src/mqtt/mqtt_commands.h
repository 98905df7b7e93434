#pragma once
// The page's commands of the MQTT service. workspace_mqtt_publish {action, data, retain?}
// (synchronous) queues one message on the active workspace session and answers null.

#include <memory>

#include "shell/command_dispatcher.h"

namespace zanthore {

struct AppState;

void add_mqtt_commands(CommandTable& table, std::shared_ptr<AppState> state);

}  // namespace zanthore
