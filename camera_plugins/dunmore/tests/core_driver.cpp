// Drives the USB camera plug-in through the real SDK core, as the bridge will: the factory lists
// the cameras, the plug-in manager creates a device from a listed id. Each argument is one step:
//   list                      print "camera <id>|<name>|<manufacturer>|<plugin_id>|<bus_type>"
//   capture <id> <n>          connect, capture n frames ("frame <w>x<h> #<sample>"), disconnect
//   resize <id> <w> <h> <n>   connect, set the resolution, capture n frames, disconnect
// A failed step prints "error <code> <message>" from the device's last error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vrex_camera/CameraFactory.h"
#include "vrex_camera/CameraPluginManager.h"

namespace {

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool failed(const std::shared_ptr<vrex::CameraInterface>& camera) {
    const auto error = camera->getLastError();
    line("error " + std::to_string(static_cast<int>(error.code)) + " " + error.message);
    return false;
}

bool captureFrames(const std::shared_ptr<vrex::CameraInterface>& camera, int count) {
    for (int i = 0; i < count; ++i) {
        vrex::ImageData frame;
        if (!camera->captureFrame(frame)) return failed(camera);
        std::uint64_t sample = 0;
        std::memcpy(&sample, frame.data, sizeof sample);
        line("frame " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " #" +
             std::to_string(sample));
    }
    return true;
}

bool run(const std::string& id, int width, int height, int count) {
    auto camera = vrex::CameraPluginManager::getInstance().createCamera(id);
    if (!camera) {
        line("create failed");
        return false;
    }
    if (!camera->connect()) return failed(camera);
    if (width > 0 && !camera->setResolution(width, height)) line("resolution refused");
    const bool ok = captureFrames(camera, count);
    camera->disconnect();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "list") {
            for (const auto& c : vrex::CameraFactory::getInstance().enumerateDevices()) {
                line("camera " + c.device_id + "|" + c.device_name + "|" + c.manufacturer + "|" + c.plugin_id + "|" +
                     c.bus_type);
            }
        } else if (step == "capture" && i + 2 < argc) {
            const std::string id = argv[i + 1];
            run(id, 0, 0, std::atoi(argv[i + 2]));
            i += 2;
        } else if (step == "resize" && i + 4 < argc) {
            run(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]), std::atoi(argv[i + 4]));
            i += 4;
        } else {
            line("unknown step " + step);
            return 2;
        }
    }
    return 0;
}
