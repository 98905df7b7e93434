#include "upload/upload_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "camera/file_output.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/json_writer.h"
#include "common/program_paths.h"
#include "common/strict_json.h"
#include "common/text_util.h"
#include "common/whatwg_url.h"
#include "ipc/record_text.h"
#include "vrex_framework/ShutdownSignal.h"

namespace zanthore::upload {
namespace {

constexpr int kUploadAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{500};
// Answers are read whole into memory; a peer that sends more than this is refused, not followed.
// It bounds a PUT's answer, which is not read as JSON, and every API answer.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// An answer kept as JSON costs tens of bytes of memory for each of its bytes (a flat array of
// numbers the most), with three upload threads reading at once. So an upload-URL answer, which is
// kept whole for its "data", gets a base and room for one entry (its name and a presigned URL) per
// name asked for. Of a registration answer only "code" and "msg" are kept, the rest walked through
// and dropped, so it gets the cap of every answer.
constexpr std::size_t kApiAnswerBaseBytes = 64 * 1024;
constexpr std::size_t kUploadUrlAnswerBytesPerName = 16 * 1024;
// Of an answer with an error status only the start is read: it serves as the detail alone.
constexpr std::size_t kErrorBodyBytes = 2 * kMaxDetailBytes;
constexpr std::string_view kCutMark = "… [cut]";
constexpr std::int64_t kUnreadableApiCode = -1;
constexpr std::int64_t kApiSuccess = 200;

// ---- one HTTP exchange over libcurl ----

struct HttpOutcome {
  enum class Kind { kBuildFailed, kSendFailed, kBodyFailed, kAnswered };
  Kind kind = Kind::kSendFailed;
  bool shut_down = false;  // the program's shutdown ended the exchange
  std::string text;  // the client's error text of a failure
  SendFailure send;
  long status = 0;
  std::string body;
};

struct HttpRequest {
  const char* method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a header curl would add
  const std::string* body = nullptr;
  std::chrono::milliseconds timeout{0};
  std::size_t max_answer_bytes = kMaxAnswerBytes;  // of a 2xx answer
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value the client can send: no control character but tab, no DEL. Anything else
// would let a value write further header lines.
bool is_sendable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

struct ReceiveState {
  CURL* handle = nullptr;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  std::string body;
  bool too_large = false;
  bool cut_short = false;  // an error answer whose start is all that was read
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<ReceiveState*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool error_status = status < 200 || status > 299;
  const std::size_t limit = error_status ? kErrorBodyBytes : state->max_answer_bytes;
  if (state->body.size() + length > limit) {
    // Stopping the transfer ends the call at once, whatever the peer still means to send.
    if (error_status) {
      state->body.append(data, limit - state->body.size());
      state->cut_short = true;
    } else {
      state->too_large = true;
    }
    return 0;
  }
  state->body.append(data, length);
  return length;
}

// Ends an exchange once the program shuts down; curl asks at least about once a second, also while
// the peer sends nothing.
int abort_on_shutdown(void* signal, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const vrex::framework::ShutdownSignal*>(signal)->raised() ? 1 : 0;
}

HttpOutcome perform(const HttpRequest& request) {
  init_curl_once();
  HttpOutcome outcome;
  const auto shutdown = vrex::framework::currentShutdownSignal();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  auto build_failed = [&](std::string text) {
    outcome.kind = HttpOutcome::Kind::kBuildFailed;
    outcome.text = std::move(text);
    return outcome;
  };
  if (!curl) return build_failed("the HTTP client could not be created");
  auto send_failed = [&](CURLcode code, std::string text) {
    outcome.kind = HttpOutcome::Kind::kSendFailed;
    outcome.send = SendFailure{code, 0, text};
    outcome.text = std::move(text);
    return outcome;
  };
  if (shutdown->raised()) {
    outcome.shut_down = true;
    return send_failed(CURLE_ABORTED_BY_CALLBACK, std::string(vrex::framework::kShutdownText));
  }

  // The URL is parsed as written: no scheme is guessed, and only HTTP and HTTPS are spoken, so
  // an address from the server can never make the client read or write anything but the network.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return send_failed(CURLE_OUT_OF_MEMORY, "out of memory");
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
  if (parsed != CURLUE_OK) {
    return send_failed(CURLE_URL_MALFORMAT,
                       std::string("invalid URL '") + request.url + "': " + curl_url_strerror(parsed));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const std::string& header : request.headers) {
    if (!is_sendable_header_value(header)) {
      return send_failed(CURLE_BAD_FUNCTION_ARGUMENT, "a header value holds a control character");
    }
    // On failure the list is left as it was, still to be freed.
    curl_slist* const longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) return build_failed("the request headers could not be built: out of memory");
    (void)headers.release();
    headers.reset(longer);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  ReceiveState received;
  received.handle = handle;
  received.max_answer_bytes = request.max_answer_bytes;
  // Every option must take: one the library refuses (an option this build lacks, a value it
  // rejects, no memory) would leave a request other than the one meant, such as one free to use
  // protocols besides HTTP and HTTPS. The first refusal is reported.
  const char* refused_option = nullptr;
  CURLcode refusal = CURLE_OK;
  auto check = [&](const char* option, CURLcode code) {
    if (code != CURLE_OK && refused_option == nullptr) {
      refused_option = option;
      refusal = code;
    }
  };
  check("CURLOPT_CURLU", curl_easy_setopt(handle, CURLOPT_CURLU, url.get()));
  check("CURLOPT_PROTOCOLS_STR", curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  check("CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  check("CURLOPT_NOSIGNAL", curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  check("CURLOPT_TIMEOUT_MS", curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  check("CURLOPT_ERRORBUFFER", curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer));
  check("CURLOPT_HTTPHEADER", curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  check("CURLOPT_CUSTOMREQUEST", curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method));
  if (request.body != nullptr) {
    check("CURLOPT_POSTFIELDSIZE_LARGE", curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                                          static_cast<curl_off_t>(request.body->size())));
    check("CURLOPT_POSTFIELDS", curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data()));
  }
  check("CURLOPT_WRITEFUNCTION", curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body));
  check("CURLOPT_WRITEDATA", curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received));
  check("CURLOPT_NOPROGRESS", curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  check("CURLOPT_XFERINFOFUNCTION", curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abort_on_shutdown));
  check("CURLOPT_XFERINFODATA",
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<vrex::framework::ShutdownSignal*>(shutdown.get())));
  if (refused_option != nullptr) {
    return build_failed(std::string("the HTTP client refused ") + refused_option + ": " +
                        curl_easy_strerror(refusal));
  }

