// Helpers shared by the adapter and recording tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vrex_camera/CameraInterface.h"
#include "vrex_camera/Logger.h"
#include "vrex_testing/LogCapture.h"
#include "vrex_testing/Wait.h"

namespace vrex::testing {

// Fake cameras in these tests stamp frame n with kFirstTimestamp + n * kTimestampStep.
inline constexpr std::int64_t kFirstTimestamp = 1000;
inline constexpr std::int64_t kTimestampStep = 100;

// The SDK core's logger with its console sink off, so the test output stays readable. Attach a
// LogCapture to it.
inline std::shared_ptr<spdlog::logger> quietCoreLogger() {
    static const bool quiet = [] {
        Logger::instance().setConsoleEnabled(false);
        return true;
    }();
    (void)quiet;
    return Logger::instance().get();
}

inline void expectError(const CameraError& error, CameraErrorCode code, const std::string& message,
                        const std::string& source = "CameraAdapter", std::int64_t native_code = 0) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.source, source);
    EXPECT_EQ(error.native_code, native_code);
}

}  // namespace vrex::testing
