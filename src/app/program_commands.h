#pragma once
// The program's command table: every area adds its commands here, so the program and
// zanthore-cli answer the same commands with the same bodies. The update commands are the
// program's alone (they need the updater) and are added beside this by the program.

#include <memory>

#include "app/app_state.h"
#include "ipc/command_table.h"
#include "shell/shell_commands.h"

namespace zanthore {

void add_program_commands(CommandTable& table, ShellServices services, std::shared_ptr<AppState> state);

}  // namespace zanthore
