#pragma once
// The single-device capture: one sampling camera at one new capture location, for every projector
// of the request either the 24 patterns as still frames spilled into an image unit (image mode)
// or one video recorded while the projector plays its pattern sequence (video mode). Unlike the
// batch it reports no capture progress, sends no capture_completed, no gamma black in image mode
// and waits no interval between patterns. A cancel removes every unit of the run.
//
// Threads: the command's task worker, which it blocks with waits and sleeps; frame captures, the
// warm-up and the thumbnails run on the blocking pool and are awaited. Locks are taken only
// inside the operations it calls, one at a time.

#include <string>
#include <string_view>

#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "shell/command_dispatcher.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

// Whether a capture may start now, in this order: projectors listed (capture.projector_queue_empty),
// a device id (capture.sampling_device_id_missing), no projector twice, no ".." in the user or
// project id, then the runtime record (its lastError, capture.state_not_allowed,
// capture.projector_queue_empty or capture.pc_not_ready) and, when the projectors are ready, the
// pipeline session, the mode and the disk pre-check.
Result<void> check_single_capture_allowed(const CaptureWorkflowContext& context, const CaptureWorkflowRequest& request);

// Stops a running live preview of this camera ("manual_capture_handoff").
Result<void> manual_capture_handoff(const CaptureWorkflowContext& context, const std::string& device_id);

Result<CaptureWorkflowResult> run_capture_workflow(const CaptureWorkflowContext& context,
                                                   vrex::framework::Runtime& runtime,
                                                   const CaptureWorkflowRequest& request);

}  // namespace capture_workflow

// run_capture_workflow, asynchronous, argument "request".
void add_single_capture_commands(CommandTable& table, CaptureWorkflowContexts contexts);

}  // namespace zanthore
