// Test helpers over the simulator's in-process control: load a scenario, give commands, read the
// state. Failures are gtest failures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrex_mvs/MvsSimulator.h"

namespace vrex::mvs::testing {

inline void loadScenario(const std::string& json) {
    char error[512] = {};
    ASSERT_EQ(VrexMvsSim_LoadScenarioText(json.c_str(), error, sizeof error), 0) << error;
}

inline void command(const std::string& line) {
    char error[512] = {};
    ASSERT_EQ(VrexMvsSim_Command(line.c_str(), error, sizeof error), 0) << line << ": " << error;
}

inline nlohmann::json state() {
    std::string buffer(1 << 20, '\0');
    const int n = VrexMvsSim_DumpState(buffer.data(), buffer.size());
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return nlohmann::json::parse(buffer);
}

inline nlohmann::json cameraState(const std::string& name) {
    const nlohmann::json all = state();
    for (const auto& camera : all["cameras"]) {
        if (camera["name"] == name) return camera;
    }
    ADD_FAILURE() << "no camera " << name;
    return {};
}

// Calls of an operation (or "operation:node") made on a camera so far.
inline std::uint64_t calls(const std::string& camera, const std::string& op) {
    const auto c = cameraState(camera)["calls"];
    return c.contains(op) ? c[op].get<std::uint64_t>() : 0;
}

// The camera's node writes (no events), oldest first.
inline std::vector<std::string> nodeWrites(const std::string& camera) {
    std::vector<std::string> writes;
    const nlohmann::json log = cameraState(camera)["write_log"];
    for (const auto& entry : log) {
        const auto text = entry.get<std::string>();
        if (!text.empty() && text[0] != '#') writes.push_back(text);
    }
    return writes;
}

}  // namespace vrex::mvs::testing
