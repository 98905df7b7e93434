#include "vrex_framework/GuiHost.h"

#include "vrex_framework/Assets.h"
#include "vrex_framework/PageShim.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vrex::framework {

// A question the host put to the page's web process (UI thread only). Its answer may come after
// the host has gone, so the answer holds the question, never the host's state.
struct PageQuestion {
    bool answered = false;
};

// How closely the host watches the page (see lookWhetherThePageAnswers and pageFailedTooOften).
struct PageWatchBounds {
    guint look_ms = 1000;       // one look at the page a second
    int failures = 3;           // the page is given up after this many failures ...
    gint64 within_ms = 180000;  // ... within this time
    gint64 load_ms = 30000;     // a load of the page that has not answered for this long has failed
};

// Why the host ends the page's web process itself.
enum class PageEnding { None, Unanswered, Unloaded };

struct GuiHost::State {
    std::string label;
    std::string origin;  // "<scheme>://app"
    const AssetTable* assets = nullptr;
    std::optional<AppHandle> app;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Whether the main frame's document is the program's page (UI thread only).
    bool page_shown = false;
    // Whether the page's web process answers (UI thread only): the question put to it, and
    // whether it runs a document, which it does from the first load it commits until it ends.
    std::shared_ptr<PageQuestion> question;
    bool web_process_runs_page = false;
    PageWatchBounds bounds;
    // The last looks at the page, the newest last: whether each found the question unanswered.
    std::deque<bool> looks;
    // While the host waits for the page it asked for to load (to be committed): the looks since it
    // first asked (UI thread only).
    std::optional<gint64> load_looks;
    // Why the web process being ended is ended by the host, if it is.
    PageEnding ending = PageEnding::None;
    // When the page failed lately (its web process ended), in monotonic microseconds; and whether
    // the host has given the page up, which the window then says in place of the page.
    std::deque<gint64> failures;
    bool given_up = false;
    std::string program_name;
    GtkWidget* notice = nullptr;
    GtkWidget* notice_text = nullptr;
    // The ids the document shown named on its commands (PageShim.h): gone once another document
    // replaces it or its web process ends (UI thread only).
    std::set<std::string> pages;
    guint page_watch = 0;
    std::atomic<bool> window_open{false};
    std::mutex mutex;
    std::optional<int> exit_code;
    bool loop_running = false;
};

