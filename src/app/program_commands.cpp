#include "app/program_commands.h"

#include <utility>

namespace zanthore {

void add_program_commands(CommandTable& table, ShellServices services) {
  // One line per area, from the foundations up.
  add_shell_commands(table, std::move(services));
}

}  // namespace zanthore
