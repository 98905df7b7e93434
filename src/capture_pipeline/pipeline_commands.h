#pragma once
// The synchronous pipeline commands of the page: clear_pipeline_session (answers null) and
// capture_pipeline_status, capture_pipeline_retry_all, capture_pipeline_retry_unit {unitId},
// capture_pipeline_resume_upload (each answers the pipeline's status).

#include <memory>

#include "capture_pipeline/capture_pipeline.h"
#include "ipc/command_table.h"

namespace zanthore {

void add_pipeline_commands(CommandTable& table, std::shared_ptr<CapturePipeline> pipeline);

}  // namespace zanthore
