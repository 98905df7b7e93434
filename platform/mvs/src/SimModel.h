// The simulated cameras behind our MVS layer: what a scenario describes (power-on state) and what
// each camera holds while the program runs. Everything here is guarded by the one simulator lock
// (Simulator.cpp); nothing in this header locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrex::mvs {

using Clock = std::chrono::steady_clock;

struct IntNode {
    std::int64_t value = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t increment = 1;
};

struct FloatNode {
    float value = 0;
    float min = 0;
    float max = 0;
    float increment = 0;  // 0: any value in range
};

// The rectangle of a camera's picture that the projectors light, in pixels of the full frame.
struct LitRegion {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A camera as the scenario describes it, which is also its state after power-on (replug).
struct CameraSpec {
    std::string name;             // key of control commands; the serial unless given
    std::string serial;           // serial in the discovery record
    std::string reported_serial;  // what the DeviceSerialNumber node reads
    bool serial_readable = true;
    std::string model = "Simulated Camera";
    std::uint32_t transport = 0;
    bool present = true;
    std::vector<std::uint32_t> pixel_formats;
    std::uint32_t pixel_format = 0;
    IntNode width{1280, 16, 4096, 16};
    IntNode height{1024, 16, 3072, 2};
    FloatNode exposure_us{10000.0f, 20.0f, 1000000.0f, 0.0f};
    FloatNode gain_db{0.0f, 0.0f, 24.0f, 0.0f};
    FloatNode frame_rate{30.0f, 1.0f, 120.0f, 0.0f};
    bool frame_rate_enable = false;
    std::uint32_t exposure_auto = 0;
    std::uint32_t gain_auto = 0;
    float free_run_fps = 30.0f;      // rate while AcquisitionFrameRateEnable is off
    int resulting_fps_lag_reads = 0;  // ResultingFrameRate reads that still show the old rate
    int optimal_packet_size = 0;
    double scene_level = 10.0;         // grey level at 1 ms exposure and 0 dB gain
    std::int64_t frame_length_delta = 0;  // added to every frame's length (short or padded frames)
    std::optional<LitRegion> lit_region;   // none: the projectors do not reach this camera's picture
    double projector_level = 10.0;         // light of a full white projector, in scene_level's units
};

// Fault injection for one operation (or one operation on one node).
struct Fault {
    int fail_remaining = 0;
    std::uint32_t fail_code = 0;
    int unplug_countdown = 0;  // 0: not armed
    std::uint32_t unplug_code = 0;
};

struct Camera {
    CameraSpec spec;

    bool present = true;
    std::uint64_t generation = 1;  // bumped by every unplug; handles opened earlier are dead
    std::uint32_t unplug_code = 0;
    bool stalled = false;
    double scene_level = 10.0;

    // Node values.
    IntNode width, height;
    FloatNode exposure_us, gain_db, frame_rate;
    bool frame_rate_enable = false;
    std::uint32_t exposure_auto = 0, gain_auto = 0, pixel_format = 0;
    float resulting_fps_reported = 0;
    int resulting_lag_left = 0;

    // Streaming.
    std::uint64_t owner_handle = 0;  // handle id holding the exclusive open; 0 none
    bool grabbing = false;
    Clock::time_point next_frame_due{};
    std::uint64_t frame_counter = 0;
    std::uint32_t buffer_count = 8;
    std::uint64_t frames_delivered = 0;

    std::vector<std::string> write_log;
    std::map<std::string, Fault> faults;
    std::map<std::string, std::uint64_t> calls;

    void powerOn();
    double effectiveFrameRate() const;
};

// Parses a scenario document; throws std::runtime_error with a reason that names the bad field.
std::vector<CameraSpec> parseScenario(const std::string& json_text);

// Pixel format names as the PixelFormat node knows them.
std::uint32_t pixelFormatFromName(const std::string& name);  // 0 when unknown
std::string pixelFormatName(std::uint32_t code);
int bytesPerPixel(std::uint32_t code);  // 0 when unknown

}  // namespace vrex::mvs