  const CURLcode result = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && received.cut_short)) {
    outcome.kind = HttpOutcome::Kind::kAnswered;
    outcome.body = std::move(received.body);
    return outcome;
  }
  outcome.shut_down = result == CURLE_ABORTED_BY_CALLBACK && shutdown->raised();
  std::string text = received.too_large
                         ? "the answer is larger than " + std::to_string(request.max_answer_bytes) + " bytes"
                     : outcome.shut_down     ? std::string(vrex::framework::kShutdownText)
                     : error_buffer[0] != '\0' ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(result));
  if (outcome.status > 0) {
    // The status line came: the failure lies in reading the answer.
    outcome.kind = HttpOutcome::Kind::kBodyFailed;
    outcome.text = std::move(text);
    return outcome;
  }
  long os_errno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  send_failed(result, std::move(text));
  outcome.send.os_errno = os_errno;
  return outcome;
}

// ---- the API calls ----

struct ApiCodes {
  std::uint32_t build_failed;
  std::uint32_t send_failed;
  std::uint32_t body_unreadable;
  std::uint32_t http_status;
  std::uint32_t not_json;
  std::uint32_t api_code;
  std::string_view call;  // "oss upload-url" or "device-location add"
};

constexpr ApiCodes kUploadUrlCodes{kUrlsClientBuildFailed, kUrlsSendFailed, kUrlsBodyUnreadable, kUrlsHttpStatus,
                                   kUrlsBodyNotJson,       kUrlsApiCode,    "oss upload-url"};
