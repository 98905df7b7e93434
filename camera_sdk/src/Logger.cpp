#include "vrex_camera/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vrex {
namespace {

constexpr const char* kLoggerName = "Vrex";
constexpr const char* kDebugEnvironmentVariable = "VREXCAMERA_DEBUG";

// The debug log names cameras and paths: only its user may read it.
constexpr mode_t kDebugLogMode = 0600;

spdlog::file_event_handlers privateFileHandlers() {
    spdlog::file_event_handlers handlers;
    // Created here with its mode, so the file is never readable by others, not even briefly.
    handlers.before_open = [](const spdlog::filename_t& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kDebugLogMode);
        if (fd >= 0) ::close(fd);
    };
    // A file an earlier version left readable is narrowed too.
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), kDebugLogMode); };
    return handlers;
}

bool debugModeRequested() {
    const char* value = std::getenv(kDebugEnvironmentVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// spdlog's registry is a static of its own library. Touching it while the core loads makes it
// outlive every static constructed later (the bridge's camera registry among them), so plug-ins
// that log from a camera's destructor at process exit still find it.
__attribute__((constructor)) void constructSpdlogRegistryEarly() { spdlog::details::registry::instance(); }

}  // namespace

std::string debugLogFileName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    return std::string("camera_") + date + ".log";
}

Logger& Logger::instance() {
    // Deliberately never destroyed: adapters held by other libraries log during process exit.
    static Logger* const instance = new Logger();
    return *instance;
}

Logger::Logger() { initialize(); }

std::shared_ptr<spdlog::logger> Logger::get() const {
    std::lock_guard<std::mutex> lock(logger_mutex_);
    return logger_;
}

void Logger::setConsoleEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(logger_mutex_);
        console_enabled_ = enabled;
    }
    initialize();
    info("Logger console sink {}", enabled ? "enabled" : "disabled");
}

void Logger::initialize() {
    bool console_enabled;
    {
        std::lock_guard<std::mutex> lock(logger_mutex_);
        console_enabled = console_enabled_;
    }

    std::vector<spdlog::sink_ptr> sinks;
    if (console_enabled) {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
        console->set_level(spdlog::level::info);
        sinks.push_back(std::move(console));
    }
    const bool debug_mode = debugModeRequested();
    if (debug_mode) {
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(debugLogFileName(std::time(nullptr)), true,
                                                                        privateFileHandlers());
        file->set_level(spdlog::level::debug);
        sinks.push_back(std::move(file));
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(debug_mode ? spdlog::level::debug : spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    {
        std::lock_guard<std::mutex> lock(logger_mutex_);
        logger_ = logger;
    }
    spdlog::set_default_logger(logger);
    logger->info("Logger initialized.");
}

}  // namespace vrex
