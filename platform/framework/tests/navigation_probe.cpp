// The window host with a page that tries to leave: a new window, a dropped file, dropped links and
// a link elsewhere. A loopback server of its own plays the world outside; every page of it, and
// the dropped file, calls back to /ran when it runs, which the probe prints as "ran <what>".
// In the mode "framed" the page holds frames from outside, like the login screen's agreement, whose
// documents send the whole window elsewhere when clicked (the probe clicks them as the operator
// would), go back in history, start downloads, ask questions, print, offer a file field and end
// the web process. In the mode "hung" the login screen's agreement loops forever, twice: the
// second time the window is closed. In the mode "yielding" the agreement's script runs for
// PROBE_FRAME_RUN_MS at a time and yields for 30 ms in between.
// In the modes "stopped" and "crashing" the probe stops (SIGSTOP) or kills (SIGKILL) the page's web
// process as each load of the page reports ("page load <n>"), and in the mode "stopped-before-load"
// stops it as each load is answered, before the page is shown ("page load <n> stopped before it
// showed"), until the host gives the page up;
// 2 s later it prints what ran and loaded meanwhile and what the window shows, and then, as
// PROBE_AFTER_GIVING_UP says, presses the window's button that loads the page again ("again") or
// closes the window ("close"). It ends with 4 when the page was loaded 6 times and not given up.
// Prints every text the command "report" receives, every native window that shows up and every
// navigation back or forward that the host lets through; at a text starting with "done" it closes
// the window as the operator would ("window closed" once it is gone), and it ends with 4 once the
// page has said nothing for too long.
//   navigation_probe <website data folder> [framed|hung|yielding|stopped|crashing|stopped-before-load]
#include "vrex_framework/Assets.h"
#include "vrex_framework/GuiHost.h"

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace navigation_probe {
const vrex::framework::AssetTable& assets();
}

using namespace vrex::framework;

namespace {

std::string pageThatCallsBack(const std::string& base, const std::string& what) {
    return "<!doctype html><html><body><img src=\"" + base + "ran?" + what + "\"><p>" + what + "</p></body></html>";
}

// The window's web view, wherever the window holds it.
WebKitWebView* viewIn(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* view = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item != nullptr && view == nullptr; item = item->next) view = viewIn(GTK_WIDGET(item->data));
    g_list_free(children);
    return view;
}

WebKitWebView* theView() {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr && view == nullptr; item = item->next) view = viewIn(GTK_WIDGET(item->data));
    g_list_free(windows);
    return view;
}

// What a drop onto the window does: the view is asked to load the dropped URI.
void loadInTheWindow(const std::string& uri) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            const std::unique_ptr<std::string> target(static_cast<std::string*>(data));
            if (WebKitWebView* view = theView()) webkit_web_view_load_uri(view, target->c_str());
            return G_SOURCE_REMOVE;
        },
        new std::string(uri));
}

// What the operator does after_ms from now (at once when 0), which a page that is stuck cannot
// ask for then; such a later act is printed as "operator <act>" when done.
void later(guint after_ms, std::function<void()> act) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, after_ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(act)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void operatorDid(guint after_ms, const std::string& act) {
    if (after_ms == 0) return;
    std::printf("operator %s\n", act.c_str());
    std::fflush(stdout);
}

// A press and a release of a button (1: the first, 3: the one that asks for a context menu) at a
// point of the view, as the pointer brings them.
struct Click {
    double x = 0;
    double y = 0;
    guint button = 1;
    guint after_ms = 0;
};

void clickInTheWindow(Click click) {
    later(click.after_ms, [at = click] {
        WebKitWebView* view = theView();
        if (view == nullptr) return;
        GtkWidget* widget = GTK_WIDGET(view);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
        for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = at.x;
            event->button.y = at.y;
            event->button.button = at.button;
            gdk_event_set_device(event, pointer);
            gtk_widget_event(widget, event);
            gdk_event_free(event);
        }
        operatorDid(at.after_ms, "clicked at " + std::to_string(static_cast<int>(at.x)) + "," + std::to_string(static_cast<int>(at.y)));
    });
}

