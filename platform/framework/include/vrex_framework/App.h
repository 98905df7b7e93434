// The application object of our desktop web-view framework, without any window system: the
// builder that collects managed state, the setup hook, the window-event hook, the page-gone hook,
// the command handler and the single-instance facility; the handle that commands and hooks use to
// reach the state, the windows, the page's events, the async run time, exit and restart; and the
// Host interface that the window, web and test hosts implement.
//
// Threads: the host's event loop runs on the thread that calls Builder::run (the UI thread). The
// setup hook, window events, page-gone notices, second-instance callbacks and command delivery run
// there; emit, window operations, post, exit and restart may be called from any thread.
#pragma once

#include "vrex_framework/Invoke.h"
#include "vrex_framework/Runtime.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace vrex::framework {

enum class WindowEvent { CloseRequested, Destroyed, Resized, Moved, Focused, ScaleFactorChanged, DragDrop, ThemeChanged };
enum class WindowOp { Unminimize, Show, SetFocus, Hide, Minimize, Close };

const char* windowOpName(WindowOp op);

struct WindowConfig {
    std::string label = "main";
    std::string title;
    int width = 1360;
    int height = 900;
    // The window's icon in several sizes (PNG files), relative to the application's resource
    // folder; the window host picks the size it needs. A file that cannot be read is reported and
    // left out.
    std::vector<std::filesystem::path> icons;
};

class AssetTable;

struct AppConfig {
    std::string identifier = "com.zanthore.camera";  // names the single-instance lock and socket
    std::string product_name = "ZanthoreCamera";
    std::string version;
    std::vector<WindowConfig> windows{WindowConfig{}};
    // The application's resource folder; when unset it is derived from the executable's place.
    std::optional<std::filesystem::path> resource_dir;
    // The page the window and web hosts serve; none for hosts without a page.
    const AssetTable* assets = nullptr;
    // Framework permissions granted to the page (see kPermission*); the program's own commands
    // need none.
    std::vector<std::string> permissions;
};

// The framework's own commands that the page may call when the permission is granted.
inline constexpr const char* kPermissionApp = "core:app:default";                   // plugin:app|version
inline constexpr const char* kPermissionEvent = "core:event:default";               // plugin:event|emit
inline constexpr const char* kPermissionSetTitle = "core:window:allow-set-title";   // plugin:window|set_title
inline constexpr const char* kPermissionRestart = "process:allow-restart";           // plugin:process|restart

// Every framework command the page can reach, with the permission that must be granted for it.
// A framework command not in this table is refused whatever the configuration grants, and a
// permission that no entry names grants nothing.
struct FrameworkCommand {
    std::string_view name;
    const char* permission;
};
inline constexpr FrameworkCommand kFrameworkCommands[] = {
    {"plugin:app|version", kPermissionApp},
    {"plugin:event|emit", kPermissionEvent},
    {"plugin:window|set_title", kPermissionSetTitle},
    {"plugin:process|restart", kPermissionRestart},
};

class AppCore;
class AppHandle;

// What a host offers the framework. Calls may come from any thread unless noted.
class Host {
public:
    virtual ~Host() = default;
    // Runs the event loop on the calling thread until exit (throws std::runtime_error when it
    // cannot start); creates the configured windows and
    // then calls ready on the loop's thread before anything else is dispatched. The host hands
    // page calls and window events to app.
    virtual int run(const AppConfig& config, const AppHandle& app, std::function<void()> ready) = 0;
    virtual void post(std::function<void()> task) = 0;
    virtual void exit(int code) = 0;
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
    // Why the host could not deliver this event to the page, asked before the page's own events
    // are emitted; none when it can.
    virtual std::optional<std::string> eventRefusal(const std::string& event, const std::string& payload_json) {
        (void)event;
        (void)payload_json;
        return std::nullopt;
    }
    virtual bool hasWindow(const std::string& label) = 0;
    // False when no window has the label or the operation failed.
    virtual bool windowOperation(const std::string& label, WindowOp op) = 0;
    // False when no window has the label or the host shows no titles.
    virtual bool setWindowTitle(const std::string& label, const std::string& title) {
        (void)label;
        (void)title;
        return false;
    }
    // Where the user finds the running application when a window does not stand for it (the web
    // host's address); empty otherwise. Read on the loop's thread once run has called ready.
    virtual std::string address() const { return {}; }
};

