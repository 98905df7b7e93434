#pragma once
// The direct upload: files already on disk (a video and a thumbnail per projector of one sampling
// device at one capture location) go to object storage with one URL request and one PUT each, and
// every projector whose files all arrived is registered as a capture location. Nothing of the
// capture pipeline is used. The page follows a run through the one UploadProgress record of the
// application, which each operation below updates in one short hold of "upload.progress".
//
// The command's work runs on a thread of the async runtime's blocking pool; the progress may be
// read from any thread at any moment.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/command_table.h"
#include "ipc/pipeline_records.h"
#include "upload/upload_client.h"

namespace vrex::framework {
class Runtime;
}

namespace zanthore {

using UploadProgressLock = NamedMutex<UploadProgress>;

// The record's updates. On a poisoned lock they change nothing and report nothing; only the
// snapshot reports the poisoned state.
namespace upload_progress {
void begin(UploadProgressLock& progress, std::uint64_t total_files);
void set_current_file(UploadProgressLock& progress, const UploadCaptureFileItem& file);
void file_done(UploadProgressLock& progress, const std::vector<UploadCaptureUploadedItem>& uploaded);
void record_failure(UploadProgressLock& progress, const upload::UploadError& error);
void finish(UploadProgressLock& progress, const std::vector<UploadCaptureFailedItem>& failed);
Result<UploadProgress> snapshot(UploadProgressLock& progress);
}  // namespace upload_progress

namespace upload {

inline constexpr std::uint32_t kNoFiles = 1001;
inline constexpr std::uint32_t kNoProjectId = 1002;
inline constexpr std::uint32_t kNoLocationId = 1003;
inline constexpr std::uint32_t kNoSamplingDeviceId = 1004;
inline constexpr std::uint32_t kNoSamplingDeviceName = 1005;
inline constexpr std::uint32_t kUrlsMissingFile = 2008;
inline constexpr std::uint32_t kUploadTaskFailed = 5001;

// Registers every projector of the request whose video file was uploaded, in ascending projector
// order (its thumbnail's URL when that was uploaded too); without any, sends nothing.
UploadResult<void> sync_device_location(PipelineUploader& client, const UploadCaptureRequest& request,
                                        const std::vector<UploadCaptureUploadedItem>& uploaded);

// The whole direct upload on the calling thread: checks, URLs, files grouped by projector (a
// projector with any failed file is reported failed with all its files), the registration. The
// calls go through `client` (the HTTP client in the program).
UploadResult<UploadCaptureResult> run_direct_upload(PipelineUploader& client, const UploadCaptureRequest& request,
                                                    UploadProgressLock& progress);

using DirectUploadWork =
    std::function<UploadResult<UploadCaptureResult>(const UploadCaptureRequest&, UploadProgressLock&)>;

// The command's body: logs the run, runs `work` (run_direct_upload over HTTP when empty) on the runtime's
// blocking pool and waits for it, then records the outcome in the progress. A task that fails
// becomes 5001 with the runtime's text.
UploadResult<UploadCaptureResult> upload_capture_files(vrex::framework::Runtime& runtime,
                                                       const UploadCaptureRequest& request,
                                                       std::shared_ptr<UploadProgressLock> progress,
                                                       DirectUploadWork work = {});

}  // namespace upload

// upload_capture_files {request} (asynchronous; a rejection is the UploadError's JSON object) and
// get_upload_progress (synchronous).
void add_upload_commands(CommandTable& table, std::shared_ptr<UploadProgressLock> progress);

}  // namespace zanthore
