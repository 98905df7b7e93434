// Helpers shared by the adapter and recording tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vrex_camera/CameraInterface.h"

namespace vrex::testing {

// Fake cameras in these tests stamp frame n with kFirstTimestamp + n * kTimestampStep.
inline constexpr std::int64_t kFirstTimestamp = 1000;
inline constexpr std::int64_t kTimestampStep = 100;

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void expectError(const CameraError& error, CameraErrorCode code, const std::string& message,
                        const std::string& source = "CameraAdapter", std::int64_t native_code = 0) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.source, source);
    EXPECT_EQ(error.native_code, native_code);
}

}  // namespace vrex::testing
