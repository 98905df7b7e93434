/*
 * Keeps the SDK logger's messages in one process-wide memory sink, which `install` attaches and
 * the `LogCapture` methods read, search and empty.
 */
#include "LogCapture.h"

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "vrex_camera/Logger.h"

namespace vrex::testing {
namespace {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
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
    // base_sink calls this with `mutex_` already held, so locking again would deadlock. `reset`
    // and `snapshot` are called from outside and must lock.
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(message.level).data()) + ": " +
                         std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

std::shared_ptr<MemorySink> sink() {
    static const auto instance = [] {
        auto memory = std::make_shared<MemorySink>();
        // Must come before the sink is added: switching the console builds a new logger with a
        // fresh sink list, and a sink attached earlier would be lost.
        Logger::instance().setConsoleEnabled(false);
        Logger::instance().get()->sinks().push_back(memory);
        return memory;
    }();
    return instance;
}

}  // namespace

LogCapture& LogCapture::install() {
    static LogCapture capture;
    sink();
    return capture;
}

void LogCapture::clear() { sink()->reset(); }

std::vector<std::string> LogCapture::lines() const { return sink()->snapshot(); }

int LogCapture::count(const std::string& needle) const {
    int found = 0;
    for (const auto& line : lines()) {
        if (line.find(needle) != std::string::npos) ++found;
    }
    return found;
}

}  // namespace vrex::testing