namespace {

// Runs a task on the UI thread: at once when called there, else from the main loop.
void onUiThread(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Every document of ours is sandboxed, and with it every frame inside it (a frame takes its
// parent's sandbox): no frame can navigate the window, whatever it asks and however it was clicked,
// which the host could not tell apart from the page's own navigations. The page itself keeps its
// scripts, its origin (and so its storage) and its forms; new windows, script dialogs and downloads
// reach the host, which answers each of them itself.
constexpr const char* kPageSandbox =
    "sandbox allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads";

void finishRequest(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Security-Policy", kPageSandbox);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The request's body, or nothing once it grows past the largest command body.
std::optional<std::string> readBody(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (body == nullptr) return std::string();
    std::string out;
    char buffer[64 * 1024];
    bool too_large = false;
    for (;;) {
        const gssize got = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0) break;
        if (out.size() + static_cast<std::size_t>(got) > kMaxCommandBodyBytes) {
            too_large = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(body);
    if (too_large) return std::nullopt;
    return out;
}

bool isOwnPage(const GuiHost::State& state, const std::string& uri) { return uri.rfind(state.origin + "/", 0) == 0; }

// Any address the program answers, whatever host it names.
bool isOurScheme(const GuiHost::State& state, const char* uri) {
    const std::size_t scheme = state.origin.find(':') + 1;
    return g_ascii_strncasecmp(uri, state.origin.c_str(), scheme) == 0;
}

// What the main frame may hold: the program's page itself (loaded again by a reload), or a place in it.
bool isMainPage(const GuiHost::State& state, const std::string& uri) {
    const std::string page = state.origin + "/index.html";
    return uri.compare(0, page.size(), page) == 0 && (uri.size() == page.size() || uri[page.size()] == '#');
}

// The window's icon from its files, each size one picture; a file that cannot be read is
// reported and left out, and without any the window keeps the system's default.
void setWindowIcons(GtkWindow* window, const std::vector<std::filesystem::path>& files,
                    const std::optional<std::filesystem::path>& resources) {
    GList* pictures = nullptr;
    for (const auto& file : files) {
        const auto path = file.is_absolute() || !resources ? file : *resources / file;
        GError* error = nullptr;
        GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
        if (picture == nullptr) {
            std::fprintf(stderr, "window icon %s not loaded: %s\n", path.c_str(), error ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
            continue;
        }
        pictures = g_list_append(pictures, picture);
    }
    if (pictures == nullptr) return;
    gtk_window_set_icon_list(window, pictures);
    g_list_free_full(pictures, g_object_unref);
}

// The main frame stays on the program's page: a link or a dropped file that would replace it is
// stopped (frames inside the page may show other pages). New windows are never opened. A
// navigation action does not tell the main frame from a frame inside the page, but no frame
// inside the page shows anything of ours, so a navigation to any other address of ours is dropped:
// the command path answers the page's calls, never a navigation. The answer to a navigation does
// tell the main frame: its answer from anywhere but the page is dropped before anything of it runs.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto* state = static_cast<const GuiHost::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Nothing of the page moves through history, and WebKit keeps the entries of frames the
        // page has closed: Back or Forward from a frame would load a page it left again, a closed
        // frame's among them.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr &&
            (g_ascii_strncasecmp(uri, "file:", 5) == 0 || (isOurScheme(*state, uri) && !isMainPage(*state, uri)))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            (uri == nullptr || !isMainPage(*state, uri))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// The page is judged by its load from the first time it is asked for until a load is committed,
// however often it is asked for again meanwhile.
void loadPage(GuiHost::State& state) {
    if (state.view == nullptr) return;
    if (!state.load_looks) state.load_looks = 0;
    webkit_web_view_load_uri(state.view, (state.origin + "/index.html").c_str());
}

// The document shown has gone (another replaced it, or its web process ended), and with it the page
// it was: the program hears so.
void letPagesGo(GuiHost::State& state) {
    for (const auto& page : std::exchange(state.pages, {})) state.app->dispatchPageGone(page);
}

// Load events concern the main frame only.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const bool page = uri != nullptr && isMainPage(*state, uri);
    if (event == WEBKIT_LOAD_COMMITTED) {
        letPagesGo(*state);
        state->page_shown = page;
        // The web process runs the page: a question it was asked while it started does not count.
        state->web_process_runs_page = true;
        state->question.reset();
        state->looks.clear();
        state->load_looks.reset();
    }
    if (uri == nullptr || page) return;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
        webkit_web_view_stop_loading(view);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        loadPage(*state);
    }
}

// A main-frame load that failed shows nothing of its own: WebKit's error text would stand at the
// address it failed at, which may be the page's own (a redirect to it that WebKit refuses). A load
// that failed before it replaced the page leaves the page as it was, with what the operator typed;
// without the page in the main frame, the page is loaded again.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    if (!state->page_shown) loadPage(*state);
    return TRUE;
}

// How a page failed, in the log's words and in the window's two languages.
struct PageFailure {
    const char* log;
    const char* english;
    const char* chinese;
};

PageFailure pageFailure(WebKitWebProcessTerminationReason reason, PageEnding ending) {
    if (ending == PageEnding::Unanswered) return {"was ended", "it stopped answering", "停止响应"};
    if (ending == PageEnding::Unloaded) return {"did not load the page in time", "it did not load the page in time", "未能及时加载页面"};
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return {"crashed", "it crashed", "崩溃"};
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return {"exceeded its memory limit", "it exceeded its memory limit", "超出内存限制"};
        default: return {"was ended", "it was ended", "被结束"};
    }
}

// A page that fails again and again (its web process crashes on every load, or never answers)
// would be loaded for ever while the window stays blank. The page's failures are counted: at
// the bounds' count within their time it is given up, and the window says so in its own words.
// Returns the time the failures took in milliseconds once the page must be given up.
std::optional<gint64> pageFailedTooOften(GuiHost::State& state) {
    const gint64 now = g_get_monotonic_time();
    state.failures.push_back(now);
    while (now - state.failures.front() > state.bounds.within_ms * 1000) state.failures.pop_front();
    if (static_cast<int>(state.failures.size()) < state.bounds.failures) return std::nullopt;
    return (now - state.failures.front()) / 1000;
}

// The window's own words in place of the page: the page cannot run, the program runs on (it may
// be capturing or uploading, or the projector side may be running a capture), and what to do.
std::string givenUpText(const GuiHost::State& state, const PageFailure& how, gint64 span_ms) {
    const std::string failures = std::to_string(state.bounds.failures);
    const std::string seconds = std::to_string(std::max<gint64>(1, (span_ms + 999) / 1000));
    const std::string program = state.program_name.empty() ? "the program" : state.program_name;
    std::string starting = program;
    starting[0] = g_ascii_toupper(starting[0]);
    // In Chinese a Latin name stands apart from the words around it.
    const std::string program_zh = state.program_name.empty() ? "程序" : state.program_name;
    const std::string gap = state.program_name.empty() ? "" : " ";
    return "Its web process failed " + failures + " times in " + seconds + " s (the last time " + how.english +
           "), so the window no longer loads it by itself.\n\n" + starting +
           " itself is still running: a capture or an upload under way goes on, and so does a capture that the "
           "projector side runs.\n\nWhat to do: press “Load the page again”. If the page fails again, wait until "
           "captures and uploads have ended, then close this window (which ends " +
           program + ") and start " + program +
           " again. If the page still cannot run, send the program's log to your support.\n\n"
           "页面的网页进程在 " +
           seconds + " 秒内失败了 " + failures + " 次（最后一次：" + how.chinese + "），窗口不再自动加载页面。\n\n" + program_zh +
           gap + "仍在运行：正在进行的采集和上传会继续，投影端发起的采集也会继续。\n\n"
           "处理方法：点击“重新加载页面”。如果页面再次失败，请等采集和上传结束后关闭此窗口（这会退出" +
           gap + program_zh + "），然后重新启动" + gap + program_zh + "。如果页面仍无法运行，请把程序日志发给技术支持。";
}

void giveUpThePage(GuiHost::State& state, const PageFailure& how, gint64 span_ms) {
    state.given_up = true;
    state.failures.clear();
    state.app->warn("window: the page failed " + std::to_string(state.bounds.failures) + " times in " +
                    std::to_string(span_ms / 1000) + " s (the last time its web process " + how.log +
                    "); it is not loaded again until the operator asks for it in the window");
    gtk_label_set_text(GTK_LABEL(state.notice_text), givenUpText(state, how, span_ms).c_str());
    gtk_widget_hide(GTK_WIDGET(state.view));
    gtk_widget_show(state.notice);
}

// The operator asks for the page again: it is loaded, and its failures are counted anew.
void onLoadThePageAgain(GtkButton*, gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    if (state->view == nullptr || !state->given_up) return;
    state->given_up = false;
    gtk_widget_hide(state->notice);
    gtk_widget_show(GTK_WIDGET(state->view));
    state->app->warn("window: the operator asked for the page again; it is loaded");
    loadPage(*state);
}

// What the window shows in place of a page it gave up: its words, and a button that loads the
// page again. Hidden until then.
GtkWidget* givenUpNotice(GuiHost::State& state) {
    GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(notice, TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(notice), 32);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<big><b>The page cannot run in this window · 此窗口无法运行页面</b></big>");
    gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
    state.notice_text = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(state.notice_text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(state.notice_text), 90);
    gtk_label_set_xalign(GTK_LABEL(state.notice_text), 0);
    gtk_label_set_selectable(GTK_LABEL(state.notice_text), TRUE);
    GtkWidget* again = gtk_button_new_with_label("Load the page again · 重新加载页面");
    gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
    g_signal_connect(again, "clicked", G_CALLBACK(onLoadThePageAgain), &state);
    gtk_box_pack_start(GTK_BOX(notice), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), state.notice_text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), again, FALSE, FALSE, 0);
    for (GtkWidget* part : {title, state.notice_text, again}) gtk_widget_show(part);
    // The window shows everything it holds as it opens, except this.
    gtk_widget_set_no_show_all(notice, TRUE);
    return notice;
}

