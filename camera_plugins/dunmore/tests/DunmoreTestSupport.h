// Shared fixture of the plug-in's in-process tests: a fresh simulator scenario, the plug-in's log
// lines collected in memory, and a check that every COM object and memory block was given back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "DunmoreDevice.h"
#include "vrex_dshow/Simulator.h"
#include "vrex_testing/LogCapture.h"
#include "vrex_testing/Wait.h"

namespace dunmore_test {

using namespace std::chrono_literals;

class SimulatorTest : public ::testing::Test {
protected:
    void load(const std::string& scenario) { dshow::sim::loadScenario(scenario); }

    void SetUp() override {
        dshow::sim::reset();
        objects_before_ = dshow::sim::liveObjects();
        blocks_before_ = dshow::sim::outstandingBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(dshow::sim::liveObjects(), objects_before_) << "a COM object was leaked";
        EXPECT_EQ(dshow::sim::outstandingBlocks(), blocks_before_) << "a memory block was leaked";
        dshow::sim::reset();
    }

    // The plug-in logs through spdlog's default logger.
    std::unique_ptr<vrex::testing::LogCapture> log_capture_ = vrex::testing::LogCapture::asDefaultLogger();
    vrex::testing::LogCapture& log_ = *log_capture_;
    long objects_before_ = 0;
    long blocks_before_ = 0;
};

// The sequence number the simulated source writes into the first bytes of every image.
inline std::uint64_t sampleNumber(const vrex::ImageData& frame) {
    std::uint64_t number = 0;
    std::memcpy(&number, frame.data, sizeof number);
    return number;
}

// Green of pixel (x, y) of a frame: the simulated source paints image row y with green y & 0xFF.
inline int green(const vrex::ImageData& frame, int x, int y) {
    return frame.data[static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 3 + 1];
}

}  // namespace dunmore_test
