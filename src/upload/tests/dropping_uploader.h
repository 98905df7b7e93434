/*
 * Forwards the three pipeline calls to a real HTTP uploader and takes out of a successful URL
 * answer the items whose names a test has listed. The request still carries the full list of
 * names, so the service sees an ordinary call. Failures, file uploads and registrations pass
 * through unchanged.
 */
#pragma once
// The real HTTP client with answers for some names left out of the upload-URL answer, for what the
// cloud stand-in never does.

#include <algorithm>
#include <string>
#include <vector>

#include "upload/upload_client.h"

namespace zanthore::upload {

class DroppingUploader final : public PipelineUploader {
 public:
  explicit DroppingUploader(UploadTimeouts timeouts = {std::chrono::seconds(10), std::chrono::seconds(10)})
      : http_(timeouts) {}

  // Matched against an item's whole fileName, so a part of a path drops nothing; while empty, the
  // answer comes back complete.
  std::vector<std::string> dropped_names;

  UploadResult<std::vector<UploadUrlItem>> request_upload_urls(const std::string& server, const std::string& token,
                                                               const std::vector<std::string>& names) override {
    auto urls = http_.request_upload_urls(server, token, names);
    // A failed result holds no list, so it has to leave before the loop dereferences it.
    if (!urls) return urls;
    std::vector<UploadUrlItem> kept;
    for (const auto& item : *urls) {
      if (std::find(dropped_names.begin(), dropped_names.end(), item.fileName) == dropped_names.end()) {
        kept.push_back(item);
      }
    }
    return kept;
  }
  UploadResult<void> upload_file(const std::string& url, const std::string& path) override {
    return http_.upload_file(url, path);
  }
  UploadResult<void> add_device_location(const DeviceLocationSyncRequest& request) override {
    return http_.add_device_location(request);
  }

 private:
  HttpPipelineUploader http_;
};

}  // namespace zanthore::upload