// The web process ended (a frame can make WebKit end it, and the window would keep its last picture
// with nothing behind it): the page starts over, as after a restart of the program, unless it has
// failed too often lately.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    state->question.reset();
    state->looks.clear();
    state->load_looks.reset();
    state->web_process_runs_page = false;
    const PageEnding ending = std::exchange(state->ending, PageEnding::None);
    if (state->view == nullptr) return;  // the window is closing
    letPagesGo(*state);
    state->page_shown = false;
    const PageFailure how = pageFailure(reason, ending);
    if (const auto span_ms = pageFailedTooOften(*state)) {
        giveUpThePage(*state, how, *span_ms);
        return;
    }
    state->app->warn(std::string("window: the page's web process ") + how.log + "; the page is loaded again");
    loadPage(*state);
}

// A script that never returns, even in a frame of another site (which shares the page's web
// process), holds the whole page: its dialogs, keys and commands. WebKit never ends such a process,
// so the host asks it a question at every look (one a second) and ends it once most of its last
// looks found the question unanswered; the page then starts over as after a crash. The share,
// not a run of looks, decides: a script that yields now and then for a moment answers in each
// gap while the page stays as held as ever. Looks are counted, not seconds, so a window whose own
// thread was held (a long command, the clean-up) ends no page on its return. A web process that has
// not committed a load yet is still starting, which takes long on a busy machine: it is not asked,
// but the load it was given is judged instead. A load of the page that has not been committed
// within its bound (looks again, not seconds) has failed like a page that stopped answering: one
// whose web process hangs before it shows anything would leave the window on the last picture of
// the page before, for ever.
constexpr std::size_t kLooksJudged = 10;
constexpr int kUnansweredLooksLimit = 8;
// The question runs in a script world of the host's own, where nothing of the page can see it.
constexpr const char* kHostScriptWorld = "vrex-host";

