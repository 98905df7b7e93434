// ZanthoreCamera: the operator application of the camera computer. Opens the window with the web
// page, or with --headless serves the same page to a browser on this machine.
#include <csignal>
#include <string>
#include <vector>

#include "app/app_start.h"

int main(int argc, char** argv) {
  // Log lines go to the console with plain writes; a console that went away (a closed pipe) must
  // fail those writes, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return zanthore::run_program(std::vector<std::string>(argv, argv + argc));
}
