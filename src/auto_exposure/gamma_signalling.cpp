/*
 * Asks the projectors for a gamma phase and finds out whether they answered, by watching a counter
 * in the shared runtime record. The order matters: the caller takes gamma_ack_baseline first, then
 * queues the start action with publish_gamma_action, then passes that baseline to wait_gamma_ack.
 * A baseline read after publishing might already include the answer, and the wait would then run
 * to its timeout. The wait reads through the same baseline function, so both numbers come from the
 * same phase's counter.
 */
#include "auto_exposure/gamma_signalling.h"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error_code.h"
#include "common/error_codes.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore::auto_exposure {

namespace {

std::uint64_t ack_counter(const WorkspaceMqttRuntime& record, GammaPhase phase) {
  return phase == GammaPhase::Black ? record.last_gamma_black_ok_seq : record.last_gamma_white_ok_seq;
}

std::string_view ack_action(GammaPhase phase) {
  return phase == GammaPhase::Black ? "start_gamma_black_ok" : "start_gamma_white_ok";
}

}  // namespace

Result<void> check_brightness(double brightness) {
  // NaN compares false with both bounds, so the range tests alone would let it through.
  if (!std::isfinite(brightness) || brightness < kMinBrightness || brightness > kMaxBrightness) {
    return fail(AppError(codes::kAutoExposureBrightnessOutOfRange).to_envelope());
  }
  return {};
}

Result<void> publish_gamma_action(const mqtt_service::SessionLine& line, std::string_view action,
                                  std::span<const std::string> device_ids, std::optional<double> brightness) {
  for (const std::string& device_id : device_ids) {
    nlohmann::json data{{"device_id", device_id}};
    if (brightness) data["brightness"] = *brightness;
    // Devices ahead of a refused one already have their message in the queue; nothing here takes
    // it back.
    if (auto queued = mqtt_service::queue_on_line(line, action, std::move(data), false, kPublishReason); !queued) {
      return queued;
    }
  }
  return {};
}

Result<std::uint64_t> gamma_ack_baseline(mqtt_service::RuntimeRecord& runtime, GammaPhase phase) {
  auto record = mqtt_service::runtime_copy(runtime);
  if (!record) return fail(std::move(record).error());
  return ack_counter(*record, phase);
}

Result<void> wait_gamma_ack(mqtt_service::RuntimeRecord& runtime, GammaPhase phase, std::uint64_t baseline,
                            GammaAckTiming timing, const StepCheck& go_on) {
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    if (go_on) {
      if (auto going = go_on(); !going) return going;
    }
    // The limit is tested after go_on, so a lost workspace is reported as such and not as a
    // timeout, and before the counter, so a zero timeout fails without a read.
    if (std::chrono::steady_clock::now() - started >= timing.timeout) {
      return fail(AppError(codes::kAutoExposureMqttWaitTimeout).with_param("action", ack_action(phase)).to_envelope());
    }
    auto counter = gamma_ack_baseline(runtime, phase);
    if (!counter) return fail(std::move(counter).error());
    if (*counter > baseline) return {};
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace zanthore::auto_exposure
