#include "capture_pipeline/pipeline_commands.h"

#include "common/error_code.h"

namespace zanthore {

namespace {

Result<std::string> status_result(Result<PipelineStatus> status) {
  if (!status) return fail(std::move(status).error());
  return to_json(*status);
}

// Every page is told whose pipeline session the program holds now, and the workspace's claim: a
// page whose uploads ran under the one that went learns so.
void tell_session(const vrex::framework::AppHandle& app, CapturePipeline& pipeline, ClaimNumber claim) {
  Json session;
  if (const auto held = pipeline.session_snapshot()) {
    session = Json{{"userId", held->user_id}, {"projectId", held->project_id}};
  }
  tell_pages(app, kPipelineSessionChangedEvent, Json{{"session", std::move(session)}, {kClaimKey, claim}});
}

// A request refused before anything was stored leaves the workspace as it was.
bool refused_unchanged(const std::string& error) {
  return is_error_code(error, codes::kPipelineSessionIncomplete) || is_error_code(error, codes::kPipelineStoreHeld);
}

}  // namespace

void add_pipeline_commands(CommandTable& table, std::shared_ptr<CapturePipeline> pipeline,
                           std::shared_ptr<WorkspaceClaim> claim) {
  table.add("clear_pipeline_session", CommandForm::Sync, [pipeline, claim](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::optional<SetPipelineSessionRequest>>("request");
    if (!args) return fail(std::move(args).error());
    if (pipeline->clear_session(std::get<0>(*args))) {
      tell_session(call.app(), *pipeline, claim_after_leaving(call, *claim));
    }
    return std::string("null");
  });
  table.add("set_pipeline_session", CommandForm::Sync, [pipeline, claim](CommandCall& call) -> Result<std::string> {
    // A page sends the claim it holds (0 for none) and is answered the claim of its entry; a
    // client without a claim gets the status alone.
    auto args = call.args<SetPipelineSessionRequest, std::optional<ClaimNumber>>("request", kClaimArgument);
    if (!args) return fail(std::move(args).error());
    const auto& [request, asked] = *args;
    // Held while the session is set, so that the claim given is the one of this session.
    auto held = claim->hold(std::nullopt);
    auto status = pipeline->set_session(request);
    const ClaimNumber now = !status && refused_unchanged(status.error()) ? held->current() : held->renew();
    tell_session(call.app(), *pipeline, now);
    if (!status) return fail(std::move(status).error());
    if (!asked) return to_json(*status);
    return with_claim(to_json(*status), now);
  });
  table.add("clear_capture_cache", CommandForm::Sync, [pipeline](CommandCall& call) {
    auto args = call.args<ClearCacheMode, std::optional<bool>>("mode", "force");
    if (!args) return Result<std::string>(fail(std::move(args).error()));
    return status_result(pipeline->clear_cache(std::get<0>(*args), std::get<1>(*args).value_or(false)));
  });
  table.add("capture_pipeline_cancel_batch", CommandForm::Sync, [pipeline](CommandCall& call) {
    auto args = call.args<std::string>("batchId");
    if (!args) return Result<std::string>(fail(std::move(args).error()));
    return status_result(pipeline->cancel_batch(std::get<0>(*args)));
  });
  table.add("capture_pipeline_status", CommandForm::Sync,
            [pipeline](CommandCall&) -> Result<std::string> { return to_json(pipeline->status()); });
  table.add("capture_pipeline_retry_all", CommandForm::Sync,
            [pipeline](CommandCall&) { return status_result(pipeline->retry_all()); });
  table.add("capture_pipeline_retry_unit", CommandForm::Sync, [pipeline](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string>("unitId");
    if (!args) return fail(std::move(args).error());
    return status_result(pipeline->retry_unit(std::get<0>(*args)));
  });
  table.add("capture_pipeline_resume_upload", CommandForm::Sync,
            [pipeline](CommandCall&) { return status_result(pipeline->resume_upload()); });
}

}  // namespace zanthore
