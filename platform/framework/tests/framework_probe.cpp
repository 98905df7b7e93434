// A program on the framework for tests that need real processes.
//   framework_probe instance <out-folder> [args...]  single instance; records a second launch
//   framework_probe restart <out-folder>             restarts itself once, handing over a text
//                                                    and leaving two descriptors open without
//                                                    close-on-exec; then reports what crossed
#include "vrex_framework/App.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/TestHost.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace vrex::framework;

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path + ".tmp");
    out << text;
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

// Whether a descriptor of this process is a memory file.
bool memoryFileOpen() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("/memfd:")) return true;
    }
    return false;
}

int main(int argc, char** argv) {
    // First, as a program does: before any thread runs.
    const auto handover = takeRestartHandover();
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string out = argv[2];
    TestHost host;
    Builder builder;
    const char* instance_dir = std::getenv("PROBE_INSTANCE_DIR");
    if (instance_dir != nullptr) builder.singleInstanceDirectory(instance_dir);

    if (mode == "instance") {
        builder.singleInstance([out, &host](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
            if (auto window = app.window("main")) {
                window->unminimize();
                window->show();
                window->setFocus();
            }
            std::string text = "cwd=" + cwd + "\n";
            for (const auto& arg : args) text += "arg=" + arg + "\n";
            for (const auto& op : host.windowOperations()) text += std::string("op=") + windowOpName(op.op) + "\n";
            writeFile(out + "/received", text);
            app.exit(0);
        });
        builder.setup([out](AppHandle&) { writeFile(out + "/ready", "ready\n"); });
        return builder.run(AppConfig{}, host);
    }
    if (mode == "restart") {
        builder.singleInstance([](AppHandle&, const std::vector<std::string>&, const std::string&) {});
        builder.setup([out, handover](AppHandle& app) {
            if (std::getenv("PROBE_RESTARTED") == nullptr) {
                setenv("PROBE_RESTARTED", "1", 1);
                // As some libraries open theirs: without close-on-exec.
                const int file = ::open("/dev/null", O_RDONLY);
                const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
                setenv("PROBE_LEFT_OPEN", (std::to_string(file) + " " + std::to_string(socket)).c_str(), 1);
                setRestartHandover("port 41234\nsecret of this launch\n");
                const std::string error = app.restart();
                std::printf("restart failed: %s\n", error.c_str());
                app.exit(3);
                return;
            }
            std::printf("restarted as primary\n");
            std::printf("handed over: %s\n", handover ? ("[" + *handover + "]").c_str() : "nothing");
            std::printf("variable: %s\n", std::getenv(std::string(kRestartHandoverVariable).c_str()) ? "still set" : "removed");
            int file = -1;
            int socket = -1;
            std::sscanf(std::getenv("PROBE_LEFT_OPEN"), "%d %d", &file, &socket);
            std::printf("left open before: %s\n", ::fcntl(file, F_GETFD) < 0 && ::fcntl(socket, F_GETFD) < 0 ? "closed" : "open");
            std::printf("memory file: %s\n", memoryFileOpen() ? "open" : "closed");
            std::printf("taken again: %s\n", takeRestartHandover() ? "something" : "nothing");
            app.exit(0);
        });
        return builder.run(AppConfig{}, host);
    }
    return 2;
}
