// The window host with a page of its own, for the window test under Xvfb: the page reports what
// it sees through the command "report", each report a line on standard output, as is each page the
// host says has gone; "done" ends the program.
//   window_probe <page data folder>
#include "vrex_framework/App.h"
#include "vrex_framework/Assets.h"
#include "vrex_framework/GuiHost.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace window_probe {
const vrex::framework::AssetTable& page_assets();
}

int main(int argc, char** argv) {
    using namespace vrex::framework;
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_probe <page data folder>\n");
        return 2;
    }
    if (!GuiHost::displayAvailable()) {
        std::fprintf(stderr, "window_probe: no display\n");
        return 3;
    }
    AppConfig config;
    config.identifier = "com.zanthore.window-probe";
    config.version = "0.0.1";
    config.assets = &window_probe::page_assets();
    config.permissions = {kPermissionEvent};
    Builder builder;
    builder.invokeHandler([](AppHandle& app, InvokeRequest& request) {
        if (request.command != "report") return false;
        const auto args = nlohmann::json::parse(request.payload.json, nullptr, false);
        const std::string text = args.is_object() && args.value("text", nlohmann::json()).is_string()
                                     ? args["text"].get<std::string>()
                                     : std::string("(no text)");
        std::printf("page: %s\n", text.c_str());
        std::fflush(stdout);
        request.resolver.resolve("null");
        if (text == "done") app.exit(0);
        return true;
    });
    builder.onPageGone([](AppHandle&, const std::string& page) {
        std::printf("page gone: %s\n", page.c_str());
        std::fflush(stdout);
    });
    GuiHost host(GuiHost::Options{argv[1]});
    return builder.run(config, host);
}
