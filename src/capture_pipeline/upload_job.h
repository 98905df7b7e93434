#pragma once
// The upload job: sends one encoded unit to object storage through presigned URLs (video, then
// thumbnail), marks it uploaded and registers its capture location once every unit of that
// location has settled, announcing the registration through the upload-completed notifier of
// the location's own workspace (CapturePipeline::announce_location: at once, or once that
// workspace is entered again). An
// expired login (401/403 on the URL request) or a unit captured against another server pauses
// all uploads; other failures leave the unit in failed_upload.
//
// Runs on the pipeline's three upload threads. The state lock is held only for the pause check,
// the final update and the group's selection and updates; every HTTP call runs without it. The
// notifier runs with the state lock and the notifier lock held, in that order.

#include <string>
#include <vector>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/pipeline_unit.h"
#include "common/result.h"
#include "upload/upload_client.h"

namespace zanthore {

namespace upload {
// True for a refused API call (2003, 4005) whose detail names status or code 401 or 403.
bool is_auth_failure(const UploadError& error);
}  // namespace upload

namespace capture_pipeline {

// One capture-location entry per unit, in the given order; the URLs lose their query.
std::vector<upload::DeviceLocationItem> device_location_items(const std::vector<PipelineUnit>& units);

namespace upload {

// Uploads the unit if it is encoded or failed_upload, its batch not cancelled and uploads not
// paused; returns the failure text, which the worker discards.
Result<void> run_upload_job(CapturePipeline& pipeline, const std::string& unit_id);

// The upload workers' job: run_upload_job with its result discarded.
void worker_job(CapturePipeline& pipeline, const std::string& unit_id);

}  // namespace upload
}  // namespace capture_pipeline
}  // namespace zanthore
