// Collects what a spdlog logger writes while the object lives, one "<level>: <message>" line per
// entry, so tests can check the log lines of the SDK core and of the plug-ins.
//
// Attach before the threads whose lines are wanted start and keep it until they have ended: a
// logger's sink list must not change while another thread logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace vrex::testing {

class LogCapture {
public:
    // Attaches to the process's default logger (the SDK core's logger once the core has started).
    LogCapture();
    // Attaches to the given logger.
    explicit LogCapture(std::shared_ptr<spdlog::logger> logger);
    // Installs a fresh default logger at `level` that writes only here; the previous default
    // logger comes back when the capture is destroyed.
    static std::unique_ptr<LogCapture> asDefaultLogger(spdlog::level::level_enum level = spdlog::level::info);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear();
    std::vector<std::string> lines() const;
    std::string text() const;                        // the lines, each ended by '\n'
    int count(const std::string& needle) const;      // occurrences in the whole text

private:
    class Sink;
    struct AsDefault {};
    LogCapture(AsDefault, spdlog::level::level_enum level);

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::logger> previous_default_;  // set when this capture is the default
};

}  // namespace vrex::testing