constexpr ApiCodes kDeviceLocationCodes{kLocationClientBuildFailed, kLocationSendFailed,  kLocationBodyUnreadable,
                                        kLocationHttpStatus,        kLocationBodyNotJson, kLocationApiCode,
                                        "device-location add"};

std::string base_address(std::string_view server_host) {
  while (server_host.ends_with('/')) server_host.remove_suffix(1);
  return std::string(server_host);
}

std::string authorization_value(const std::string& token) {
  return token.starts_with("Bearer ") ? token : "Bearer " + token;
}

// What of an answer is kept: all of it, or its top-level "code" and "msg" alone.
enum class AnswerMembers { All, CodeAndMsg };

// The top-level object's "code" and "msg", if present; every other member is checked to be JSON
// and not kept, so that its size costs no memory beyond the answer's own bytes. An answer that is
// no object is checked whole and read as null (no code).
Result<Json> read_code_and_msg(std::string_view text) {
  StrictJsonReader reader(text);
  reader.skip_whitespace();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  Json kept;
  if (reader.peek() != '{') {
    if (auto skipped = reader.skip_value(0); !skipped) return fail(std::move(skipped).error());
  } else {
    kept = Json::object();
    auto members = read_object_members(
        reader,
        [&](const std::string& key) -> Result<void> {
          if (kept.contains(key)) return reader.error(duplicate_field(key));
          return {};
        },
        [&](const std::string& key) -> Result<void> {
          // A list or an object is neither a code nor a message: walked through, kept empty.
          const bool nested = !reader.at_end() && (reader.peek() == '[' || reader.peek() == '{');
          if ((key != "code" && key != "msg") || nested) {
            if (auto skipped = reader.skip_value(1); !skipped) return skipped;
            if (key == "code" || key == "msg") kept[key] = Json::object();
            return {};
          }
          auto value = reader.read_value(1);
          if (!value) return fail(std::move(value).error());
          kept[key] = std::move(*value);
          return {};
        });
    if (!members) return fail(std::move(members).error());
  }
  reader.skip_whitespace();
  if (!reader.at_end()) {
    reader.advance();
    return reader.error("trailing characters");
  }
  return kept;
}

// The answer as JSON, read by the program's strict reader: a byte-order mark is passed over, the
// text must be UTF-8, and nesting deeper than the reader's limit is refused.
Result<Json> parse_answer(std::string_view body, AnswerMembers members) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!is_valid_utf8(body)) return fail(std::string("the answer is not valid UTF-8"));
  return members == AnswerMembers::All ? parse_strict_json(body) : read_code_and_msg(body);
}

// At most kMaxDetailBytes of the text, cut at a character boundary and marked when cut.
std::string shortened(std::string text) {
  if (text.size() <= kMaxDetailBytes) return text;
  std::size_t keep = kMaxDetailBytes - kCutMark.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += kCutMark;
  return text;
}

std::int64_t read_api_code(const nlohmann::json& answer) {
  if (!answer.is_object()) return kUnreadableApiCode;
  const auto code = answer.find("code");
  if (code == answer.end() || !code->is_number_integer()) return kUnreadableApiCode;
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? kUnreadableApiCode
               : static_cast<std::int64_t>(value);
  }
  return code->get<std::int64_t>();
}

std::string read_api_msg(const nlohmann::json& answer) {
  if (answer.is_object()) {
    const auto msg = answer.find("msg");
    if (msg != answer.end() && msg->is_string()) return msg->get<std::string>();
  }
  return "unknown error";
}

