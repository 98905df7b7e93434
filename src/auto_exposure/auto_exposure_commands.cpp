#include "auto_exposure/auto_exposure_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "auto_exposure/auto_exposure_registry.h"
#include "auto_exposure/auto_exposure_run.h"
#include "ipc/log_records.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "preview_stream/preview_stream.h"

namespace zanthore {

void add_auto_exposure_commands(CommandTable& table, auto_exposure::AutoExposureContexts contexts) {
  table.add("estimate_exposure_and_apply", CommandForm::Async, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<double>("brightness");
    if (!args) return fail(std::move(args).error());
    const double brightness = std::get<0>(*args);
    // The run checks it too, but only after a preview may have been handed off: checked here, a
    // refused brightness touches no camera and no projector.
    if (auto checked = auto_exposure::check_brightness(brightness); !checked) return fail(std::move(checked).error());
    // The hand-off joins the preview's threads and the run waits on the projectors: all of it on
    // the blocking pool.
    auto context = contexts();
    context.claim = call.act_claim();
    auto results = call.run_blocking([context = std::move(context), brightness] {
      using Results = Result<std::vector<AutoExposureCameraResult>>;
      // Held for the whole run: no capture workflow or photo session starts meanwhile.
      auto session = context.capture_session->begin(CaptureSessionOwner::AutoExposure);
      if (!session) return Results(fail(std::move(session).error()));
      auto ready = auto_exposure::ready_sampling_devices(*context.sampling_devices);
      if (!ready) return Results(fail(std::move(ready).error()));
      // A live preview of one of the ready cameras is stopped; a preview of another runs on.
      std::vector<std::string> ready_ids;
      for (const SamplingDevice& device : *ready) ready_ids.push_back(device.device_id);
      if (auto handed =
              preview_stream::stop_if_showing(*context.preview_stream, ready_ids, auto_exposure::kPreviewHandoffReason);
          !handed) {
        return Results(fail(std::move(handed).error()));
      }
      auto_exposure::AutoExposureTimings timings;
      timings.ack.timeout = context.timings.gamma_acknowledgement_timeout;
      return auto_exposure::run_auto_exposure(context, brightness, timings);
    });
    if (!results) {
      if (is_error_code(results.error(), codes::kWorkspaceClaimLost)) {
        log_line(LogLevel::Info, "auto exposure ended: another entry or leaving replaced the workspace it began in; nothing applied.");
      } else if (is_error_code(results.error(), codes::kWorkspaceLeft)) {
        log_line(LogLevel::Info, "auto exposure ended: its page left the workspace; nothing applied.");
      }
      return fail(std::move(results).error());
    }
    return to_json(AutoExposureResult{std::move(*results)});
  });
}

}  // namespace zanthore
