#pragma once
// The page's side of remote photo sessions and of cancelling: cancel_current_capture (whatever
// capture holds the capture session), controlled_photo_result and clear_controlled_photo_result,
// all synchronous on the UI thread; the results a completed session leaves; and the handler the
// workspace's MQTT worker runs for the session's messages.

#include <functional>
#include <memory>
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
// the worker. The cancel notice goes out through the workspace session in `session`.
Result<std::string> cancel_local_capture(const ControlledPhotoContext& context, WorkspaceMqttSessionSlot& session,
                                         std::optional<double> brightness);

// Leaving the workspace: a running capture is asked to end as the loss of its workspace session
// would end it (mqtt.session_inactive), so that the units it finished stay in the pipeline; a
// waiting photo session ends here as failed, dropping only its unfinished units. Nothing is
// published: the caller stops the session next, whose worker sends what is queued and then the
// offline status. Returns the owner found, as the cancel does.
Result<std::string> end_capture_on_leave(const ControlledPhotoContext& context);

// One record per session device, in session order, with the files of its own units.
Result<void> store_completed_results(ControlledPhotoResults& results, NamedMutex<SamplingDeviceMap>& registry,
                                     const ControlledPhotoSession& session);

Result<std::vector<ControlledPhotoResult>> controlled_photo_result(ControlledPhotoResults& results);
Result<void> clear_controlled_photo_result(ControlledPhotoResults& results);

// The worker's handler over these parts, each message answered on the queue the worker gives.
mqtt_service::ControlledPhotoHandler make_handler(ControlledPhotoContext parts);

}  // namespace controlled_photo_capture

// Builds the context of one command call: no run time, no replies, no platform id.
using ControlledPhotoContexts = std::function<ControlledPhotoContext()>;

// The local cancel's notice goes out through the workspace session in `session`.
void add_controlled_photo_commands(CommandTable& table, ControlledPhotoContexts contexts,
                                   std::shared_ptr<WorkspaceMqttSessionSlot> session);

}  // namespace zanthore