// The watch's bounds from VREX_WINDOW_WATCHDOG ("look_ms=200,failures=3,within_s=60,load_s=5",
// any of them), which tests set to end in seconds; a part that cannot be read is named in `unread`
// and leaves its bound as it was.
PageWatchBounds pageWatchBounds(std::string_view text, std::string& unread) {
    PageWatchBounds bounds;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto equals = part.find('=');
        long long value = 0;
        const char* first = part.data() + (equals == std::string_view::npos ? part.size() : equals + 1);
        const char* last = part.data() + part.size();
        const auto [end, error] = std::from_chars(first, last, value);
        const bool number = equals != std::string_view::npos && first != last && error == std::errc() && end == last;
        const std::string_view key = part.substr(0, equals);
        if (number && key == "look_ms" && value >= 10 && value <= 60000) {
            bounds.look_ms = static_cast<guint>(value);
        } else if (number && key == "failures" && value >= 1 && value <= 1000) {
            bounds.failures = static_cast<int>(value);
        } else if (number && key == "within_s" && value >= 1 && value <= 86400) {
            bounds.within_ms = value * 1000;
        } else if (number && key == "load_s" && value >= 1 && value <= 3600) {
            bounds.load_ms = value * 1000;
        } else if (!part.empty()) {
            unread += (unread.empty() ? "" : ", ") + std::string(part);
        }
    }
    return bounds;
}

void onPageAnswered(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<PageQuestion>> question(static_cast<std::shared_ptr<PageQuestion>*>(data));
    // An error is an answer as well: the web process is gone or has no page.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
        g_object_unref(value);
    }
    (*question)->answered = true;
}