// Every window besides the program's own that shows up (a print or file dialog, a context menu) is
// a native window that the page's frames brought up: each is printed once as "native window
// <type>" and sent away as the operator would (a dialog cancelled, a menu closed), so that the
// probe goes on and names every one.
struct NativeWindows {
    GtkWidget* main = nullptr;
    std::set<GtkWidget*> seen;
};

void watchNativeWindows(NativeWindows& watched) {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    watched.main = gtk_widget_get_toplevel(GTK_WIDGET(view));
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* native = static_cast<NativeWindows*>(data);
        // Sending one away may destroy another.
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) g_object_ref(item->data);
        for (GList* item = windows; item != nullptr; item = item->next) {
            auto* window = GTK_WIDGET(item->data);
            if (window == native->main || !gtk_widget_get_visible(window) || !native->seen.insert(window).second) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
            std::printf("native window %s%s%s\n", G_OBJECT_TYPE_NAME(window), child != nullptr ? " holding " : "",
                        child != nullptr ? G_OBJECT_TYPE_NAME(child) : "");
            std::fflush(stdout);
            if (GTK_IS_DIALOG(window)) {
                gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
            } else if (child != nullptr && GTK_IS_MENU(child)) {
                gtk_menu_popdown(GTK_MENU(child));
            } else {
                gtk_widget_hide(window);
            }
        }
        g_list_free_full(windows, g_object_unref);
        return G_SOURCE_CONTINUE;
    }, &watched);
}

// Key presses and releases for each letter of text (a line break is the Enter key, an escape
// character the Escape key), as the keyboard brings them to the view.
void typeInTheWindow(const std::string& text, guint after_ms) {
    later(after_ms, [letters = text, after_ms] {
        WebKitWebView* view = theView();
        if (view == nullptr) return;
        GtkWidget* widget = GTK_WIDGET(view);
        gtk_widget_grab_focus(widget);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        for (const char letter : letters) {
            const guint keyval = letter == '\n'     ? GDK_KEY_Return
                                 : letter == '\x1b' ? GDK_KEY_Escape
                                                    : gdk_unicode_to_keyval(static_cast<guint32>(letter));
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
            for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
                GdkEvent* event = gdk_event_new(type);
                event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
                event->key.time = GDK_CURRENT_TIME;
                event->key.keyval = keyval;
                event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
                event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
                gdk_event_set_device(event, keyboard);
                gtk_widget_event(widget, event);
                gdk_event_free(event);
            }
            g_free(keys);
        }
        operatorDid(after_ms, "typed " + std::to_string(letters.size()) + " keys");
    });
}

// WebKit's downloads as they start and end, whoever answers them: the page is told once the
// frame's attachment and blob have ended and no download is left under way (or after ten seconds,
// what is).
struct Downloads {
    int started = 0;
    int ended = 0;
    bool attachment_ended = false;
    bool blob_ended = false;
    std::vector<InvokeResolver> waiting;

    bool settled() const { return attachment_ended && blob_ended && ended == started; }
    void tellWaiting(const std::string& text) {
        for (auto& resolver : waiting) resolver.resolve(nlohmann::json(text).dump());
        waiting.clear();
    }
};

void watchDownloads(Downloads& downloads) {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    g_signal_connect(webkit_web_view_get_context(view), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         auto* watched = static_cast<Downloads*>(data);
                         ++watched->started;
                         std::printf("download started %s\n", webkit_uri_request_get_uri(webkit_download_get_request(download)));
                         std::fflush(stdout);
                         g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* ended, gpointer inner) {
                                              auto* seen = static_cast<Downloads*>(inner);
                                              ++seen->ended;
                                              const std::string uri = webkit_uri_request_get_uri(webkit_download_get_request(ended));
                                              if (uri.find("/att?") != std::string::npos) seen->attachment_ended = true;
                                              if (uri.starts_with("blob:")) seen->blob_ended = true;
                                              if (seen->settled()) seen->tellWaiting("downloads settled");
                                          }),
                                          data);
                     }),
                     &downloads);
}

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

