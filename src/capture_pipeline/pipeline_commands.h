#pragma once
// The synchronous pipeline commands of the page: clear_pipeline_session {request?} (answers null;
// with the request that set the session it ends only that one) and capture_pipeline_status,
// capture_pipeline_retry_all, capture_pipeline_retry_unit {unitId}, capture_pipeline_resume_upload
// (each answers the pipeline's status). Setting a session begins a page's entry: it renews the
// workspace's claim (unless it was refused with nothing changed) and answers the status; a page,
// which sends the claim it holds ("claim", 0 for none), gets the new claim under "claim" in it, a
// client without a claim the status alone. Setting a session, and ending one, tells every page
// "pipeline-session-changed" {session: {userId, projectId} of the session now set, or null, claim}.

#include <memory>

#include "capture_pipeline/capture_pipeline.h"
#include "ipc/command_table.h"

namespace zanthore {

inline constexpr std::string_view kPipelineSessionChangedEvent = "pipeline-session-changed";

void add_pipeline_commands(CommandTable& table, std::shared_ptr<CapturePipeline> pipeline,
                           std::shared_ptr<WorkspaceClaim> claim);

}  // namespace zanthore
