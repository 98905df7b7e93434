#pragma once
// The program's HTTP side for captured data: presigned upload URLs from the API server, the PUT of
// a local file to such a URL with retries of failed sends, and the registration of a capture
// location. Every call builds its own HTTP client, keeps no state and blocks its thread; any thread
// may call, several at once. The API's answers are read whole and so are bounded: an upload-URL
// answer to 64 KiB and 16 KiB per name asked for (4 MiB at most), a registration answer, of which
// only "code" and "msg" are kept, to 4 MiB; a larger one fails as an unreadable body ("the answer
// is larger than {n} bytes"). Once the program shuts down (the run time's ShutdownSignal), a call
// still waiting ends within about a second as a failed send, and a failed PUT is not tried again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "camera/file_output.h"

namespace zanthore::upload {

// The longest detail an UploadError keeps: it is stored with the unit, logged and shown, so a
// longer one (a huge answer body, say) is cut to this many bytes, marked "… [cut]" at its end.
inline constexpr std::size_t kMaxDetailBytes = 4096;

// The failure of an upload call: its numeric code, the envelope of "upload.{code}" without params,
// and the particulars (HTTP status, API code, the start of the answer body) in the detail alone.
struct UploadError {
  UploadError(std::uint32_t code, std::string detail);

  std::uint32_t code = 0;
  std::string message;
  std::string detail;

  // {"code": number, "message", "detail"}, compact, in this order.
  std::string to_json() const;
};

inline constexpr std::uint32_t kUrlsClientBuildFailed = 2001;
inline constexpr std::uint32_t kUrlsSendFailed = 2002;
inline constexpr std::uint32_t kUrlsHttpStatus = 2003;
inline constexpr std::uint32_t kUrlsBodyUnreadable = 2004;
inline constexpr std::uint32_t kUrlsBodyNotJson = 2005;
inline constexpr std::uint32_t kUrlsApiCode = 2006;
inline constexpr std::uint32_t kUrlsMalformedAnswer = 2007;
inline constexpr std::uint32_t kFileNoProgramFolder = 3001;
inline constexpr std::uint32_t kFileUnreadable = 3002;
inline constexpr std::uint32_t kFileClientBuildFailed = 3003;
inline constexpr std::uint32_t kFileSendFailed = 3004;
inline constexpr std::uint32_t kFileBodyUnreadable = 3005;
inline constexpr std::uint32_t kFileHttpStatus = 3006;
inline constexpr std::uint32_t kLocationClientBuildFailed = 4002;
inline constexpr std::uint32_t kLocationSendFailed = 4003;
inline constexpr std::uint32_t kLocationBodyUnreadable = 4004;
inline constexpr std::uint32_t kLocationHttpStatus = 4005;
inline constexpr std::uint32_t kLocationBodyNotJson = 4006;
inline constexpr std::uint32_t kLocationApiCode = 4007;

// A value or an UploadError.
template <class T>
class [[nodiscard]] UploadResult {
 public:
  UploadResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  UploadResult(UploadError error) : state_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const UploadError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, UploadError> state_;
};

template <>
class [[nodiscard]] UploadResult<void> {
 public:
  UploadResult() = default;
  UploadResult(UploadError error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const UploadError& error() const { return *error_; }

 private:
  std::optional<UploadError> error_;
};

struct UploadUrlItem {
  std::string fileName;
  std::string url;
  bool operator==(const UploadUrlItem&) const = default;
};

// One capture-location entry for one projector; the JSON members follow the declaration order.
struct DeviceLocationItem {
  std::string deviceId;
  std::string deviceName;
  std::int32_t deviceType = 2;
  std::string locationId;
  std::string picUrl;  // the thumbnail's object URL without its query, or empty
  std::string videoUrl;
  std::string videoPathLocal;
  std::string timeStamp;
  std::int32_t projectorId = 0;
};

// The body of the registration: {"projectId", "list"}.
struct DeviceLocationAddRequest {
  std::string projectId;
  std::vector<DeviceLocationItem> list;

  std::string to_json() const;  // compact
};

struct DeviceLocationSyncRequest {
  std::string serverHost;
  std::string authToken;
  std::string projectId;
  std::string locationId;
  std::vector<DeviceLocationItem> items;
};

// The total time of one request: connecting, sending and reading the answer. Tests shorten them.
struct UploadTimeouts {
  std::chrono::milliseconds api{60'000};
  std::chrono::milliseconds file{300'000};
};

// What the HTTP client reports when a request got no answer.
struct SendFailure {
  int curl_code = 0;
  long os_errno = 0;
  std::string text;
};

// The envelope of upload.network_timeout, upload.network_connect_failed or
// upload.network_request_failed, the first that applies.
std::string classify_network_error(const SendFailure& failure);

// The URL without query and fragment in the URL Standard's serialisation; a text that does not
// parse keeps what stands before its first "?".
std::string strip_url_query(std::string_view url);

UploadResult<std::vector<UploadUrlItem>> request_upload_urls(const std::string& server_host,
                                                             const std::string& auth_token,
                                                             const std::vector<std::string>& file_names,
                                                             const UploadTimeouts& timeouts = {});

// A relative local path is read from below the program's folder. Only a regular file is sent;
// with Links::Refuse a link at the path is not followed but refused (the pipeline's uploads).
UploadResult<void> upload_file(const std::string& url, const std::string& local_path,
                               const UploadTimeouts& timeouts = {},
                               camera_files::Links links = camera_files::Links::Follow);

UploadResult<void> add_device_location(const std::string& server_host, const std::string& auth_token,
                                       const std::string& project_id, const std::string& location_id,
                                       std::vector<DeviceLocationItem> items, const UploadTimeouts& timeouts = {});

// The capture pipeline's way to the cloud service.
class PipelineUploader {
 public:
  virtual ~PipelineUploader() = default;
  virtual UploadResult<std::vector<UploadUrlItem>> request_upload_urls(const std::string& server_host,
                                                                       const std::string& auth_token,
                                                                       const std::vector<std::string>& file_names) = 0;
  virtual UploadResult<void> upload_file(const std::string& url, const std::string& local_path) = 0;
  virtual UploadResult<void> add_device_location(const DeviceLocationSyncRequest& request) = 0;
};

// Forwards each operation to the module operation of the same name; a local file is read only
// when no link stands at its path.
class HttpPipelineUploader final : public PipelineUploader {
 public:
  explicit HttpPipelineUploader(UploadTimeouts timeouts = {}) : timeouts_(timeouts) {}

  UploadResult<std::vector<UploadUrlItem>> request_upload_urls(const std::string& server_host,
                                                               const std::string& auth_token,
                                                               const std::vector<std::string>& file_names) override;
  UploadResult<void> upload_file(const std::string& url, const std::string& local_path) override;
  UploadResult<void> add_device_location(const DeviceLocationSyncRequest& request) override;

 private:
  UploadTimeouts timeouts_;
};

}  // namespace zanthore::upload
