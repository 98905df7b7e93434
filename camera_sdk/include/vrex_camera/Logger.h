// The one logger of the camera libraries: an spdlog logger named "Vrex" with a colour console
// sink at info and, when VREXCAMERA_DEBUG is exactly "1", a debug file sink camera_YYYYMMDD.log in
// the working directory. It is installed as spdlog's default logger, so the plug-ins, which log
// through spdlog directly, land in the same sinks.
//
// Any thread may log. The instance is never destroyed, so adapters that other libraries still
// hold at process exit can log safely after every static of the core is gone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace vrex {

class Logger {
public:
    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    std::shared_ptr<spdlog::logger> get() const;

    // Rebuilds the logger with or without the console sink (and truncates the day's file again).
    void setConsoleEnabled(bool enabled);

    template <typename... Args>
    void info(const std::string& format, Args&&... args) {
        log(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(const std::string& format, Args&&... args) {
        log(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(const std::string& format, Args&&... args) {
        log(spdlog::level::err, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(const std::string& format, Args&&... args) {
        log(spdlog::level::debug, format, std::forward<Args>(args)...);
    }

private:
    Logger();
    void initialize();

    template <typename... Args>
    void log(spdlog::level::level_enum level, const std::string& format, Args&&... args) {
        auto logger = get();
        if (!logger) return;
        if constexpr (sizeof...(Args) == 0) {
            logger->log(level, spdlog::string_view_t(format));  // braces stay verbatim
        } else {
            logger->log(level, fmt::runtime(format), std::forward<Args>(args)...);
        }
    }

    mutable std::mutex logger_mutex_;  // guards logger_ against a rebuild while others copy it
    std::shared_ptr<spdlog::logger> logger_;
    bool console_enabled_ = true;
};

// Name of the day's debug log file for the given local time: camera_YYYYMMDD.log.
std::string debugLogFileName(std::time_t now);

}  // namespace vrex
