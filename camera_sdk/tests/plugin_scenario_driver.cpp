// Runs a scenario against the SDK core: each argument is one step. Output goes to standard output
// together with the core's console log, and the test reads both.
//   enumerate              list cameras (prints "camera <id> <plugin_id>" lines)
//   create <id>            create a camera by id and keep it ("created <id>" or "create failed")
//   create-info <plugin> <id>  the same through a descriptor
//   drop                   release every kept camera
//   race <id>              enumerate on another thread and create <id> while it runs
//   park                   keep the cameras in a static that outlives the SDK's own statics
//   touch <file>           create an empty file
//   fifo <file>            put a FIFO in the file's place
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vrex_camera/CameraFactory.h"

using vrex::CameraFactory;

namespace {
// Built before main, so destroyed after the SDK's statics: the plug-in manager is gone by then.
std::vector<std::shared_ptr<vrex::CameraAdapter>> parked;

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void report(const std::shared_ptr<vrex::CameraAdapter>& camera, const std::string& id) {
    if (camera) {
        line("created " + id);
    } else {
        const auto error = CameraFactory::getInstance().getLastError();
        line("create failed code=" + std::to_string(static_cast<int>(error.code)) + " message='" + error.message + "'");
    }
}
}  // namespace

int main(int argc, char** argv) {
    auto& factory = CameraFactory::getInstance();
    std::vector<std::shared_ptr<vrex::CameraAdapter>> kept;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "enumerate") {
            for (const auto& camera : factory.enumerateDevices()) {
                line("camera " + camera.device_id + " " + camera.plugin_id);
            }
            line("enumerated");
        } else if (step == "create" && i + 1 < argc) {
            const std::string id = argv[++i];
            auto camera = factory.createCamera(id);
            report(camera, id);
            if (camera) kept.push_back(camera);
        } else if (step == "create-info" && i + 2 < argc) {
            vrex::CameraInfo info;
            info.plugin_id = argv[++i];
            info.device_id = argv[++i];
            info.device_name = "named " + info.device_id;
            auto camera = factory.createCamera(info);
            report(camera, info.device_id);
            if (camera) kept.push_back(camera);
        } else if (step == "drop") {
            kept.clear();
            line("dropped");
        } else if (step == "park") {
            parked = std::move(kept);
            line("parked");
        } else if (step == "race" && i + 1 < argc) {
            const std::string id = argv[++i];
            setenv("FIXTURE_DISCOVERY_DELAY_MS", "800", 1);
            std::thread enumeration([&factory] { factory.enumerateDevices(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            line("race create");
            report(factory.createCamera(id), id);
            enumeration.join();
            unsetenv("FIXTURE_DISCOVERY_DELAY_MS");
        } else if (step == "touch" && i + 1 < argc) {
            if (std::FILE* file = std::fopen(argv[++i], "w")) std::fclose(file);
        } else if (step == "fifo" && i + 1 < argc) {
            const char* path = argv[++i];
            ::unlink(path);
            if (::mkfifo(path, 0600) != 0) {
                line("fifo failed");
                return 2;
            }
        } else {
            line("unknown step " + step);
            return 2;
        }
    }
    line("done");
    return 0;
}
