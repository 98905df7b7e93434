/*
 * Joins a program's hooks, states and runtime to one Host and carries what passes between them.
 * Builder::run fills a single AppCore, which AppHandle and Window share by pointer, so a handle
 * kept by a late task still finds its core after run has returned. Handles reach the host through
 * AppCore::withHost, which falls back quietly once the host is detached. Commands enter at
 * dispatchInvoke, where the framework's own names are tried before the program's handler. The
 * order in run matters: attach the host, claim the single instance, fill the hooks, run the host,
 * detach it, then shut the runtime down.
 */
#include "vrex_framework/App.h"

#include "vrex_framework/Process.h"
#include "vrex_framework/SingleInstance.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

namespace vrex::framework {

const char* windowOpName(WindowOp op) {
    switch (op) {
        case WindowOp::Unminimize: return "unminimize";
        case WindowOp::Show: return "show";
        case WindowOp::SetFocus: return "set_focus";
        case WindowOp::Hide: return "hide";
        case WindowOp::Minimize: return "minimize";
        case WindowOp::Close: return "close";
    }
    // The switch has no default, so a compiler can point out an operation added without a name;
    // this covers a value outside the enumeration.
    return "unknown";
}

// What every AppHandle shares: fixed once Builder::run has assembled it, except the host, which
// goes away when run returns while tasks and workers may still hold handles. Calls into the host
// are counted under host_mutex (never held during a call: a window operation on the UI thread can
// run the window-event hook, whose clean-up waits for workers that emit); detaching waits until
// no call is in flight, and later calls find no host.
class AppCore {
public:
    AppConfig config;
    StateRegistry states;
    // Null until Builder::run is past the single-instance claim. AppHandle::runtime() dereferences
    // it unchecked, so it may be asked for only after that.
    std::unique_ptr<Runtime> runtime;
    WindowEventHook window_event;
    PageGoneHook page_gone;
    InvokeHandler invoke;
    // Filled before the single-instance claim, unlike the hooks, because the claim itself can
    // warn.
    WarningCallback warning;

    // Passing null clears the pointer first, so no new call can start, and then waits for the
    // running ones. It must not be called from inside withHost: that call's own count would never
    // reach zero.
    void attach(Host* attached) {
        std::unique_lock lock(host_mutex);
        host = attached;
        if (attached == nullptr) calls_done.wait(lock, [&] { return calls_in_flight == 0; });
    }

