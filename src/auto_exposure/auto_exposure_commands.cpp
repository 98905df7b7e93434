#include "auto_exposure/auto_exposure_commands.h"

#include <algorithm>
#include <utility>

#include "app/app_state.h"
#include "auto_exposure/auto_exposure_registry.h"
#include "auto_exposure/auto_exposure_run.h"
#include "common/error_code.h"
#include "preview_stream/preview_stream.h"
#include "ipc/log_records.h"

namespace zanthore {

namespace auto_exposure {

Result<void> hand_off_preview(AppState& state, const std::vector<SamplingDevice>& ready) {
  bool shows_ready_camera = false;
  {
    auto preview = state.preview_stream->lock();
    // The preview's own lock reports poison as plain text; this command answers with the envelope.
    if (!preview) return fail(state_poisoned_error(state.preview_stream->component()));
    if (const auto& stream = **preview) {
      shows_ready_camera = std::any_of(ready.begin(), ready.end(), [&](const SamplingDevice& device) {
        return device.device_id == stream->device_id;
      });
    }
  }
  // Stopping joins the stream's threads, so it happens with the preview lock released.
  if (!shows_ready_camera) return {};
  return preview_stream::stop_if_running(state, kPreviewHandoffReason);
}

}  // namespace auto_exposure

void add_auto_exposure_commands(CommandTable& table, std::shared_ptr<AppState> state) {
  table.add("estimate_exposure_and_apply", CommandForm::Async, [state](CommandCall& call) -> Result<std::string> {
    auto args = call.args<double>("brightness");
    if (!args) return fail(std::move(args).error());
    const double brightness = std::get<0>(*args);
    // The run checks it too, but only after a preview may have been handed off: checked here, a
    // refused brightness touches no camera and no projector.
    if (auto checked = auto_exposure::check_brightness(brightness); !checked) return fail(std::move(checked).error());
    // The hand-off joins the preview's threads and the run waits on the projectors: all of it on
    // the blocking pool.
    auto results = call.run_blocking([state, brightness] {
      using Results = Result<std::vector<AutoExposureCameraResult>>;
      // Held for the whole run: no capture workflow or photo session starts meanwhile.
      auto session = state->capture_session->begin(CaptureSessionOwner::AutoExposure);
      if (!session) return Results(fail(std::move(session).error()));
      auto ready = auto_exposure::ready_sampling_devices(*state->sampling_devices);
      if (!ready) return Results(fail(std::move(ready).error()));
      if (auto handed = auto_exposure::hand_off_preview(*state, *ready); !handed) {
        return Results(fail(std::move(handed).error()));
      }
      auto_exposure::AutoExposureTimings timings;
      timings.ack.timeout = state->capture_timings.gamma_acknowledgement_timeout;
      return auto_exposure::run_auto_exposure(*state, brightness, timings);
    });
    if (!results) return fail(std::move(results).error());
    return to_json(AutoExposureResult{std::move(*results)});
  });
}

}  // namespace zanthore
