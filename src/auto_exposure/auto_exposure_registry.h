#pragma once
// What the auto exposure run reads from and writes back to the sampling-device registry: the
// cameras marked ready, and afterwards the exposure and frame rate applied to each. Runs on the
// run's blocking-pool thread; takes the registry lock (sampling_devices.map) only for the copy or
// the update and never together with another lock.

#include <span>
#include <vector>

#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/log_records.h"
#include "ipc/workflow_records.h"

namespace zanthore::auto_exposure {

// Copies of the registry records whose ready flag is set (the initReady flag plays no part), in
// device-id order. None: auto_exposure.no_ready_sampling_devices; a poisoned registry:
// internal.state_poisoned {sampling_devices.map}.
Result<std::vector<SamplingDevice>> ready_sampling_devices(NamedMutex<SamplingDeviceMap>& registry);

// Stores each result's exposure and frame rate as its registry record's cameraSettings, with a
// warn line for an exposure that is not a positive finite number and for a record that is gone;
// a poisoned registry is only logged, so a finished run still succeeds.
void persist_exposures(NamedMutex<SamplingDeviceMap>& registry, std::span<const AutoExposureCameraResult> results);

}  // namespace zanthore::auto_exposure
