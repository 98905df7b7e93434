#pragma once
// The video body of the batch capture: one camera at a time, every projector in turn, the camera
// recording at 16 fps while the projector plays its pattern sequence; each recording becomes a
// pipeline unit that is already encoded and queued for upload. A camera that fails is reported in
// its own result and the next one runs; a cancel ends the whole batch.
//
// Threads: the batch command's task worker, which it blocks; the channel probe and the thumbnails
// run on the blocking pool and are awaited, so one camera operation at most is in flight.

#include <string>

#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

Result<BatchCaptureWorkflowResult> run_batch_video_workflow(const CaptureWorkflowContext& context,
                                                            vrex::framework::Runtime& runtime,
                                                            const BatchCaptureWorkflowRequest& request,
                                                            const std::string& batch_id);

}  // namespace capture_workflow
}  // namespace zanthore
