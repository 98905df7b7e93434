/*
 * Uploads the files of one capture request and registers the finished projectors.
 * upload_capture_files puts the work on another thread, waits for it and closes the progress
 * record with record_failure or finish; run_direct_upload opens that record with begin and moves
 * it on while it sends the files and calls sync_device_location. A fault of the run as a whole
 * travels up as an UploadError, while a fault of a single file ends in failed_files of a
 * successful result. The two commands at the end share one progress record.
 */
#include "upload/direct_upload.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/app_log.h"
#include "app/app_state.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "common/whatwg_url.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

namespace upload_progress {

namespace {

// Runs change while the lock is held, as the guard in record lives until the end of the if; change
// must therefore not lock the same progress again. When locking reports an error, change is not
// run.
template <class Change>
void update(UploadProgressLock& progress, Change change) {
  if (auto record = progress.lock()) change(**record);
}

}  // namespace

void begin(UploadProgressLock& progress, std::uint64_t total_files) {
  update(progress, [&](UploadProgress& record) {
    // A whole new record replaces the old one, so the count, the error and the completed flag of
    // an earlier run do not show up in this one.
    record = UploadProgress{};
    record.active = true;
    record.total_files = total_files;
  });
}

void set_current_file(UploadProgressLock& progress, const UploadCaptureFileItem& file) {
  update(progress, [&](UploadProgress& record) { record.current_file = file.remote_file_name; });
}

void file_done(UploadProgressLock& progress, const std::vector<UploadCaptureUploadedItem>& uploaded) {
  update(progress, [&](UploadProgress& record) {
    record.uploaded_files = uploaded.size();
    record.current_file.clear();
  });
}

void record_failure(UploadProgressLock& progress, const upload::UploadError& error) {
  update(progress, [&](UploadProgress& record) {
    record.last_error_code = error.code;
    record.last_error = error.message;
    record.active = false;
    record.completed = false;
  });
}

void finish(UploadProgressLock& progress, const std::vector<UploadCaptureFailedItem>& failed) {
  update(progress, [&](UploadProgress& record) {
    record.active = false;
    // A run with failed files ends with completed false and yet no error: the errors of single
    // files are in the result, and last_error is kept for runs rejected as a whole.
    record.completed = failed.empty();
    record.current_file.clear();
    record.last_error_code = 0;
    record.last_error.clear();
  });
}

Result<UploadProgress> snapshot(UploadProgressLock& progress) {
  auto record = progress.lock();
  if (!record) return fail(std::move(record).error());
  // The copy is made while the guard is still held, so its fields belong to one moment and the
  // caller needs no lock to read it.
  return UploadProgress(**record);
}

}  // namespace upload_progress

