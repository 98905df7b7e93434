// ZanthoreCamera: the operator application of the camera computer. Opens the window with the web
// page, or with --headless serves the same page to a browser on this machine.
#include <string>
#include <vector>

#include "zanthore/app_start.h"

int main(int argc, char** argv) {
  return zanthore::run_program(std::vector<std::string>(argv, argv + argc));
}
