/*
 * Collects log messages in memory so that a test can read them back as text. A sink stores one
 * line per message, and LogCapture either joins that sink to an existing logger or installs a
 * logger of its own as the default. The destructor undoes whichever of the two was done, so
 * captures that replace the default must end in reverse order of their creation.
 */
#include "vrex_testing/LogCapture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace vrex::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    // The base class calls this with mutex_ already held, so locking here would deadlock. An info
    // message "ready" is stored as "info: ready".
    void sink_it_(const spdlog::details::log_msg& message) override {
        const auto level = spdlog::level::to_string_view(message.level);
        lines_.push_back(std::string(level.data(), level.size()) + ": " +
                         std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : LogCapture(spdlog::default_logger()) {}

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger)
    : sink_(std::make_shared<Sink>()), logger_(std::move(logger)) {
    logger_->sinks().push_back(sink_);
}

LogCapture::LogCapture(AsDefault, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()),
      logger_(std::make_shared<spdlog::logger>("test", sink_)),
      previous_default_(spdlog::default_logger()) {
    logger_->set_level(level);
    spdlog::set_default_logger(logger_);
}

std::unique_ptr<LogCapture> LogCapture::asDefaultLogger(spdlog::level::level_enum level) {
    return std::unique_ptr<LogCapture>(new LogCapture(AsDefault{}, level));
}

LogCapture::~LogCapture() {
    // Set only by the constructor that replaced the default logger; otherwise the sink is taken
    // out of the borrowed logger.
    if (previous_default_) {
        spdlog::set_default_logger(previous_default_);
        return;
    }
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

void LogCapture::clear() { sink_->reset(); }

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

std::string LogCapture::text() const {
    std::string all;
    for (const auto& line : lines()) all += line + '\n';
    return all;
}

int LogCapture::count(const std::string& needle) const {
    // An empty needle matches everywhere and would not move the search forward, so the loop below
    // would not end.
    if (needle.empty()) return 0;
    const std::string all = text();
    int found = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++found;
    return found;
}

}  // namespace vrex::testing