namespace upload {

namespace {

constexpr std::string_view kVideoSuffix = "/video.mp4";
constexpr std::string_view kThumbSuffix = "/thumb.jpg";

void log_info(std::string message) { log_line("info", kBackendSource, std::move(message)); }

// The request's files by projector, in ascending (signed) order, each in request order.
std::map<std::int32_t, std::vector<const UploadCaptureFileItem*>> by_projector(const UploadCaptureRequest& request) {
  std::map<std::int32_t, std::vector<const UploadCaptureFileItem*>> groups;
  // The groups point into request.files, so the request must stay alive and unchanged while they
  // are used. Files for projectors 2, 2, 1 give group 1 with the third file and group 2 with the
  // first two.
  for (const auto& file : request.files) groups[file.projector_id].push_back(&file);
  return groups;
}

std::optional<UploadError> first_invalid_field(const UploadCaptureRequest& request) {
  if (request.files.empty()) return UploadError(kNoFiles, "upload file list is empty");
  const std::pair<const std::string*, std::pair<std::uint32_t, const char*>> fields[] = {
      {&request.project_id, {kNoProjectId, "projectId is empty"}},
      {&request.location_id, {kNoLocationId, "locationId is empty"}},
      {&request.sampling_device_id, {kNoSamplingDeviceId, "samplingDeviceId is empty"}},
      {&request.sampling_device_name, {kNoSamplingDeviceName, "samplingDeviceName is empty"}},
  };
  // The first blank field in table order decides the code: with both the project and the device
  // name blank, 1002 is returned.
  for (const auto& [value, failure] : fields) {
    if (is_blank(*value)) return UploadError(failure.first, failure.second);
  }
  return std::nullopt;
}

}  // namespace

UploadResult<void> sync_device_location(PipelineUploader& client, const UploadCaptureRequest& request,
                                        const std::vector<UploadCaptureUploadedItem>& uploaded) {
  std::map<std::string, std::string> uploaded_urls;
  for (const auto& item : uploaded) uploaded_urls[item.remote_file_name] = strip_url_query(item.upload_url);

  std::vector<DeviceLocationItem> items;
  for (const auto& [projector, files] : by_projector(request)) {
    const UploadCaptureFileItem* video = nullptr;
    const UploadCaptureFileItem* thumb = nullptr;
    for (const UploadCaptureFileItem* file : files) {
      const std::string& name = file->remote_file_name;
      // The last name ending in /video.mp4 is the video and replaces an earlier choice. Without
      // such a name, the first file that is not a thumbnail stands in: x/a.mov before x/b.mov
      // gives x/a.mov.
      if (name.ends_with(kVideoSuffix)) {
        video = file;
      } else if (name.ends_with(kThumbSuffix)) {
        thumb = file;
      } else if (!video) {
        video = file;
      }
    }
    const auto video_url = video ? uploaded_urls.find(video->remote_file_name) : uploaded_urls.end();
    if (video_url == uploaded_urls.end()) {
      log_info(
          fmt::format("UploadCapture: skip device-location sync for projector {}, video not uploaded yet.", projector));
      continue;
    }
    std::string pic_url;
    if (thumb) {
      if (const auto found = uploaded_urls.find(thumb->remote_file_name); found != uploaded_urls.end()) {
        pic_url = found->second;
      }
    }
    items.push_back({request.sampling_device_id, request.sampling_device_name, 2, request.location_id, pic_url,
                     video_url->second, video->local_file_path, request.capture_timestamp, projector});
  }
  if (items.empty()) {
    log_info("UploadCapture: no complete projector to sync device-location, skipping request.");
    return {};
  }
  return client.add_device_location(
      {request.server_host, request.auth_token, request.project_id, request.location_id, std::move(items)});
}

UploadResult<UploadCaptureResult> run_direct_upload(PipelineUploader& client, const UploadCaptureRequest& request,
                                                    UploadProgressLock& progress) {
  // Checked before begin, so a refused request does not reset the totals of the previous run;
  // upload_capture_files then writes the error into that record.
  if (auto invalid = first_invalid_field(request)) return std::move(*invalid);
  upload_progress::begin(progress, request.files.size());

  std::vector<std::string> names;
  names.reserve(request.files.size());
  for (const auto& file : request.files) names.push_back(file.remote_file_name);
  auto urls = client.request_upload_urls(request.server_host, request.auth_token, names);
  // The record is still active at this point; upload_capture_files turns it off through
  // record_failure, as it does for the other errors returned from here.
  if (!urls) return urls.error();

  UploadCaptureResult result;
  for (const auto& [projector, files] : by_projector(request)) {
    std::optional<UploadError> group_error;
    std::vector<UploadCaptureUploadedItem> group_uploaded;
    for (const UploadCaptureFileItem* file : files) {
      upload_progress::set_current_file(progress, *file);
      const auto entry = std::find_if(urls->begin(), urls->end(), [&](const UploadUrlItem& item) {
        return item.fileName == file->remote_file_name;
      });
      if (entry == urls->end()) {
        // Only the group's first error is kept, and the later files are still sent. With no URL
        // for the video and a refused thumbnail, both files report the missing URL.
        if (!group_error) {
          group_error.emplace(
              kUrlsMissingFile,
              AppError(codes::kPipelineMissingUploadUrl).with_param("file", file->remote_file_name).to_envelope());
        }
        continue;
      }
      auto sent = client.upload_file(entry->url, file->local_file_path);
      if (sent) {
        // Held back until the whole group is known to be good, so a projector's files land in one
        // result list or the other, never in both.
        group_uploaded.push_back({projector, file->local_file_path, file->remote_file_name, entry->url});
      } else if (!group_error) {
        group_error = sent.error();
      }
    }
    if (group_error) {
      // Files of this projector that did arrive count as failed: its location cannot be registered.
      for (const UploadCaptureFileItem* file : files) {
        result.failed_files.push_back(
            {projector, file->local_file_path, file->remote_file_name, group_error->code, group_error->detail});
      }
    } else {
      result.uploaded_files.insert(result.uploaded_files.end(), group_uploaded.begin(), group_uploaded.end());
    }
  }
  upload_progress::file_done(progress, result.uploaded_files);

  if (auto synced = sync_device_location(client, request, result.uploaded_files); !synced) return synced.error();
  return result;
}

UploadResult<UploadCaptureResult> upload_capture_files(vrex::framework::Runtime& runtime,
                                                       const UploadCaptureRequest& request,
                                                       std::shared_ptr<UploadProgressLock> progress,
                                                       DirectUploadWork work) {
  log_info(fmt::format("UploadCapture: begin. server='{}', fileCount={}.", redact_url_user_info(request.server_host),
                       request.files.size()));
  if (!work) {
    work = [](const UploadCaptureRequest& r, UploadProgressLock& p) {
      HttpPipelineUploader http;
      return run_direct_upload(http, r, p);
    };
  }
  // The task holds its own copies of the request, the work and the shared progress pointer, so it
  // does not refer to this call's arguments.
  auto task = runtime.spawnBlocking([request, progress, work]() { return work(request, *progress); });
  auto outcome = task.join();
  // Two levels of failure are told apart: here the task itself failed, for example by an
  // exception, and left no result; further down the work ran and returned its own error.
  if (!outcome.ok()) {
    UploadError error(kUploadTaskFailed, outcome.failure());
    upload_progress::record_failure(*progress, error);
    return error;
  }
  UploadResult<UploadCaptureResult>& result = outcome.value();
  if (!result) {
    upload_progress::record_failure(*progress, result.error());
    return result.error();
  }
  upload_progress::finish(*progress, result->failed_files);
  log_info(fmt::format("UploadCapture: completed. uploadedCount={}, failedCount={}.", result->uploaded_files.size(),
                       result->failed_files.size()));
  // result is a reference into outcome, so without the move the file lists would be copied.
  return std::move(result);
}

}  // namespace upload

void add_upload_commands(CommandTable& table, std::shared_ptr<AppState> state) {
  // The handlers hold the shared state, which therefore stays alive as long as the table keeps
  // them.
  table.add("upload_capture_files", CommandForm::Async, [state](CommandCall& call) -> Result<std::string> {
    auto args = call.args<UploadCaptureRequest>("request");
    if (!args) return fail(std::move(args).error());
    auto uploaded = upload::upload_capture_files(call.app().runtime(), std::get<0>(*args), state->upload_progress);
    if (!uploaded) return fail(uploaded.error().to_json());
    return to_json(*uploaded);
  });
  table.add("get_upload_progress", CommandForm::Sync, [state](CommandCall&) -> Result<std::string> {
    auto progress = upload_progress::snapshot(*state->upload_progress);
    if (!progress) return fail(std::move(progress).error());
    return to_json(*progress);
  });
}

}  // namespace zanthore