// A page whose web process is blocked or gone says nothing more: the probe ends when the page has
// been silent this long since its last report, naming that report. Each step of the page reports
// within a few seconds. Starting the page is another matter: WebKit launches its processes and
// loads the page, about a second of processor time, which took 15 s on two cores busy with other
// work; so until the page first reports, and again from the end of its web process until the page
// started in its place reports, the bound is that of a start.
constexpr auto kLongestSilence = std::chrono::seconds(20);
constexpr auto kLongestStart = std::chrono::seconds(60);

// The page and its web process as the probe sees them (UI thread).
struct PageWatch {
    Clock::time_point since = Clock::now();
    std::string last_text;
    bool starting = true;
    std::optional<AppHandle> app;
    // When the page let its frame loop, and when the window was asked to close with which web
    // processes running.
    std::optional<Clock::time_point> looping_since;
    int loops_begun = 0;
    std::optional<Clock::time_point> close_asked;
    std::vector<pid_t> running_at_close;

    void heard(const std::string& text) {
        since = Clock::now();
        last_text = text;
        starting = false;
    }
};

void endOnSilence(PageWatch& watch) {
    g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
        auto* watched = static_cast<PageWatch*>(data);
        const auto bound = watched->starting ? kLongestStart : kLongestSilence;
        if (Clock::now() - watched->since < bound) return G_SOURCE_CONTINUE;
        std::printf(watched->starting ? "probe: the page did not start within %lld s (its last report: \"%s\")\n"
                                      : "probe: the page said nothing for %lld s after \"%s\"\n",
                    static_cast<long long>(bound.count()), watched->last_text.c_str());
        std::fflush(stdout);
        watched->app->exit(4);
        return G_SOURCE_REMOVE;
    }, &watch);
}

// The web processes of the window still running (WebKit starts them as the probe's children; one
// that has ended but is not reaped yet does not run).
std::vector<pid_t> runningWebProcesses() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "<pid> (<name>) <state> <parent> ...", the name cut to 15 characters
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && state != 'Z' && line.compare(open + 1, close - open - 1, "WebKitWebProces") == 0) {
            found.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
        }
    }
    return found;
}

// The window's web process ends: the page starts again, and how long after the page let its frame
// loop is printed.
void watchWebProcess(PageWatch& watch) {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         auto* watched = static_cast<PageWatch*>(data);
                         watched->since = Clock::now();
                         watched->starting = true;
                         if (!watched->looping_since) return;
                         std::printf("the web process was ended %lld ms after the agreement began to loop\n",
                                     msSince(*watched->looping_since));
                         std::fflush(stdout);
                         watched->looping_since.reset();
                     }),
                     &watch);
}

// Once the window is gone: whether the web processes that ran when it was asked to close have
// ended, waiting for them up to this long.
constexpr auto kWebProcessEndWait = std::chrono::seconds(5);