    // Calls f with the host, or returns fallback once the host is gone (late calls are no-ops).
    template <typename F, typename R>
    R withHost(F&& f, R fallback) {
        Host* current = nullptr;
        {
            std::lock_guard lock(host_mutex);
            if (host == nullptr) return fallback;
            current = host;
            ++calls_in_flight;
        }
        // Counts the call down on every way out, an exception from f included; a count left behind
        // would make attach(nullptr) wait for ever.
        struct Done {
            AppCore& core;
            ~Done() {
                std::lock_guard lock(core.host_mutex);
                if (--core.calls_in_flight == 0) core.calls_done.notify_all();
            }
        } done{*this};
        // Runs without the lock, so f may lead back into withHost. A window operation whose hook
        // emits raises the count to 2, and it falls back to 0 as both return.
        return f(*current);
    }

private:
    std::mutex host_mutex;
    std::condition_variable calls_done;
    Host* host = nullptr;
    std::size_t calls_in_flight = 0;
};

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

// False means either that the host has gone or that it refused the operation, for instance for an
// unknown label.
bool Window::apply(WindowOp op) const {
    return core_->withHost([&](Host& host) { return host.windowOperation(label_, op); }, false);
}

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const StateRegistry& AppHandle::states() const { return core_->states; }

const AppConfig& AppHandle::config() const { return core_->config; }

Runtime& AppHandle::runtime() const { return *core_->runtime; }

// The answer holds only for the moment of asking: the window may close afterwards, and operations
// on the returned Window then report false.
std::optional<Window> AppHandle::window(const std::string& label) const {
    if (!core_->withHost([&](Host& host) { return host.hasWindow(label); }, false)) return std::nullopt;
    return Window(core_, label);
}

// The host's emit returns nothing while withHost must return the fallback's type, hence the ",
// true" here and in post and exit. The result is dropped, so the caller does not learn that an
// event went nowhere.
void AppHandle::emit(const std::string& event, const std::string& payload_json) const {
    core_->withHost([&](Host& host) { return host.emit(event, payload_json), true; }, false);
}

// Once the host is gone, the task is destroyed without having run.
void AppHandle::post(std::function<void()> task) const {
    core_->withHost([&](Host& host) { return host.post(std::move(task)), true; }, false);
}

void AppHandle::exit(int code) const {
    core_->withHost([&](Host& host) { return host.exit(code), true; }, false);
}

std::string AppHandle::restart() const { return restartProcess(); }

// The callback runs on the calling thread, so it must cope with each thread that warns.
void AppHandle::warn(const std::string& text) const {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (core_->warning) core_->warning(text);
}

// A configured folder wins. Otherwise /opt/demo/bin/app with the product name "Demo" gives
// /opt/demo/lib/Demo, and /home/me/build/app gives /home/me/build. Empty when the executable's
// folder cannot be told.
std::optional<std::filesystem::path> AppHandle::resourceDir() const {
    if (core_->config.resource_dir) return core_->config.resource_dir;
    const auto executable = currentExecutable();
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    // An installed program (<prefix>/bin/<program>) keeps its resources in
    // <prefix>/lib/<product>; a program run from its build or unpacked folder keeps them beside it.
    const auto folder = executable->parent_path();
    if (folder.filename() == "bin" && folder.has_parent_path()) {
        return folder.parent_path() / "lib" / core_->config.product_name;
    }
    return folder;
}

namespace {

bool granted(const AppConfig& config, const char* permission) {
    return std::find(config.permissions.begin(), config.permissions.end(), permission) != config.permissions.end();
}

// A name missing from the table counts as forbidden, so a mistyped "plugin:" command is answered
// "not allowed" rather than "not found".
bool frameworkCommandAllowed(const AppConfig& config, const std::string& command) {
    for (const auto& entry : kFrameworkCommands) {
        if (entry.name == command) return granted(config, entry.permission);
    }
    return false;
}

// The framework's commands: answers them and returns true, or false for a name it does not own.
bool answerFrameworkCommand(const AppConfig& config, Host& host, InvokeRequest& request) {
    // The prefix alone decides ownership: while a host is attached, the program's handler never
    // sees a "plugin:" command, even one that is refused here.
    if (!request.command.starts_with("plugin:")) return false;
    const auto& resolver = request.resolver;
    if (!frameworkCommandAllowed(config, request.command)) {
        resolver.reject(request.command + " not allowed");
        return true;
    }
    if (request.command == "plugin:app|version") {
        resolver.resolve(nlohmann::json(config.version).dump());
        return true;
    }
    if (request.command == "plugin:process|restart") {
        // On the UI thread, after the command has left the host's hands. A successful restart
        // replaces the process and never answers; only a failure does.
        host.post([resolver]() { resolver.reject("restart failed: " + restartProcess()); });
        return true;
    }
    // Parsing without exceptions turns malformed text into a discarded value, and a payload that
    // is not JSON becomes null. Neither is an object, so both fail the argument checks below.
    const auto args = request.payload.kind == InvokePayload::Kind::Json
                          ? nlohmann::json::parse(request.payload.json, nullptr, false)
                          : nlohmann::json();
    if (request.command == "plugin:event|emit") {
        // The key is looked up with contains first because operator[] on a const JSON object
        // requires the key to exist.
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            resolver.reject("invalid args for command emit: missing text key event");
            return true;
        }
        const auto payload = args.contains("payload") ? args["payload"] : nlohmann::json();
        const std::string event = args["event"].get<std::string>();
        const std::string payload_json = payload.dump();
        // Asked before emitting, since emit returns nothing and could not tell the caller of a
        // refusal.
        if (auto refused = host.eventRefusal(event, payload_json)) {
            resolver.reject("invalid args for command emit: " + *refused);
            return true;
        }
        host.emit(event, payload_json);
        resolver.resolve("null");
        return true;
    }
    // Every granted framework command not matched above ends here as set_title, so a new entry in
    // kFrameworkCommands needs its own branch before this point.
    if (!args.is_object() || !args.contains("title") || !args["title"].is_string()) {
        resolver.reject("invalid args for command set_title: missing text key title");
        return true;
    }
    // The title goes to the first configured window; a label among the arguments is not read.
    const std::string label = config.windows.empty() ? "main" : config.windows.front().label;
    if (host.setWindowTitle(label, args["title"].get<std::string>())) {
        resolver.resolve("null");
    } else {
        resolver.reject("window not found");
    }
    return true;
}

}  // namespace

void AppHandle::dispatchInvoke(const std::string& command, InvokePayload payload,
                               std::function<void(InvokeResponse)> deliver) const {
    InvokeRequest request{command, std::move(payload), InvokeResolver(std::move(deliver))};
    // Checked before the framework or the program's handler parses the text, so neither meets
    // nesting beyond the limit.
    if (request.payload.kind == InvokePayload::Kind::Json && !jsonDepthWithin(request.payload.json)) {
        request.resolver.reject(jsonTooDeepText("invalid args for command " + command));
        return;
    }
    const bool framework = core_->withHost(
        [&](Host& host) { return answerFrameworkCommand(core_->config, host, request); }, false);
    if (framework) return;
    AppHandle self(*this);
    // Called outside withHost, so a slow handler does not hold up the detaching of the host. A
    // handler that returns false must have left the request unanswered, as it is rejected below.
    const bool handled = core_->invoke && core_->invoke(self, request);
    if (!handled) request.resolver.reject(commandNotFoundText(command));
}

