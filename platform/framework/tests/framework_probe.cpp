// A program on the framework for tests that need real processes.
//   framework_probe instance <out-folder> [args...]  single instance; records a second launch
//   framework_probe restart <out-folder>             restarts itself once, then reports
#include "vrex_framework/App.h"
#include "vrex_framework/TestHost.h"

#include <cstdio>
#include <cstdlib>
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

int main(int argc, char** argv) {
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
        builder.setup([out](AppHandle& app) {
            if (std::getenv("PROBE_RESTARTED") == nullptr) {
                setenv("PROBE_RESTARTED", "1", 1);
                const std::string error = app.restart();
                std::printf("restart failed: %s\n", error.c_str());
                app.exit(3);
                return;
            }
            std::printf("restarted as primary\n");
            app.exit(0);
        });
        return builder.run(AppConfig{}, host);
    }
    return 2;
}
