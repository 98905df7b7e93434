// What both photo session test programs share.
#pragma once

#include <string>

#include "capture_pipeline/capture_pipeline.h"

namespace zanthore {

// Stores the pipeline session without recovery: its orphan scan would walk the capture cache
// beside the test program, which the tests running in parallel share.
inline void store_pipeline_session(CapturePipeline& pipeline, PipelineSession session) {
  auto state = pipeline.lock_state();
  state->manifest.project_id = session.project_id;
  state->session = std::move(session);
}

}  // namespace zanthore
