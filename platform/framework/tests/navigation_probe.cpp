// The window host with a page that tries to leave: a new window, a dropped file, a dropped link
// and a link elsewhere. A loopback server of its own plays the world outside; every page of it,
// and the dropped file, calls back to /ran when it runs, which the probe prints as "ran <what>".
// In the mode "framed" the page holds a frame from outside, like the login screen's agreement,
// whose document sends the whole window elsewhere when clicked; the probe clicks it as the
// operator would.
// Prints every text the command "report" receives and ends at a text starting with "done".
//   navigation_probe <website data folder> [framed]
#include "vrex_framework/Assets.h"
#include "vrex_framework/GuiHost.h"

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace navigation_probe {
const vrex::framework::AssetTable& assets();
}

using namespace vrex::framework;

namespace {

std::string pageThatCallsBack(const std::string& base, const std::string& what) {
    return "<!doctype html><html><body><img src=\"" + base + "ran?" + what + "\"><p>" + what + "</p></body></html>";
}

// What a drop onto the window does: the view is asked to load the dropped URI.
void loadInTheWindow(const std::string& uri) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            const std::unique_ptr<std::string> target(static_cast<std::string*>(data));
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr; item = item->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(child), target->c_str());
            }
            g_list_free(windows);
            return G_SOURCE_REMOVE;
        },
        new std::string(uri));
}

WebKitWebView* theView() {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr && view == nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

// A press and a release of the first button at a point of the view, as the pointer brings them.
void clickInTheWindow(double x, double y) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            const std::unique_ptr<std::pair<double, double>> at(static_cast<std::pair<double, double>*>(data));
            WebKitWebView* view = theView();
            if (view == nullptr) return G_SOURCE_REMOVE;
            GtkWidget* widget = GTK_WIDGET(view);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
            for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                GdkEvent* event = gdk_event_new(type);
                event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
                event->button.time = GDK_CURRENT_TIME;
                event->button.x = at->first;
                event->button.y = at->second;
                event->button.button = 1;
                gdk_event_set_device(event, pointer);
                gtk_widget_event(widget, event);
                gdk_event_free(event);
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<double, double>(x, y));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const std::filesystem::path data = argv[1];
    const std::string mode = argc == 3 ? argv[2] : "leave";
    std::filesystem::create_directories(data);

    httplib::Server outside;
    outside.Get("/ran", [](const httplib::Request& request, httplib::Response& response) {
        std::string what;
        for (const auto& [key, value] : request.params) what += key;
        std::printf("ran %s\n", what.c_str());
        std::fflush(stdout);
        response.set_content("", "image/gif");
    });
    const int port = outside.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 3;
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    outside.Get("/foreign.html", [base](const httplib::Request&, httplib::Response& response) {
        response.set_content(pageThatCallsBack(base, "foreign"), "text/html");
    });
    outside.Get("/new.html", [base](const httplib::Request&, httplib::Response& response) {
        response.set_content(pageThatCallsBack(base, "new-window"), "text/html");
    });
    // The frame's document: a click anywhere in it sends the whole window to ?to=, by setting the
    // top window's address or (with &form) by a form aimed at it.
    outside.Get("/agreement.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body style=\"margin:0\"><div style=\"width:100vw;height:100vh\">agreement</div>"
            "<form id=\"f\" method=\"post\" target=\"_top\"><input name=\"text\" value=\"from the frame\"></form>"
            "<script>const query = new URLSearchParams(location.search);"
            "document.addEventListener('click', () => { parent.postMessage('clicked', '*'); if (query.has('form')) { "
            "f.action = query.get('to'); f.submit(); }"
            " else { top.location = query.get('to'); } });"
            "parent.postMessage('agreement ready', '*');</script></body></html>",
            "text/html");
    });
    std::thread serving([&outside] { outside.listen_after_bind(); });
    const auto dropped = data / "dropped.html";
    std::ofstream(dropped) << pageThatCallsBack(base, "dropped-file");

    GuiHost::Options options;
    options.website_data_dir = data / "webview";
    GuiHost host(options);
    Builder builder;
    builder.invokeHandler([&](AppHandle& app, InvokeRequest& request) {
        const auto args = nlohmann::json::parse(request.payload.json, nullptr, false);
        if (request.command == "outside") return request.resolver.resolve(nlohmann::json(base).dump()), true;
        if (request.command == "mode") return request.resolver.resolve(nlohmann::json(mode).dump()), true;
        if (request.command == "click") {
            clickInTheWindow(args.value("x", 0.0), args.value("y", 0.0));
            return request.resolver.resolve("null"), true;
        }
        if (request.command == "drop") {
            const std::string what = args.value("what", "");
            loadInTheWindow(what == "file" ? "file://" + dropped.string() : base + "foreign.html");
            return request.resolver.resolve("null"), true;
        }
        if (request.command != "report") return false;
        const std::string text = args.value("text", "?");
        std::printf("report %s\n", text.c_str());
        std::fflush(stdout);
        request.resolver.resolve("null");
        if (text.rfind("done", 0) == 0) app.exit(0);
        return true;
    });
    AppConfig config;
    config.assets = &navigation_probe::assets();
    const int code = builder.run(config, host);
    outside.stop();
    serving.join();
    return code;
}