void AppHandle::dispatchWindowEvent(const std::string& label, WindowEvent event) const {
    if (!core_->window_event) return;
    // Built without asking the host whether the window exists: by the time of a Destroyed event it
    // may already be gone, and the hook still needs its label.
    Window window(core_, label);
    core_->window_event(window, event);
}

void AppHandle::dispatchPageGone(const std::string& page) const {
    if (page.empty() || !core_->page_gone) return;
    AppHandle self(*this);
    core_->page_gone(self, page);
}

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::singleInstance(SecondInstanceCallback callback) {
    second_instance_ = std::move(callback);
    return *this;
}

Builder& Builder::onHandedOver(HandedOverCallback callback) {
    handed_over_ = std::move(callback);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::onWindowEvent(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
}

Builder& Builder::onPageGone(PageGoneHook hook) {
    page_gone_ = std::move(hook);
    return *this;
}

Builder& Builder::invokeHandler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

Builder& Builder::runtimeOptions(Runtime::Options options) {
    runtime_options_ = options;
    return *this;
}

Builder& Builder::onWarning(WarningCallback callback) {
    warning_ = std::move(callback);
    return *this;
}

Builder& Builder::singleInstanceDirectory(std::filesystem::path folder) {
    single_instance_dir_ = std::move(folder);
    return *this;
}

// Returns 0 when another instance took over this launch, 1 when the claim failed, and otherwise
// the host's exit code. The states and most hooks are moved out of the builder, so it is good for
// one run.
int Builder::run(AppConfig config, Host& host) {
    reapChildrenOfFormerImage();
    auto core = std::make_shared<AppCore>();
    core->config = std::move(config);
    core->warning = warning_;
    // Attached before the claim, because the receiver given to it posts through this host and a
    // launch arriving earlier would be dropped.
    core->attach(&host);
    AppHandle app(core);

    std::unique_ptr<SingleInstanceGuard> instance_guard;
    if (second_instance_) {
        std::string error;
        auto folder = single_instance_dir_ ? single_instance_dir_ : userRuntimeDirectory(&error);
        if (!folder) {
            app.warn("single instance unavailable: " + error);
        } else {
            // The form with an error code does not throw when the current folder has been deleted;
            // the path is then empty, and so is the text handed on.
            std::error_code cwd_error;
            const auto cwd = std::filesystem::current_path(cwd_error);
            std::vector<std::string> arguments = currentArguments();
            // Queues the callback on the host instead of calling it in place, and keeps the core
            // alive through its copy of the handle.
            auto receiver = [app, callback = *second_instance_](std::vector<std::string> args, std::string folder_text) {
                app.post([app, callback, args = std::move(args), folder_text = std::move(folder_text)]() mutable {
                    callback(app, args, folder_text);
                });
            };
            auto claim = claimSingleInstance(*folder, core->config.identifier, arguments, cwd.string(), receiver);
            switch (claim.outcome) {
                case SingleInstanceClaim::Outcome::HandedOver:
                    if (handed_over_) handed_over_(claim.announcement);
                    return 0;
                // The program goes on without a guard here, whereas Failed ends it.
                case SingleInstanceClaim::Outcome::Unguarded:
                    app.warn("single instance unavailable: " + claim.error);
                    break;
                case SingleInstanceClaim::Outcome::Failed:
                    app.warn("single instance: " + claim.error);
                    return 1;
                case SingleInstanceClaim::Outcome::Primary:
                    instance_guard = std::move(claim.guard);
                    instance_guard->onFolderLost([app](const std::string& text) { app.warn("single instance: " + text); });
                    break;
            }
        }
    }

    core->states = std::move(states_);
    core->runtime = std::make_unique<Runtime>(runtime_options_);
    core->window_event = std::move(window_event_);
    core->page_gone = std::move(page_gone_);
    core->invoke = std::move(invoke_);
    SetupHook setup = std::move(setup_);

    // Later launches learn where this one can be found once its host is up.
    SingleInstanceGuard* guard = instance_guard.get();
    // The raw guard pointer stays valid throughout, as instance_guard is reset only after host.run
    // returns.
    const int code = host.run(core->config, app, [app, setup, guard, &host]() mutable {
        if (guard) guard->setAnnouncement(host.address());
        if (setup) setup(app);
    });
    // Tasks may outlive the host: from here on their events and posts go nowhere.
    core->attach(nullptr);
    // Released after the detach, when a launch handed to this instance could no longer reach a
    // host.
    instance_guard.reset();
    // Shut down explicitly, because handles held elsewhere can keep the core, and the runtime in
    // it, alive beyond this return.
    core->runtime->shutdown();
    return code;
}

}  // namespace vrex::framework
