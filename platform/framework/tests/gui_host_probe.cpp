// The window host with a page whose cross-origin frame tries to call a command. Prints every text
// the command "report" receives and ends after the frame's outcome; exit code 0.
//   gui_host_probe <website data folder>
#include "vrex_framework/Assets.h"
#include "vrex_framework/GuiHost.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace gui_probe {
const vrex::framework::AssetTable& assets();
}

using namespace vrex::framework;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    GuiHost::Options options;
    options.website_data_dir = argv[1];
    GuiHost host(options);
    Builder builder;
    builder.invokeHandler([](AppHandle& app, InvokeRequest& request) {
        if (request.command != "report") return false;
        const auto args = nlohmann::json::parse(request.payload.json, nullptr, false);
        const std::string text = args.is_object() && args.contains("text") ? args["text"].dump() : "?";
        std::printf("report %s\n", text.c_str());
        std::fflush(stdout);
        request.resolver.resolve("null");
        if (text.find("framed page refused") != std::string::npos || text.find("framed page answered") != std::string::npos) app.exit(0);
        return true;
    });
    AppConfig config;
    config.assets = &gui_probe::assets();
    return builder.run(config, host);
}
