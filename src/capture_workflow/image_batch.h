#pragma once
// The image body of the batch capture: all reserved cameras in lock-step, per projector a black
// frame, one pipeline unit per camera, 24 patterns with one luma frame each spilled into the
// units, the units handed to the encoder, a white restore; a camera that fails drops out and is
// reported in its own result, a failure of the projectors or the pipeline ends the batch.
//
// Threads: the batch command's task worker, which it blocks; captures run on the blocking pool
// and are awaited one after the other.

#include <string>

#include "capture_workflow/capture_context.h"
#include "common/result.h"
#include "ipc/workflow_records.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace capture_workflow {

inline constexpr std::uint64_t kDefaultImageIntervalMs = 100;
inline constexpr std::uint64_t kMaxImageWaitMs = 5000;
inline constexpr std::uint64_t kGammaBlackSettleMs = 500;

Result<BatchCaptureWorkflowResult> run_batch_image_workflow(const CaptureWorkflowContext& context,
                                                            vrex::framework::Runtime& runtime,
                                                            const BatchCaptureWorkflowRequest& request,
                                                            const std::string& batch_id);

}  // namespace capture_workflow
}  // namespace zanthore
