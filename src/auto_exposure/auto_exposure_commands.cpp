#include "auto_exposure/auto_exposure_commands.h"

#include <utility>

#include "app/app_state.h"
#include "auto_exposure/auto_exposure_registry.h"
#include "auto_exposure/auto_exposure_run.h"
#include "ipc/log_records.h"

namespace zanthore {

void add_auto_exposure_commands(CommandTable& table, std::shared_ptr<AppState> state) {
  table.add("estimate_exposure_and_apply", CommandForm::Async, [state](CommandCall& call) -> Result<std::string> {
    auto args = call.args<double>("brightness");
    if (!args) return fail(std::move(args).error());
    const double brightness = std::get<0>(*args);
    // The run checks it too, but only after a preview may have been handed off: checked here, a
    // refused brightness touches no camera and no projector.
    if (auto checked = auto_exposure::check_brightness(brightness); !checked) return fail(std::move(checked).error());
    // Held until the answer: no capture workflow or photo session starts meanwhile.
    auto session = state->capture_session->begin(CaptureSessionOwner::AutoExposure);
    if (!session) return fail(std::move(session).error());
    if (auto ready = auto_exposure::ready_sampling_devices(*state->sampling_devices); !ready) {
      return fail(std::move(ready).error());
    }
    auto_exposure::AutoExposureTimings timings;
    timings.ack.timeout = state->capture_timings.gamma_acknowledgement_timeout;
    auto task = call.app()
                    .runtime()
                    .spawnBlocking([state, brightness, timings] {
                      return auto_exposure::run_auto_exposure(*state, brightness, timings);
                    })
                    .join();
    if (!task.ok()) return fail(task.failure());
    auto& results = task.value();
    if (!results) return fail(std::move(results).error());
    return to_json(AutoExposureResult{std::move(*results)});
  });
}

}  // namespace zanthore
