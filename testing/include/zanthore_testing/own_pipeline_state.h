#pragma once
// The program's state with a capture pipeline in a folder of the test's own. The pipeline beside
// the test program is shared by every test program of the build folder, and its store is held by
// one process at a time, which entering a workspace takes: tests running side by side would refuse
// each other's entries.

#include <memory>

#include "app/app_state.h"
#include "capture_pipeline/capture_pipeline.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore::testing_support {

struct OwnPipelineState : AppState {
  OwnPipelineState() {
    capture_pipeline->shutdown();
    capture_pipeline = CapturePipeline::create(PipelineOptions::in_program_folder(folder.path()));
  }
  TempDir folder;
};

}  // namespace zanthore::testing_support