void noteLook(GuiHost::State& state, bool unanswered) {
    state.looks.push_back(unanswered);
    if (state.looks.size() > kLooksJudged) state.looks.pop_front();
}

// The host ends the page's web process, which then fails as any other end of it does.
void endThePage(GuiHost::State& state, PageEnding why) {
    state.question.reset();
    state.looks.clear();
    state.load_looks.reset();
    state.ending = why;
    webkit_web_view_terminate_web_process(state.view);
}

gboolean lookWhetherThePageAnswers(gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    if (state->view == nullptr) {
        state->page_watch = 0;
        return G_SOURCE_REMOVE;
    }
    if (state->given_up) return G_SOURCE_CONTINUE;
    if (state->load_looks && ++*state->load_looks * state->bounds.look_ms >= state->bounds.load_ms) {
        state->app->warn("window: the page did not load within " + std::to_string(state->bounds.load_ms / 1000) +
                         " s of being asked for; its web process is ended");
        endThePage(*state, PageEnding::Unloaded);
        return G_SOURCE_CONTINUE;
    }
    if (state->question && !state->question->answered) {
        // The question stays out until it is answered or the page is ended.
        if (!state->web_process_runs_page) return G_SOURCE_CONTINUE;
        noteLook(*state, true);
        if (std::count(state->looks.begin(), state->looks.end(), true) < kUnansweredLooksLimit) return G_SOURCE_CONTINUE;
        state->app->warn("window: the page left " + std::to_string(kUnansweredLooksLimit) + " of its last " +
                         std::to_string(kLooksJudged) + " questions unanswered (one every " +
                         std::to_string(state->bounds.look_ms) + " ms); its web process is ended");
        endThePage(*state, PageEnding::Unanswered);
        return G_SOURCE_CONTINUE;
    }
    if (state->question) noteLook(*state, false);
    state->question = std::make_shared<PageQuestion>();
    webkit_web_view_evaluate_javascript(state->view, "0", -1, kHostScriptWorld, nullptr, nullptr, onPageAnswered,
                                        new std::shared_ptr<PageQuestion>(state->question));
    return G_SOURCE_CONTINUE;
}

// Once the window is gone, its web process ends at once: one that is stuck in a script would not
// hear WebKit ask it to end and would stay, spinning, until its own watchdog aborts it.
void endWebProcess(WebKitWebView* view) {
    if (view != nullptr) webkit_web_view_terminate_web_process(view);
}

// No flow of the page shows a native dialog, and none may pass for the program's own: the host
// answers every one unseen. An alert is dismissed, a question answered no, a prompt cancelled (a
// frame's prompt for a password gets nothing typed), and a page that asks before it is left is left.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
        case WEBKIT_SCRIPT_DIALOG_PROMPT: break;
    }
    return TRUE;
}

// Nor does the window print or open a file: the page does neither, and a frame's print() or file
// field would bring up GTK's dialog, which runs a loop of its own in front of the window (a frame
// that prints again and again keeps the window from closing), and a file picked there would reach
// the frame's site.
gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// The page has no context menu, and WebKit's would offer what the page never does: Back and Forward
// through the frames' history (bringing a closed frame's page back behind the page), Reload,
// opening links and printing.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// Nothing downloads, whatever asks for it (a response sent as an attachment, a link with a download
// attribute, a blob): a download ends as it starts, before it has a file (nor is it ever given one),
// so nothing is written into the operator's folders and no file there is replaced or removed.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer) -> gboolean { return TRUE; }), nullptr);
    webkit_download_cancel(download);
}

void handleSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    const std::string ipc = "/" + std::string(kIpcPrefix);
    if (path.compare(0, ipc.size(), ipc) == 0) {
        // Only the program's own page may call: the request itself must come from our origin (a
        // frame of another origin inside our page sends its own), and the page shown must be ours.
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        // WebKit sends no Origin with a same-origin request of our scheme, but always one with a
        // request from another origin; the Referer then names our page.
        const char* referer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
        const bool from_us = origin != nullptr ? state->origin == origin : referer != nullptr && isOwnPage(*state, referer);
        if (page == nullptr || !isMainPage(*state, page) || !from_us) {
            finishRequest(request, 403, "text/plain; charset=utf-8", "forbidden");
            return;
        }
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (method == nullptr || std::string(method) != "POST" || !state->app) {
            finishRequest(request, 405, "text/plain; charset=utf-8", "commands are POST requests");
            return;
        }
        const char* named = headers != nullptr ? soup_message_headers_get_one(headers, kPageHeader.data()) : nullptr;
        if (named != nullptr && isPageId(named)) state->pages.insert(named);
        gchar* unescaped = g_uri_unescape_string(path.c_str() + ipc.size(), nullptr);
        const std::string command = unescaped ? unescaped : "";
        g_free(unescaped);
        auto body = readBody(request);
        if (!body) {
            finishRequest(request, 413, "text/plain; charset=utf-8",
                          "the request body is larger than " + std::to_string(kMaxCommandBodyBytes) + " bytes");
            return;
        }
        g_object_ref(request);
        state->app->dispatchInvoke(command, InvokePayload::fromJson(body->empty() ? "{}" : std::move(*body)),
                                   [request](InvokeResponse reply) {
                                       onUiThread([request, reply = std::move(reply)]() mutable {
                                           finishRequest(request, reply.ok ? 200 : 400,
                                                         reply.ok ? "application/json" : "text/plain; charset=utf-8",
                                                         std::move(reply.body));
                                           g_object_unref(request);
                                       });
                                   });
        return;
    }
    auto asset = state->assets ? state->assets->resolve(path) : std::nullopt;
    if (!asset) {
        finishRequest(request, 404, "text/plain; charset=utf-8", "not found");
        return;
    }
    finishRequest(request, 200, asset->content_type, std::move(asset->body));
}

