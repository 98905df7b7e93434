#pragma once
// The sampling-device registry: the cameras the operator chose for captures, as the page last
// registered them, and the stored image-pattern settle time. The page replaces the whole registry
// with set_sampling_devices_ready; each replacement asks the workspace session to publish a fresh
// app_status, built by the worker from the registry as it then is.
//
// Threads: the three commands run on the UI thread; workflows, auto exposure and the MQTT worker
// read and update records under "sampling_devices.map" too. Lock order here: the map, then (each
// taken and released inside it) "workspace_mqtt.runtime" and "sampling_devices.preparation_settings";
// the map lock is released before app_status is queued, since the worker locks the map itself;
// the whole order: the lock table in app/app_state.h.

#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "shell/command_dispatcher.h"

namespace zanthore {

namespace sampling_devices {

// Replaces the registry from the request (ids trimmed, blank ids dropped, the last item of an id
// wins, names falling back to the id, camera values kept only when positive and finite), stores
// the settle time (at most 5000) when given, queues app_status (its failure ignored) and returns
// the snapshot.
Result<SamplingDevicesRuntime> set_sampling_devices_ready(const CaptureWorkflowContext& context,
                                                          const SetSamplingDevicesReadyRequest& request);
// The session's platform id, the runtime record's version and mode, and every record; one lock at
// a time.
Result<SamplingDevicesRuntime> runtime_snapshot(const CaptureWorkflowContext& context);
Result<CapturePreparationSettings> read_capture_preparation_settings(const CaptureWorkflowContext& context);

}  // namespace sampling_devices

// set_sampling_devices_ready, sampling_devices_runtime, read_capture_preparation_settings; all
// synchronous.
void add_sampling_device_commands(CommandTable& table, CaptureWorkflowContexts contexts);

}  // namespace zanthore