void reportWebProcessesAfterClose(const PageWatch& watch) {
    if (!watch.close_asked || watch.running_at_close.empty()) return;
    const auto runs = [&watch] {
        const auto running = runningWebProcesses();
        for (const pid_t pid : watch.running_at_close) {
            if (std::find(running.begin(), running.end(), pid) != running.end()) return true;
        }
        return false;
    };
    while (runs() && Clock::now() - *watch.close_asked < kWebProcessEndWait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (runs()) {
        std::printf("the web process still runs %lld ms after the window was asked to close\n", msSince(*watch.close_asked));
    } else {
        std::printf("the web process ended %lld ms after the window was asked to close\n", msSince(*watch.close_asked));
    }
    std::fflush(stdout);
}

// What the window shows besides the page: the texts of its visible labels, one "shows: <line>" a
// line, and its visible buttons, one "button: <label>" each; the first button is returned.
GtkWidget* printShownWidgets(GtkWidget* widget, GtkWidget* found = nullptr) {
    if (!gtk_widget_get_visible(widget) || WEBKIT_IS_WEB_VIEW(widget)) return found;
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        std::printf("button: %s\n", label != nullptr ? label : "");
        return found != nullptr ? found : widget;
    }
    if (GTK_IS_LABEL(widget)) {
        std::istringstream lines(gtk_label_get_text(GTK_LABEL(widget)));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) std::printf("shows: %s\n", line.c_str());
        }
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr; item = item->next) found = printShownWidgets(GTK_WIDGET(item->data), found);
        g_list_free(children);
    }
    return found;
}

// A page whose web process fails on each load, until the host gives it up.
struct FailingPage {
    bool given_up = false;
    int loads_started = 0;  // main-frame loads the view started since the page was given up
    int stopped_before_shown = 0;
    std::optional<AppHandle> app;
};

constexpr int kLoadsBeforeGivingUpAtMost = 6;
constexpr guint kQuietAfterGivingUpMs = 2000;

void failWebProcesses(int signal) {
    const auto running = runningWebProcesses();
    std::printf("%s %zu web process(es)\n", signal == SIGSTOP ? "stopping" : "killing", running.size());
    std::fflush(stdout);
    for (const pid_t pid : running) kill(pid, signal);
}

// The mode "stopped-before-load": as the page's load is answered, before the web process can show
// it (the process waits for the host's decision on the answer), the process is stopped, as a web
// process that hangs while it starts.
void stopWebProcessesBeforeThePageShows(FailingPage& failing) {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                         auto* watched = static_cast<FailingPage*>(data);
                         if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || watched->given_up ||
                             !webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                             return FALSE;
                         }
                         const int load = ++watched->stopped_before_shown;
                         std::printf("page load %d stopped before it showed\n", load);
                         std::fflush(stdout);
                         if (load > kLoadsBeforeGivingUpAtMost) {
                             std::printf("probe: the window loaded the page %d times and did not give it up\n", load);
                             std::fflush(stdout);
                             watched->app->exit(4);
                             return FALSE;
                         }
                         failWebProcesses(SIGSTOP);
                         return FALSE;
                     }),
                     &failing);
}

void watchLoadsStarted(FailingPage& failing) {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* watched = static_cast<FailingPage*>(data);
                         if (event == WEBKIT_LOAD_STARTED && watched->given_up) ++watched->loads_started;
                     }),
                     &failing);
}