// A window as the hooks see it; operations go to the host by label.
class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label);
    const std::string& label() const { return label_; }
    bool unminimize() const { return apply(WindowOp::Unminimize); }
    bool show() const { return apply(WindowOp::Show); }
    bool setFocus() const { return apply(WindowOp::SetFocus); }
    bool hide() const { return apply(WindowOp::Hide); }
    bool close() const { return apply(WindowOp::Close); }

private:
    bool apply(WindowOp op) const;
    std::shared_ptr<AppCore> core_;
    std::string label_;
};

using SetupHook = std::function<void(AppHandle& app)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent event)>;
using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& arguments, const std::string& working_directory)>;
// In a later launch that handed over: the running instance's address (its host's address(), empty
// when its window was brought to the front instead).
using HandedOverCallback = std::function<void(const std::string& running_address)>;
// Told of the framework's own trouble that the program should keep in its log (a line of text).
using WarningCallback = std::function<void(const std::string& text)>;
// Told, on the UI thread, that a page has gone: a browser tab closed or loaded again, or the window's
// page loaded again or its web process ended. page is the id that page's shim made (PageShim.h),
// which names nothing after this.
using PageGoneHook = std::function<void(AppHandle& app, const std::string& page)>;

// The state registry holds one value per type, registered once before the application runs.
class StateRegistry {
public:
    template <typename T>
    void add(std::shared_ptr<T> value) {
        const auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
        (void)it;
        if (!inserted) throw std::logic_error(std::string("state already managed: ") + typeid(T).name());
    }

    template <typename T>
    std::shared_ptr<T> get() const {
        const auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
        return std::static_pointer_cast<T>(it->second);
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The handle that commands, hooks and workers hold. Cheap to copy; valid for the whole run.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core);

    template <typename T>
    std::shared_ptr<T> state() const {
        return states().get<T>();
    }

    const AppConfig& config() const;
    Runtime& runtime() const;
    std::optional<Window> window(const std::string& label) const;
    void emit(const std::string& event, const std::string& payload_json) const;
    void post(std::function<void()> task) const;
    // Ends the event loop; Builder::run returns the code.
    void exit(int code) const;
    // Replaces the process with a fresh start of the same program and arguments. Returns only
    // on failure, with the reason.
    std::string restart() const;
    // The framework's own trouble: on standard error and to the builder's warning callback, which
    // keeps it in the program's log; any thread.
    void warn(const std::string& text) const;
    // The framework's resource folder for the application, when it can be resolved.
    std::optional<std::filesystem::path> resourceDir() const;

    // Hands one command to the application's handler; for hosts. The framework's own commands
    // ("plugin:...") are answered here, when the configuration grants their permission.
    void dispatchInvoke(const std::string& command, InvokePayload payload, std::function<void(InvokeResponse)> deliver) const;
    // Hands one window event to the window-event hook; for hosts, on the UI thread.
    void dispatchWindowEvent(const std::string& label, WindowEvent event) const;
    // Tells the page-gone hook that the page with this id has gone; for hosts, on the UI thread.
    // An empty id names no page.
    void dispatchPageGone(const std::string& page) const;

private:
    const StateRegistry& states() const;
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();

    // Registered first so that a second launch is handed over before anything else starts.
    Builder& singleInstance(SecondInstanceCallback callback);
    // Told, in the later launch, what the running instance announced; before run returns 0.
    Builder& onHandedOver(HandedOverCallback callback);
    // Told, besides standard error, of the framework's own trouble (AppHandle::warn), such as
    // running without the one-instance guard or a window's page that had to be loaded again.
    Builder& onWarning(WarningCallback callback);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.add<T>(std::move(value));
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& onWindowEvent(WindowEventHook hook);
    Builder& onPageGone(PageGoneHook hook);
    Builder& invokeHandler(InvokeHandler handler);
    Builder& runtimeOptions(Runtime::Options options);
    // Where the single-instance lock and socket live; the user's runtime folder by default.
    Builder& singleInstanceDirectory(std::filesystem::path folder);

    // Runs the application on the calling thread with the host and returns its exit code. A
    // second launch hands its arguments and folder to the running instance and returns 0 without
    // creating a window or calling the setup hook.
    int run(AppConfig config, Host& host);

private:
    StateRegistry states_;
    std::optional<SecondInstanceCallback> second_instance_;
    HandedOverCallback handed_over_;
    WarningCallback warning_;
    std::optional<std::filesystem::path> single_instance_dir_;
    SetupHook setup_;
    WindowEventHook window_event_;
    PageGoneHook page_gone_;
    InvokeHandler invoke_;
    Runtime::Options runtime_options_;
};

}  // namespace vrex::framework
