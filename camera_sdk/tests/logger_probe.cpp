// Logs through the SDK logger and, with "crash-after-warn", leaves without any clean-up, so the
// test sees what reached the disk by itself.
#include <cstring>
#include <unistd.h>

#include "vrex_camera/Logger.h"

int main(int argc, char** argv) {
    auto& logger = vrex::Logger::instance();
    logger.info("probe info {} stays verbatim");
    logger.info("probe formatted {} and {:.2f}", 42, 1.5);
    logger.debug("probe debug line");
    logger.warn("probe warning");
    if (argc > 1 && std::strcmp(argv[1], "crash-after-warn") == 0) _exit(0);
    logger.info("probe done");
    return 0;
}
