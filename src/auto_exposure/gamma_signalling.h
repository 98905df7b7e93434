#pragma once
// The projector side of the auto exposure run: the gamma black and white requests published per
// camera on the workspace MQTT session a phase began on, and the waits for the rendering
// application's "start_gamma_black_ok" / "start_gamma_white_ok", read from the acknowledgement
// counters of the runtime record. Runs on the run's blocking-pool thread; each baseline read and
// each poll takes workspace_mqtt.runtime briefly; a publication takes no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture_workflow/capture_timings.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/mqtt_records.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"

namespace zanthore::auto_exposure {

inline constexpr std::string_view kStartGammaBlack = "start_gamma_black";
inline constexpr std::string_view kEndGammaBlack = "end_gamma_black";
inline constexpr std::string_view kStartGammaWhite = "start_gamma_white";
inline constexpr std::string_view kEndGammaWhite = "end_gamma_white";
inline constexpr std::string_view kPublishReason = "estimate_exposure_and_apply";

inline constexpr std::chrono::milliseconds kGammaAckPoll{100};

// The projection brightness of the white phase the operator may ask for, both ends included.
inline constexpr double kMinBrightness = 0.2;
inline constexpr double kMaxBrightness = 1.0;

enum class GammaPhase { Black, White };

// auto_exposure.brightness_out_of_range unless the brightness is finite and within the range;
// checked before any camera or projector is touched.
Result<void> check_brightness(double brightness);

struct GammaAckTiming {
  std::chrono::milliseconds timeout = CaptureTimings{}.gamma_acknowledgement_timeout;
  std::chrono::milliseconds poll = kGammaAckPoll;
};

// Asked before each step of a wait or of the captures: an error ends them with that error.
// Absent: every step is taken.
using StepCheck = std::function<Result<void>()>;

// Publishes `action` with {device_id} (and brightness when given) once per device, in order,
// retain false, on the line's session; the first refusal of the queue ends the loop and is
// returned.
Result<void> publish_gamma_action(const mqtt_service::SessionLine& line, std::string_view action,
                                  std::span<const std::string> device_ids,
                                  std::optional<double> brightness = std::nullopt);

// The phase's acknowledgement counter (lastGammaBlackOkSeq or lastGammaWhiteOkSeq), read before
// publishing; internal.state_poisoned {workspace_mqtt.runtime} when the record's lock is poisoned.
Result<std::uint64_t> gamma_ack_baseline(mqtt_service::RuntimeRecord& runtime, GammaPhase phase);

// Polls the phase's counter until it passes `baseline`. Fails with auto_exposure.mqtt_wait_timeout
// {action: "start_gamma_black_ok" or "start_gamma_white_ok"} once the timeout has passed, with the
// poisoned-lock error, or with the error of `go_on`, asked before every poll (the run's workspace
// gone: its counters are no longer this run's).
Result<void> wait_gamma_ack(mqtt_service::RuntimeRecord& runtime, GammaPhase phase, std::uint64_t baseline,
                            GammaAckTiming timing = {}, const StepCheck& go_on = {});

}  // namespace zanthore::auto_exposure