gboolean closeOnSignal(gpointer data) {
    auto* state = static_cast<GuiHost::State*>(data);
    if (state->window != nullptr) gtk_window_close(GTK_WINDOW(state->window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

GuiHost::GuiHost(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {}

GuiHost::~GuiHost() = default;

bool GuiHost::displayAvailable() { return gtk_init_check(nullptr, nullptr); }

bool GuiHost::showMessage(const std::string& title, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

int GuiHost::run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) {
    if (!gtk_init_check(nullptr, nullptr)) {
        throw std::runtime_error("no display to open the window on");
    }
    auto& state = *state_;
    const WindowConfig window_config = config.windows.empty() ? WindowConfig{} : config.windows.front();
    state.label = window_config.label;
    state.program_name = window_config.title;
    state.origin = options_.scheme + "://app";
    state.assets = config.assets;
    state.app = app;
    if (const char* bounds = std::getenv("VREX_WINDOW_WATCHDOG")) {
        std::string unread;
        state.bounds = pageWatchBounds(bounds, unread);
        if (!unread.empty()) app.warn("window: VREX_WINDOW_WATCHDOG: left at their defaults: " + unread);
    }

    const auto data_dir = options_.website_data_dir / "data";
    const auto cache_dir = options_.website_data_dir / "cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), handleSchemeRequest, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string shim = pageShimScript(state.origin + "/", EventTransport::Evaluate);
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    state.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(manager);

    g_signal_connect(state.view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
    g_signal_connect(state.view, "load-changed", G_CALLBACK(onLoadChanged), &state);
    g_signal_connect(state.view, "load-failed", G_CALLBACK(onLoadFailed), &state);
    g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
    g_signal_connect(state.view, "script-dialog", G_CALLBACK(onScriptDialog), &state);
    g_signal_connect(state.view, "print", G_CALLBACK(onPrint), &state);
    g_signal_connect(state.view, "run-file-chooser", G_CALLBACK(onRunFileChooser), &state);
    g_signal_connect(state.view, "context-menu", G_CALLBACK(onContextMenu), &state);
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), &state);

    state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state.window), window_config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(state.window), window_config.width, window_config.height);
    setWindowIcons(GTK_WINDOW(state.window), window_config.icons, app.resourceDir());
    GtkWidget* content_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(content_box), GTK_WIDGET(state.view), TRUE, TRUE, 0);
    state.notice = givenUpNotice(state);
    gtk_box_pack_start(GTK_BOX(content_box), state.notice, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(state.window), content_box);
    g_signal_connect(state.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* s = static_cast<State*>(data);
                         s->app->dispatchWindowEvent(s->label, WindowEvent::CloseRequested);
                         return FALSE;
                     }),
                     &state);
    g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<State*>(data);
                         WebKitWebView* view = s->view;
                         s->window_open = false;
                         s->window = nullptr;
                         s->view = nullptr;
                         endWebProcess(view);
                         s->app->dispatchWindowEvent(s->label, WindowEvent::Destroyed);
                         s->app->exit(0);
                     }),
                     &state);
    // Ctrl+C, a TERM, and the hang-up of a terminal that closed close the window.
    const guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, &state);
    const guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, &state);
    const guint sighup = g_unix_signal_add(SIGHUP, closeOnSignal, &state);

    loadPage(state);
    gtk_widget_show_all(state.window);
    state.window_open = true;
    state.page_watch = g_timeout_add(state.bounds.look_ms, lookWhetherThePageAnswers, &state);

    if (ready) ready();
    {
        std::lock_guard lock(state.mutex);
        state.loop_running = !state.exit_code.has_value();
    }
    if (state.loop_running) gtk_main();

    g_source_remove(sigterm);
    g_source_remove(sigint);
    g_source_remove(sighup);
    if (state.page_watch != 0) g_source_remove(state.page_watch);
    state.page_watch = 0;
    g_signal_handlers_disconnect_by_data(context, &state);
    if (state.window != nullptr) {
        GtkWidget* window = state.window;
        g_signal_handlers_disconnect_by_data(window, &state);
        g_signal_handlers_disconnect_by_data(state.view, &state);
        endWebProcess(state.view);
        state.window = nullptr;
        state.view = nullptr;
        state.window_open = false;
        gtk_widget_destroy(window);
    }
    g_object_unref(context);
    std::lock_guard lock(state.mutex);
    return state.exit_code.value_or(0);
}

void GuiHost::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GuiHost::exit(int code) {
    std::lock_guard lock(state_->mutex);
    if (state_->exit_code) return;
    state_->exit_code = code;
    if (state_->loop_running) {
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

void GuiHost::emit(const std::string& event, const std::string& payload_json) {
    auto state = state_;
    onUiThread([state, script = eventDeliveryScript(event, payload_json)] {
        // A page given up has no web process, and an event would not start one.
        if (state->view != nullptr && !state->given_up) {
            webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
}

bool GuiHost::hasWindow(const std::string& label) { return state_->window_open && label == state_->label; }

bool GuiHost::windowOperation(const std::string& label, WindowOp op) {
    if (!hasWindow(label)) return false;
    auto state = state_;
    onUiThread([state, op] {
        if (state->window == nullptr) return;
        auto* window = GTK_WINDOW(state->window);
        switch (op) {
            case WindowOp::Unminimize: gtk_window_deiconify(window); break;
            case WindowOp::Show: gtk_widget_show(state->window); break;
            case WindowOp::SetFocus: gtk_window_present(window); break;
            case WindowOp::Hide: gtk_widget_hide(state->window); break;
            case WindowOp::Minimize: gtk_window_iconify(window); break;
            case WindowOp::Close: gtk_window_close(window); break;
        }
    });
    return true;
}

bool GuiHost::setWindowTitle(const std::string& label, const std::string& title) {
    if (!hasWindow(label)) return false;
    auto state = state_;
    onUiThread([state, title] {
        if (state->window != nullptr) gtk_window_set_title(GTK_WINDOW(state->window), title.c_str());
    });
    return true;
}

}  // namespace vrex::framework