// Sends one API request and reads the answer up to an API code of 200; the members kept of the
// answer then.
UploadResult<nlohmann::json> call_api(const std::string& url, const std::string& auth_token, const std::string& body,
                                      const ApiCodes& codes, std::chrono::milliseconds timeout,
                                      std::size_t max_answer_bytes, AnswerMembers members) {
  HttpRequest request;
  request.url = url;
  request.max_answer_bytes = max_answer_bytes;
  request.headers = {"Authorization: " + authorization_value(auth_token), "Accept: application/json",
                     "Content-Type: application/json", "Expect:"};
  request.body = &body;
  request.timeout = timeout;
  HttpOutcome outcome = perform(request);
  switch (outcome.kind) {
    case HttpOutcome::Kind::kBuildFailed: return UploadError(codes.build_failed, outcome.text);
    case HttpOutcome::Kind::kSendFailed: return UploadError(codes.send_failed, classify_network_error(outcome.send));
    case HttpOutcome::Kind::kBodyFailed: return UploadError(codes.body_unreadable, outcome.text);
    case HttpOutcome::Kind::kAnswered: break;
  }
  if (outcome.status < 200 || outcome.status > 299) {
    return UploadError(codes.http_status, std::string(codes.call) + " request failed: status=" +
                                              std::to_string(outcome.status) + ", body=" + to_utf8_lossy(outcome.body));
  }
  auto parsed = parse_answer(outcome.body, members);
  if (!parsed) return UploadError(codes.not_json, parsed.error());
  const Json answer = std::move(parsed).value();
  const std::int64_t code = read_api_code(answer);
  if (code != kApiSuccess) {
    return UploadError(codes.api_code, std::string(codes.call) + " api error: code=" + std::to_string(code) +
                                           ", msg=" + read_api_msg(answer));
  }
  return answer;
}

// The names as a list for the log: ["a", "b"], each name quoted with its special characters escaped.
std::string names_for_log(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + quoted_for_message(names[i]);
  return out + "]";
}

// Reads a whole file; the operating system's message on failure. Only a regular file is read: a
// FIFO or a device would stall the upload or never end.
std::variant<std::string, std::string> read_whole_file(const std::filesystem::path& path, camera_files::Links links) {
  auto file = camera_files::InputFile::open(path, param_text(path), links);
  if (!file) return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(file).error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(file->fd(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::variant<std::string, std::string>(std::in_place_index<1>, camera_files::os_error_text(errno));
    }
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
}

void write_location_item(std::string& out, const DeviceLocationItem& item) {
  JsonObjectWriter object(out);
  write_json_string(object.key("deviceId"), item.deviceId);
  write_json_string(object.key("deviceName"), item.deviceName);
  write_json_int(object.key("deviceType"), item.deviceType);
  write_json_string(object.key("locationId"), item.locationId);
  write_json_string(object.key("picUrl"), item.picUrl);
  write_json_string(object.key("videoUrl"), item.videoUrl);
  write_json_string(object.key("videoPathLocal"), item.videoPathLocal);
  write_json_string(object.key("timeStamp"), item.timeStamp);
  write_json_int(object.key("projectorId"), item.projectorId);
  object.close();
}

}  // namespace

UploadError::UploadError(std::uint32_t error_code, std::string error_detail)
    : code(error_code),
      message(AppError("upload." + std::to_string(error_code)).to_envelope()),
      detail(shortened(std::move(error_detail))) {}

std::string UploadError::to_json() const {
  std::string out;
  JsonObjectWriter object(out);
  write_json_uint(object.key("code"), code);
  write_json_string(object.key("message"), message);
  write_json_string(object.key("detail"), detail);
  object.close();
  return out;
}

