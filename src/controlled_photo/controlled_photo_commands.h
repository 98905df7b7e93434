#pragma once
// The page's side of remote photo sessions and of cancelling: cancel_current_capture (whatever
// capture holds the capture session), controlled_photo_result and clear_controlled_photo_result,
// all synchronous on the UI thread; the results a completed session leaves; and the handler the
// workspace's MQTT worker runs for the session's messages.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "controlled_photo/controlled_photo_session.h"
#include "ipc/command_table.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore {

namespace controlled_photo_capture {

inline constexpr std::string_view kCancelAction = "cancel_capture";
inline constexpr double kDefaultCancelBrightness = 1.0;

// The body of cancel_current_capture: the owner found ("idle", "manual", "auto_exposure",
// "controlled_photo"). A waiting photo session ends here; one being handled is flagged and ends on
// the worker.
Result<std::string> cancel_local_capture(AppState& state, std::optional<double> brightness);

// One record per session device, in session order, with the files of its own units.
Result<void> store_completed_results(ControlledPhotoResults& results, NamedMutex<SamplingDeviceMap>& registry,
                                     const ControlledPhotoSession& session);

Result<std::vector<ControlledPhotoResult>> controlled_photo_result(ControlledPhotoResults& results);
Result<void> clear_controlled_photo_result(ControlledPhotoResults& results);

// The worker's handler over the state's parts; captures run on `tasks`.
mqtt_service::ControlledPhotoHandler make_handler(AppState& state, vrex::framework::Runtime& tasks,
                                                  std::string platform_id);
// The same, bound to the state, for entering a workspace.
mqtt_service::ControlledPhotoHandlerFactory handler_factory(std::shared_ptr<AppState> state);

}  // namespace controlled_photo_capture

void add_controlled_photo_commands(CommandTable& table, std::shared_ptr<AppState> state);

}  // namespace zanthore
