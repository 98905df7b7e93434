#pragma once
// render-sim: a stand-in of the rendering application on the projector computer, an MQTT peer on
// libmosquitto (independent of the program's own codec). It subscribes to the workspace's app2pc
// topic and answers on pc2app with the envelopes {msgId, action, version, platform_id, data},
// QoS 1 both ways, never retained; it writes the projector state into a scene file that the
// camera simulators read, records every message it receives, and can drive a controlled photo
// session. Switches per action make it misbehave on purpose.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace render_sim {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::string username;
    std::string password;
    std::string business_user = "demo";
    std::string project = "demo-project";
    std::vector<std::int32_t> projector_ids{1, 2};
    std::optional<std::filesystem::path> record_file;  // JSON lines of every received message
    std::optional<std::filesystem::path> scene_file;
    std::string platform_id = "render-sim";
};

// How the simulator answers one inbound action (keyed by the action it receives).
struct Switches {
    bool silent = false;                 // no answer at all
    int delay_ms = 0;                    // wait before answering
    bool duplicate = false;              // send the answer twice
    bool wrong_index = false;            // show_pattern_by_index_ok with the index plus one
    bool never_pattern_end = false;      // start_pattern plays but sends no pattern_end
    bool not_ready = false;              // pc_ready with ready false
    std::optional<std::string> version;  // the version of the answer, "1.2" when unset
    bool malformed_once = false;         // the next answer goes out as a broken JSON text, then cleared
};

// Reads a switch by its command-line name ("silent", "delay", "duplicate", "wrong-index",
// "never-pattern-end", "not-ready", "version", "malformed"); false for an unknown name or value.
bool apply_switch(Switches& switches, const std::string& name, const std::string& value);

// One run of the controlled-photo driver.
struct PhotoRun {
    std::vector<std::string> device_ids;
    std::vector<std::int32_t> projector_ids;  // empty: the simulator's projectors
    std::int32_t photo_count = 24;
    std::chrono::milliseconds reply_timeout{15000};
    bool repeat_take_photo = false;  // every take_photo is sent twice
    bool extra_index = false;        // one index more than photo_count per projector
    bool omit_complete = false;      // stop without "complete"
    bool status_as_float = false;    // stop with status 0.0
    std::optional<int> stop_after;   // stop after this many take_photo messages
};

struct PhotoRunResult {
    bool ok = false;
    std::string error;                    // empty when ok; "cancelled" when cancel_capture ended it
    std::vector<nlohmann::json> replies;  // every reply awaited, in order
};

std::string subscribe_topic(const Options& options);  // .../app2pc, what the simulator reads
std::string publish_topic(const Options& options);    // .../pc2app, what it writes

class RenderSim {
public:
    explicit RenderSim(Options options);
    ~RenderSim();
    RenderSim(const RenderSim&) = delete;
    RenderSim& operator=(const RenderSim&) = delete;

    // Connects and subscribes; the error text on failure. Writes the idle scene.
    std::optional<std::string> start(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void stop();

    void set_switches(const std::string& action, Switches switches);
    void clear_switches();

    // Every message received so far, in order (a payload that is no JSON object as {"raw": text}).
    std::vector<nlohmann::json> received() const;
    // Waits for a received message with this action beyond the first `skip` ones of it.
    std::optional<nlohmann::json> wait_for(const std::string& action, std::chrono::milliseconds timeout,
                                           std::size_t skip = 0) const;

    // Publishes one envelope on pc2app; the message id is returned.
    std::string publish(const std::string& action, const nlohmann::json& data,
                        const std::optional<bool>& need_response = std::nullopt);
    // Publishes raw bytes on pc2app.
    void publish_raw(const std::string& payload);

    PhotoRunResult run_controlled_photo(const PhotoRun& run);

    // The scene as last written.
    nlohmann::json scene() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace render_sim
