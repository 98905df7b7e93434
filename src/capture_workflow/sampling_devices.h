#pragma once
// The sampling-device registry: the cameras the operator chose for captures, as the page last
// registered them, and the stored image-pattern settle time. The page replaces the whole registry
// with set_sampling_devices_ready; each replacement asks the workspace session to publish a fresh
// app_status, built by the worker from the registry as it then is.
//
// Threads: the three commands run on the UI thread; workflows, auto exposure and the MQTT worker
// read and update records under "sampling_devices.map" too. Lock order here: the map, then (each
// taken and released inside it) "workspace_mqtt.runtime" and "sampling_devices.preparation_settings";
// the map lock is released before app_status is queued, since the worker locks the map itself.

#include <string>
#include <string_view>

#include "common/result.h"
#include "ipc/command_table.h"
#include "ipc/workflow_records.h"

namespace zanthore {

struct AppState;

namespace sampling_devices {

// Replaces the registry from the request (ids trimmed, blank ids dropped, the last item of an id
// wins, names falling back to the id, camera values kept only when positive and finite), stores
// the settle time (at most 5000) when given, queues app_status (its failure ignored) and returns
// the snapshot. Records take the session's version, else the program's own.
Result<SamplingDevicesRuntime> set_sampling_devices_ready(AppState& state,
                                                          const SetSamplingDevicesReadyRequest& request,
                                                          std::string_view program_version);
// The session's platform id, the runtime record's version and mode, and every record; one lock at
// a time.
Result<SamplingDevicesRuntime> runtime_snapshot(AppState& state);
Result<CapturePreparationSettings> read_capture_preparation_settings(AppState& state);

}  // namespace sampling_devices

// set_sampling_devices_ready, sampling_devices_runtime, read_capture_preparation_settings; all
// synchronous. `program_version` is the program's own version.
void add_sampling_device_commands(CommandTable& table, std::string program_version);

}  // namespace zanthore