std::string DeviceLocationAddRequest::to_json() const {
  std::string out;
  JsonObjectWriter object(out);
  write_json_string(object.key("projectId"), projectId);
  std::string& items = object.key("list");
  items += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) items += ',';
    write_location_item(items, list[i]);
  }
  items += ']';
  object.close();
  return out;
}

std::string classify_network_error(const SendFailure& failure) {
  std::string_view code = codes::kUploadNetworkRequestFailed;
  if (failure.curl_code == CURLE_OPERATION_TIMEDOUT || failure.os_errno == ETIMEDOUT) {
    code = codes::kUploadNetworkTimeout;
  } else if (failure.curl_code == CURLE_COULDNT_CONNECT || failure.curl_code == CURLE_COULDNT_RESOLVE_HOST ||
             failure.curl_code == CURLE_COULDNT_RESOLVE_PROXY) {
    code = codes::kUploadNetworkConnectFailed;
  }
  return AppError(std::string(code)).to_envelope();
}

std::string strip_url_query(std::string_view url) {
  const Result<WhatwgUrl> parsed = parse_whatwg_url(url);
  if (parsed.ok()) return parsed->href_without_query();
  return std::string(url.substr(0, url.find('?')));
}

UploadResult<std::vector<UploadUrlItem>> request_upload_urls(const std::string& server_host,
                                                             const std::string& auth_token,
                                                             const std::vector<std::string>& file_names,
                                                             const UploadTimeouts& timeouts) {
  const std::string server = base_address(server_host);
  log_line(LogLevel::Info, "UploadCapture: requesting upload urls. server='" + redact_url_user_info(server) +
                               "', files=" + names_for_log(file_names) + ".");
  std::string body = "[";
  for (std::size_t i = 0; i < file_names.size(); ++i) {
    if (i > 0) body += ',';
    write_json_string(body, file_names[i]);
  }
  body += ']';

  const std::size_t answer_cap = std::min<std::size_t>(
      kMaxAnswerBytes, kApiAnswerBaseBytes + kUploadUrlAnswerBytesPerName * file_names.size());
  UploadResult<nlohmann::json> answer =
      call_api(server + "/api/common/oss/upload-url", auth_token, body, kUploadUrlCodes, timeouts.api, answer_cap,
               AnswerMembers::All);
  if (!answer) return answer.error();
  const auto data = answer->find("data");
  if (data == answer->end() || !data->is_array()) {
    return UploadError(kUrlsMalformedAnswer, "oss upload-url response missing data array");
  }
  std::vector<UploadUrlItem> items;
  for (const nlohmann::json& entry : *data) {
    const auto file_name = entry.is_object() ? entry.find("fileName") : entry.end();
    if (!entry.is_object() || file_name == entry.end() || !file_name->is_string()) {
      return UploadError(kUrlsMalformedAnswer, "oss upload-url item missing fileName");
    }
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) {
      return UploadError(kUrlsMalformedAnswer, "oss upload-url item missing url");
    }
    items.push_back(UploadUrlItem{file_name->get<std::string>(), url->get<std::string>()});
  }
  log_line(LogLevel::Info, "UploadCapture: received upload urls. count=" + std::to_string(items.size()) + ".");
  return items;
}

