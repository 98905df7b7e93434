// vrexcam: a small command-line tool over the camera SDK core, for operators and tests.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "vrex_camera/CameraFactory.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vrexcam <command>\n"
                 "  version   print the SDK version and the plug-in ABI version\n"
                 "  list      list the cameras of every plug-in\n");
    return 2;
}

int printVersion() {
    std::printf("VrexCamera SDK version %s (plugin ABI %d)\n", vrex_camera_get_version(),
                vrex_camera_get_plugin_abi_version());
    return 0;
}

int listCameras() {
    const auto cameras = vrex::CameraFactory::getInstance().enumerateDevices();
    if (cameras.empty()) {
        std::printf("No cameras found.\n");
        return 0;
    }
    for (const auto& camera : cameras) {
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", camera.device_id.c_str(), camera.device_name.c_str(),
                    camera.manufacturer.c_str(), camera.plugin_id.c_str(), camera.bus_type.c_str(),
                    camera.device_path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "version" && argc == 2) return printVersion();
        if (command == "list" && argc == 2) return listCameras();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrexcam: %s\n", e.what());
        return 1;
    }
    return usage();
}