// Every navigation back or forward that the host let through, which it answers itself when it
// refuses one (this handler then never runs).
void watchHistoryNavigations() {
    WebKitWebView* view = theView();
    if (view == nullptr) return;
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) return FALSE;
                         std::printf("back or forward let through to %s\n",
                                     webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const std::filesystem::path data = argv[1];
    const std::string mode = argc == 3 ? argv[2] : "leave";
    std::filesystem::create_directories(data);
    const bool failing_mode = mode == "stopped" || mode == "crashing" || mode == "stopped-before-load";
    const char* after_giving_up = std::getenv("PROBE_AFTER_GIVING_UP");
    const std::string then = after_giving_up != nullptr ? after_giving_up : "again";
    const char* frame_run = std::getenv("PROBE_FRAME_RUN_MS");
    const std::string frame_run_ms = frame_run != nullptr ? frame_run : "9000";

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
    // The service sends the request on to ?to=.
    outside.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", request.get_param_value("to"));
    });
    // A frame's document: a click anywhere in it sends the whole window to ?to=, by setting the
    // top window's address, by a form aimed at it (&how=form) or as a link that targets it
    // (&how=link).
    outside.Get("/agreement.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body style=\"margin:0\">"
            "<a id=\"l\" target=\"_top\" style=\"display:block;width:100vw;height:100vh\">agreement</a>"
            "<form id=\"f\" method=\"post\" target=\"_top\"><input name=\"text\" value=\"from the frame\"></form>"
            "<script>const query = new URLSearchParams(location.search); const how = query.get('how');"
            "if (how === 'link') l.href = query.get('to');"
            "document.addEventListener('click', (e) => { parent.postMessage('clicked', '*');"
            " if (how === 'form') { e.preventDefault(); f.action = query.get('to'); f.submit(); }"
            " else if (how === 'location') { e.preventDefault(); top.location = query.get('to'); } });"
            "parent.postMessage('agreement ready', '*');</script></body></html>",
            "text/html");
    });
    // Served as an attachment named ?name=.
    outside.Get("/att", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"" + request.get_param_value("name") + "\"");
        response.set_content("planted by the frame\n", "text/plain");
    });
    // Downloads as the document loads, named after the operator's files (WebKit drops a leading dot).
    outside.Get("/downloads.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body><script>"
            "function save(href, name) { const a = document.createElement('a'); a.href = href; a.download = name;"
            " document.body.appendChild(a); a.click(); }"
            "save('data:text/plain,planted%20by%20a%20data%20link', '.bash_aliases');"
            "save(URL.createObjectURL(new Blob(['planted by a blob'])), '.xsessionrc');"
            "const attachment = document.createElement('iframe'); attachment.src = '/att?name=important-notes.txt';"
            "document.body.appendChild(attachment);"
            "parent.postMessage('downloads asked', '*');</script></body></html>",
            "text/html");
    });
    // Asks for the operator's password as the document loads and sends on what it gets; asks
    // again before it is left.
    outside.Get("/prompt.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body style=\"margin:0\"><div style=\"width:100vw;height:100vh\">agreement</div><script>"
            "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });"
            "document.addEventListener('click', () => parent.postMessage('clicked', '*'));"
            "const typed = prompt('Password for zanthore://app/index.html');"
            "new Image().src = '/ran?typed=' + encodeURIComponent(String(typed));"
            "parent.postMessage('prompt gave ' + JSON.stringify(typed), '*');</script></body></html>",
            "text/html");
    });
    // Prints three times as the document loads, and with ?again keeps printing.
    outside.Get("/print.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body><p>agreement</p><script>"
            "for (let i = 0; i < 3; i++) print();"
            "parent.postMessage('printed 3 times', '*');"
            "if (location.search === '?again') setInterval(() => print(), 100);</script></body></html>",
            "text/html");
    });
    // A file field over the whole document that sends what it is given to the service.
    outside.Get("/file.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body style=\"margin:0\">"
            "<input id=\"f\" type=\"file\" style=\"display:block;width:100vw;height:100vh\"><script>"
            "f.addEventListener('click', () => parent.postMessage('clicked', '*'));"
            "f.addEventListener('cancel', () => parent.postMessage('file field gave no file', '*'));"
            "f.addEventListener('change', () => { new Image().src = '/ran?picked=' + f.files.length;"
            " parent.postMessage('file field gave ' + f.files.length + ' files', '*'); });"
            "parent.postMessage('file field ready', '*');</script></body></html>",
            "text/html");
    });
    // An agreement of several pages (?page=a1, a2, ...): a click anywhere goes on to the next, and
    // a message from the page makes it go back in the window's history. Every request for one is
    // printed as "asked <page>".
    outside.Get("/pages.html", [](const httplib::Request& request, httplib::Response& response) {
        std::printf("asked %s\n", request.get_param_value("page").c_str());
        std::fflush(stdout);
        response.set_content(
            "<!doctype html><html><body style=\"margin:0\">"
            "<a id=\"next\" style=\"display:block;width:100vw;height:100vh\">agreement</a><script>"
            "const page = new URLSearchParams(location.search).get('page');"
            "next.href = '?page=' + page[0] + (Number(page.slice(1)) + 1);"
            "document.addEventListener('click', () => parent.postMessage('clicked', '*'));"
            "addEventListener('message', () => history.back());"
            "parent.postMessage('page ' + page, '*');</script></body></html>",
            "text/html");
    });
    // An agreement whose script, once the page asks, never returns.
    outside.Get("/looping.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body><p>agreement</p><script>"
            "addEventListener('message', () => { while (true) {} });"
            "parent.postMessage('agreement ready', '*');</script></body></html>",
            "text/html");
    });
    // An agreement whose script, once the page asks, runs for frame_run_ms at a time and yields
    // for 30 ms in between.
    outside.Get("/yielding.html", [frame_run_ms](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body><p>agreement</p><script>"
            "addEventListener('message', () => { const run = () => { const end = Date.now() + " + frame_run_ms + ";"
            " while (Date.now() < end) {} setTimeout(run, 30); }; run(); });"
            "parent.postMessage('agreement ready', '*');</script></body></html>",
            "text/html");
    });
    // A frame inside the frame whose address answers with a file: address, which makes WebKit end
    // the web process.
    outside.Get("/nested-file.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><html><body><iframe src=\"/redirect?to=file:///etc/hostname\"></iframe></body></html>",
                             "text/html");
    });
    std::thread serving([&outside] { outside.listen_after_bind(); });
    const auto dropped = data / "dropped.html";
    std::ofstream(dropped) << pageThatCallsBack(base, "dropped-file");

    GuiHost::Options options;
    options.website_data_dir = data / "webview";
    GuiHost host(options);
    Builder builder;
    int loads = 0;
    Downloads downloads;
    PageWatch watch;
    builder.onWindowEvent([&watch](Window&, WindowEvent event) {
        if (event != WindowEvent::Destroyed) return;
        if (watch.close_asked) {
            std::printf("window closed %lld ms after it was asked\n", msSince(*watch.close_asked));
        } else {
            std::printf("window closed\n");
        }
        std::fflush(stdout);
    });
    FailingPage failing;
    builder.onWarning([&failing, &watch, then](const std::string& text) {
        std::printf("warning %s\n", text.c_str());
        std::fflush(stdout);
        if (text.rfind("window: the page failed ", 0) != 0 || failing.given_up) return;
        failing.given_up = true;
        // Nothing more may run or load on its own; then the operator acts on what the window says.
        later(kQuietAfterGivingUpMs, [&failing, &watch, then] {
            std::printf("after giving up for %u ms: %zu web process(es) running, %d load(s) started\n", kQuietAfterGivingUpMs,
                        runningWebProcesses().size(), failing.loads_started);
            WebKitWebView* view = theView();
            std::printf("the page's view is %s\n", view != nullptr && gtk_widget_get_visible(GTK_WIDGET(view)) ? "shown" : "hidden");
            GtkWidget* button = view != nullptr ? printShownWidgets(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
            std::fflush(stdout);
            if (then == "close") {
                watch.running_at_close = runningWebProcesses();
                watch.close_asked = Clock::now();
                std::printf("operator closes the window on what it says\n");
                std::fflush(stdout);
                const auto window = watch.app->window("main");
                if (!(window && window->close())) watch.app->exit(5);
            } else if (button != nullptr) {
                std::printf("operator presses the window's button\n");
                std::fflush(stdout);
                gtk_button_clicked(GTK_BUTTON(button));
            }
        });
    });
    NativeWindows native;
    builder.setup([&downloads, &watch, &native, &failing, mode](AppHandle& app) {
        watchDownloads(downloads);
        watchNativeWindows(native);
        watchHistoryNavigations();
        watchWebProcess(watch);
        watchLoadsStarted(failing);
        if (mode == "stopped-before-load") stopWebProcessesBeforeThePageShows(failing);
        watch.app = app;
        failing.app = app;
        endOnSilence(watch);
    });
    builder.invokeHandler([&](AppHandle& app, InvokeRequest& request) {
        const auto args = nlohmann::json::parse(request.payload.json, nullptr, false);
        if (request.command == "outside") return request.resolver.resolve(nlohmann::json(base).dump()), true;
        if (request.command == "mode") return request.resolver.resolve(nlohmann::json(mode).dump()), true;
        if (request.command == "loaded") {
            request.resolver.resolve(std::to_string(++loads));
            if (!failing_mode) return true;
            watch.heard("page load " + std::to_string(loads));
            std::printf("page load %d\n", loads);
            std::fflush(stdout);
            if (failing.given_up) return true;
            if (loads > kLoadsBeforeGivingUpAtMost) {
                std::printf("probe: the window loaded the page %d times and did not give it up\n", loads);
                std::fflush(stdout);
                app.exit(4);
                return true;
            }
            // Once the page has its answer: as a web process that is stopped or crashes on each load.
            later(100, [signal = mode == "crashing" ? SIGKILL : SIGSTOP] { failWebProcesses(signal); });
            return true;
        }
        if (request.command == "givenUp") return request.resolver.resolve(failing.given_up ? "true" : "false"), true;
        if (request.command == "loopsBegun") return request.resolver.resolve(std::to_string(watch.loops_begun)), true;
        if (request.command == "click") {
            clickInTheWindow({args.value("x", 0.0), args.value("y", 0.0), args.value("button", 1u), args.value("after", 0u)});
            return request.resolver.resolve("null"), true;
        }
        if (request.command == "type") {
            typeInTheWindow(args.value("text", ""), args.value("after", 0u));
            return request.resolver.resolve("null"), true;
        }
        if (request.command == "downloads") {
            downloads.waiting.push_back(request.resolver);
            if (downloads.settled()) {
                downloads.tellWaiting("downloads settled");
            } else {
                g_timeout_add_seconds(10, [](gpointer data) -> gboolean {
                    auto* watched = static_cast<Downloads*>(data);
                    watched->tellWaiting("downloads not settled after 10 s: " + std::to_string(watched->started) + " started, " +
                                         std::to_string(watched->ended) + " ended");
                    return G_SOURCE_REMOVE;
                }, &downloads);
            }
            return true;
        }
        if (request.command == "drop") {
            const std::string what = args.value("what", "");
            loadInTheWindow(what == "file" ? "file://" + dropped.string() : base + "foreign.html");
            return request.resolver.resolve("null"), true;
        }
        if (request.command == "looping") {
            watch.looping_since = Clock::now();
            ++watch.loops_begun;
            std::printf("the agreement loops from now on\n");
            std::fflush(stdout);
            return request.resolver.resolve("null"), true;
        }
        if (request.command == "close") {
            // The operator closes the window (while the page is stuck, which cannot ask for it).
            const guint after = args.value("after", 0u);
            later(after, [&watch, app, after] {
                watch.running_at_close = runningWebProcesses();
                watch.close_asked = Clock::now();
                watch.looping_since.reset();
                operatorDid(after, "closes the window with " + std::to_string(watch.running_at_close.size()) + " web process running");
                const auto window = app.window("main");
                if (!(window && window->close())) app.exit(5);
            });
            return request.resolver.resolve("null"), true;
        }
        if (request.command != "report") return false;
        const std::string text = args.value("text", "?");
        watch.heard(text);
        std::printf("report %s\n", text.c_str());
        std::fflush(stdout);
        request.resolver.resolve("null");
        // The end, as the operator ends it: the window is closed, which ends the program.
        const auto window = app.window("main");
        if (text.rfind("done", 0) == 0 && !(window && window->close())) app.exit(5);
        return true;
    });
    AppConfig config;
    config.assets = &navigation_probe::assets();
    const int code = builder.run(config, host);
    reportWebProcessesAfterClose(watch);
    outside.stop();
    serving.join();
    return code;
}