UploadResult<void> upload_file(const std::string& url, const std::string& local_path, const UploadTimeouts& timeouts,
                               camera_files::Links links) {
  std::filesystem::path path(local_path);
  if (!path.is_absolute()) {
    const auto folder = exe_dir();
    if (!folder) return UploadError(kFileNoProgramFolder, "the program's folder cannot be read");
    path = *folder / path;
  }
  const std::string shown_path = param_text(path);
  // The query of a presigned URL is a write credential, and so is a password in its user
  // information: neither reaches the log.
  log_line(LogLevel::Info, "UploadCapture: uploading file. local='" + shown_path + "', url='" +
                               redact_url_user_info(strip_url_query(url)) + "'.");
  auto contents = read_whole_file(path, links);
  if (contents.index() == 1) {
    return UploadError(kFileUnreadable, "read file failed: path='" + shown_path + "', error=" + std::get<1>(contents));
  }
  const std::string& bytes = std::get<0>(contents);

  for (int attempt = 1;; ++attempt) {
    const std::string body = bytes;  // each attempt sends its own copy
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {"Content-Type: application/octet-stream", "Accept:", "Expect:"};
    request.body = &body;
    request.timeout = timeouts.file;
    HttpOutcome outcome = perform(request);
    switch (outcome.kind) {
      case HttpOutcome::Kind::kBuildFailed: return UploadError(kFileClientBuildFailed, outcome.text);
      case HttpOutcome::Kind::kBodyFailed: return UploadError(kFileBodyUnreadable, outcome.text);
      case HttpOutcome::Kind::kAnswered:
        if (outcome.status >= 200 && outcome.status <= 299) {
          log_line(LogLevel::Info, "UploadCapture: upload succeeded. local='" + shown_path +
                                       "', status=" + std::to_string(outcome.status) + ".");
          return {};
        }
        return UploadError(kFileHttpStatus, "upload file failed: status=" + std::to_string(outcome.status) +
                                                ", body=" + to_utf8_lossy(outcome.body));
      case HttpOutcome::Kind::kSendFailed: break;
    }
    const std::string detail = classify_network_error(outcome.send);
    // A closing program sends nothing more.
    if (attempt == kUploadAttempts || outcome.shut_down) return UploadError(kFileSendFailed, detail);
    log_line(LogLevel::Warn, "UploadCapture: upload transient failure, retrying. attempt=" + std::to_string(attempt) +
                                 "/" + std::to_string(kUploadAttempts) + ", local='" + shown_path + "', error='" +
                                 detail + "'.");
    std::this_thread::sleep_for(kRetryStep * attempt);
  }
}

UploadResult<void> add_device_location(const std::string& server_host, const std::string& auth_token,
                                       const std::string& project_id, const std::string& location_id,
                                       std::vector<DeviceLocationItem> items, const UploadTimeouts& timeouts) {
  if (items.empty()) {
    log_line(LogLevel::Info, "UploadCapture: no complete projector to sync device-location, skipping request.");
    return {};
  }
  const std::string count = std::to_string(items.size());
  log_line(LogLevel::Info, "UploadCapture: submitting device-location add request. server='" +
                               redact_url_user_info(server_host) + "', projectId='" + project_id +
                               "', itemCount=" + count + ", locationId='" + location_id + "'.");
  const std::string body = DeviceLocationAddRequest{project_id, std::move(items)}.to_json();
  UploadResult<nlohmann::json> answer = call_api(base_address(server_host) + "/api/project/device-location/add",
                                                 auth_token, body, kDeviceLocationCodes, timeouts.api,
                                                 kMaxAnswerBytes, AnswerMembers::CodeAndMsg);
  if (!answer) return answer.error();
  log_line(LogLevel::Info, "UploadCapture: device-location add succeeded. projectId='" + project_id +
                               "', itemCount=" + count + ", locationId='" + location_id + "'.");
  return {};
}

UploadResult<std::vector<UploadUrlItem>> HttpPipelineUploader::request_upload_urls(
    const std::string& server_host, const std::string& auth_token, const std::vector<std::string>& file_names) {
  return upload::request_upload_urls(server_host, auth_token, file_names, timeouts_);
}

UploadResult<void> HttpPipelineUploader::upload_file(const std::string& url, const std::string& local_path) {
  return upload::upload_file(url, local_path, timeouts_, camera_files::Links::Refuse);
}

UploadResult<void> HttpPipelineUploader::add_device_location(const DeviceLocationSyncRequest& request) {
  return upload::add_device_location(request.serverHost, request.authToken, request.projectId, request.locationId,
                                     request.items, timeouts_);
}

}  // namespace zanthore::upload
