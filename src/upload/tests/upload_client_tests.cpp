// The upload client against the in-process stand-in of the cloud service.
#include "upload/upload_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

#include "cloud_standin.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/program_paths.h"
#include "upload/direct_upload.h"
#include "upload/tests/hostile_server.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore::upload {
namespace {

using cloud_standin::Fault;
using cloud_standin::FaultKind;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The account set up in standin_config and the one SetUp asks a token for have to be the same, so
// both use this constant.
constexpr char kEmail[] = "operator@example.com";
constexpr char kUploadUrlRoute[] = "/api/common/oss/upload-url";
constexpr char kLocationRoute[] = "/api/project/device-location/add";

// Builds the expected text with the program's own AppError, so the tests compare codes and do not
// depend on the envelope's spelling. That spelling is pinned once, as a literal, in
// WritesCodeMessageAndDetail.
std::string envelope(const std::string& code) { return AppError(code).to_envelope(); }

cloud_standin::Config standin_config() {
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", "10001", "Operator", "operator"});
  return config;
}

// Arms a fault for a single use, so that a table row's fault is spent by that row's request and
// the next row starts clean. The retry test leans on this too: its first PUT is reset and its
// second must get through.
Fault fault(const std::string& route, FaultKind kind) {
  Fault f;
  f.route = route;
  f.kind = kind;
  f.times = 1;
  return f;
}

Fault status_fault(const std::string& route, int status, std::string body) {
  Fault f = fault(route, FaultKind::Status);
  f.status = status;
  f.body = std::move(body);
  return f;
}

// Items differ in projectorId alone, the last member written, so an expected body can be put
// together from one shared text and a number. The quotes in the device name make the writer escape
// something.
DeviceLocationItem item(int projector) {
  return DeviceLocationItem{"cam-1",
                            "Camera \"A\"",
                            2,
                            "loc-7",
                            "http://s/t.jpg",
                            "http://s/v.mp4",
                            "/data/v.mp4",
                            "2024-05-01T10:00:00.000Z",
                            projector};
}

// The lines the program's log got after `offset` bytes.
std::string log_since(std::size_t offset) {
  // Dereferences the path without a check and expects the file to exist, which is why SetUp writes
  // a log line before any test takes a mark.
  const std::string text = readFile(*log_file_path());
  // The comparison guards substr, which throws when the offset lies beyond the end; no new lines
  // give an empty string.
  return offset < text.size() ? text.substr(offset) : std::string();
}
// Taken as a mark before the call under test and handed to log_since afterwards, so that lines
// from earlier tests in the same log do not count.
std::size_t log_size() { return readFile(*log_file_path()).size(); }

// A local TCP port on which nothing listens.
std::uint16_t closed_port() {
  // The port in the address stays zero, so bind lets the kernel choose a free one. The socket is
  // closed without ever listening, and a connection to that port is then refused at once instead
  // of timing out.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The chosen port has to be read back before the close; until this call the address still holds
  // zero.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class UploadClient : public ::testing::Test {
 protected:
  void SetUp() override {
    log_line(LogLevel::Info, "upload client test starts");  // the log file exists from here on
    token_ = *standin_.issueToken(kEmail);
    file_ = dir_.path() / "video.mp4";
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end and leave the file empty. It counts 2 bytes, the 11 of "video bytes" and the final
    // 0xFF: 14. Such bytes also show up any treatment of the file as text.
    std::ofstream(file_, std::ios::binary) << std::string("\x00\x01video bytes\xFF", 14);
  }

  std::vector<cloud_standin::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<cloud_standin::RecordedRequest> found;
    for (const auto& r : standin_.requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  // Counts attempts, not stored objects: a PUT answered with an error or cut off is included.
  // Tests use the difference to tell whether the client tried again.
  std::size_t store_puts() const {
    std::size_t count = 0;
    for (const auto& r : standin_.requests()) count += r.server == "store" && r.method == "PUT";
    return count;
  }

  // Declared first, so it is built before the other members and destroyed after them. The token
  // and the file path stay empty until SetUp fills them.
  cloud_standin::CloudStandin standin_{standin_config()};
  std::string token_;
  TempDir dir_;
  std::filesystem::path file_;
};

// ---- what is sent ----

TEST_F(UploadClient, SendsOneUrlWhateverTheTrailingSlashesAndACompactBody) {
  // All three spellings of the address must lead to one path. If a slash survived, requests_to
  // would find fewer than the three requests expected below.
  for (const std::string suffix : {"", "/", "///"}) {
    const auto urls =
        request_upload_urls(standin_.apiUrl() + suffix, token_, {"a/video.mp4", "a/\"thumb\".jpg", "a/video.mp4"});
    // The first and last names are equal on purpose: three items must come back, so duplicates are
    // neither merged on the way out nor on the way in.
    ASSERT_TRUE(urls.ok()) << urls.error().detail;
    ASSERT_EQ(urls->size(), 3u);
    EXPECT_EQ((*urls)[1].fileName, "a/\"thumb\".jpg");
  }
  const auto sent = requests_to(kUploadUrlRoute);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    // The exact text pins that there are no blanks between the elements, that the order is kept
    // and that the quotes inside a name are escaped.
    EXPECT_EQ(r.body, R"(["a/video.mp4","a/\"thumb\".jpg","a/video.mp4"])");
    EXPECT_EQ(r.headers.at("Authorization"), "Bearer " + token_);
    EXPECT_EQ(r.headers.at("Accept"), "application/json");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  }
  // An empty list of names is still asked for, as an empty array. The registration call differs:
  // with no items it succeeds without sending.
  ASSERT_TRUE(request_upload_urls(standin_.apiUrl(), token_, {}).ok());
  EXPECT_EQ(requests_to(kUploadUrlRoute).back().body, "[]");
}

// The prefix is recognised by its exact case. "Bearer abc" goes out as it is, while "bearer abc"
// counts as a bare token and becomes "Bearer bearer abc".
TEST_F(UploadClient, KeepsABearerPrefixAndAddsItToAnythingElse) {
  struct Case {
    std::string token;
    std::string sent;
  };
  const Case cases[] = {{"abc", "Bearer abc"},
                        {"Bearer abc", "Bearer abc"},
                        {"bearer abc", "Bearer bearer abc"},
                        {"", "Bearer"}};  // the server trims the blank that ends "Bearer "
  for (const auto& c : cases) {
    (void)request_upload_urls(standin_.apiUrl(), c.token, {"x"});
    EXPECT_EQ(requests_to(kUploadUrlRoute).back().headers.at("Authorization"), c.sent) << c.token;
  }
}

// The body is compared as text and not as parsed JSON, since parsing would hide a change in the
// order of the members.
TEST_F(UploadClient, RegistersALocationWithTheItemsInDeclaredOrder) {
  const auto added = add_device_location(standin_.apiUrl() + "//", token_, "p-1", "loc-7", {item(1), item(2)});
  ASSERT_TRUE(added.ok()) << added.error().detail;
  const auto sent = requests_to(kLocationRoute);
  ASSERT_EQ(sent.size(), 1u);
  const std::string one =
      R"({"deviceId":"cam-1","deviceName":"Camera \"A\"","deviceType":2,"locationId":"loc-7","picUrl":"http://s/t.jpg",)"
      R"("videoUrl":"http://s/v.mp4","videoPathLocal":"/data/v.mp4","timeStamp":"2024-05-01T10:00:00.000Z","projectorId":)";
  EXPECT_EQ(sent[0].body, R"({"projectId":"p-1","list":[)" + one + "1}," + one + "2}]}");
  EXPECT_EQ(standin_.registrations().size(), 1u);

  // Nothing to register: nothing is sent.
  ASSERT_TRUE(add_device_location(standin_.apiUrl(), token_, "p-1", "loc-7", {}).ok());
  EXPECT_EQ(requests_to(kLocationRoute).size(), 1u);
}

// ---- how answers are read ----

TEST_F(UploadClient, UploadUrlFailuresCarryTheirCodeAndDetail) {
  struct Case {
    Fault fault;
    std::uint32_t code;
    std::string detail;
  };
  // This fault answers with a code and message inside the JSON, not with an HTTP status. The 401
  // here must therefore end in 2006, while the HTTP status 401 in the table ends in 2003.
  auto business = fault(kUploadUrlRoute, FaultKind::BusinessCode);
  business.code = 401;
  business.msg = "token invalid";
  auto missing_url = fault(kUploadUrlRoute, FaultKind::MissingEntries);
  auto missing_name = fault(kUploadUrlRoute, FaultKind::MissingEntries);
  missing_name.field = "fileName";
  // The rows follow the order in which an answer is judged. A status other than 200 gives 2003
  // whatever the body says; then a code that is not the integer 200 gives 2006; then a missing
  // array or member gives 2007. A code that is absent, a string, a float or too large for a signed
  // 64-bit number, such as 18446744073709551615, is reported as -1. A message that is not a string
  // becomes "unknown error".
  const Case cases[] = {
      {status_fault(kUploadUrlRoute, 401, R"({"msg":"expired"})"), 2003,
       R"(oss upload-url request failed: status=401, body={"msg":"expired"})"},
      {status_fault(kUploadUrlRoute, 500, "bad \xFF body"), 2003,
       "oss upload-url request failed: status=500, body=bad \xEF\xBF\xBD body"},
      {business, 2006, "oss upload-url api error: code=401, msg=token invalid"},
      {fault(kUploadUrlRoute, FaultKind::CodeAsString), 2006, "oss upload-url api error: code=-1, msg=操作成功"},
      {fault(kUploadUrlRoute, FaultKind::CodeAsFloat), 2006, "oss upload-url api error: code=-1, msg=操作成功"},
      {status_fault(kUploadUrlRoute, 200, R"({"msg":"no code","data":[]})"), 2006,
       "oss upload-url api error: code=-1, msg=no code"},
      {status_fault(kUploadUrlRoute, 200, R"({"code":201,"msg":7})"), 2006,
       "oss upload-url api error: code=201, msg=unknown error"},
      {status_fault(kUploadUrlRoute, 200, R"({"code":18446744073709551615})"), 2006,
       "oss upload-url api error: code=-1, msg=unknown error"},
      {status_fault(kUploadUrlRoute, 200, R"([200])"), 2006, "oss upload-url api error: code=-1, msg=unknown error"},
      {fault(kUploadUrlRoute, FaultKind::MissingData), 2007, "oss upload-url response missing data array"},
      {status_fault(kUploadUrlRoute, 200, R"({"code":200,"data":{}})"), 2007,
       "oss upload-url response missing data array"},
      {missing_url, 2007, "oss upload-url item missing url"},
      {missing_name, 2007, "oss upload-url item missing fileName"},
      {status_fault(kUploadUrlRoute, 200, R"({"code":200,"data":[{"fileName":1}]})"), 2007,
       "oss upload-url item missing fileName"},
      {status_fault(kUploadUrlRoute, 200, R"({"code":200,"data":["x"]})"), 2007,
       "oss upload-url item missing fileName"},
  };
  for (const auto& c : cases) {
    // One fault is added and one request made per row. A second request in this loop would meet no
    // fault and succeed.
    standin_.addFault(c.fault);
    const auto urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"});
    ASSERT_FALSE(urls.ok()) << c.detail;
    EXPECT_EQ(urls.error().code, c.code) << c.detail;
    EXPECT_EQ(urls.error().detail, c.detail);
    // The message depends on the number alone: 2003 must give the envelope of upload.2003. What
    // differs between two failures with one number stands in the detail.
    EXPECT_EQ(urls.error().message, envelope("upload." + std::to_string(c.code)));
  }
}

// The bodies are empty, plain text, nested without an end, cut off inside an object, and JSON
// whose string holds a byte that is not UTF-8. Each was received whole, so the code is 2005 and
// not the 2004 of a body that could not be read.
TEST_F(UploadClient, AnswersThatAreNoJsonAreRefusedWithoutHarm) {
  // Within the answer's cap (64 KiB and 16 KiB per name), so that the reader sees each.
  const std::string bodies[] = {"", "not json", std::string(60'000, '['), R"({"code":200,"data":[{"fileName")",
                                "{\"code\":200,\"msg\":\"\xFF\"}"};
  for (const auto& body : bodies) {
    standin_.addFault(status_fault(kUploadUrlRoute, 200, body));
    const auto urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"});
    ASSERT_FALSE(urls.ok());
    // Prints just the start of the body, since one of them is 60,000 characters long.
    EXPECT_EQ(urls.error().code, 2005u) << body.substr(0, 40);
    // The wording comes from the JSON reader and is left open here; the test asks only that there
    // is some.
    EXPECT_FALSE(urls.error().detail.empty());
  }
  standin_.addFault(fault(kUploadUrlRoute, FaultKind::MalformedJson));
  EXPECT_EQ(request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"}).error().code, 2005u);
}

// An empty array is a valid answer even though a name was asked for: this call does not compare
// the answer with the request. The log line with count=0 is what shows the shortfall.
TEST_F(UploadClient, AnEmptyDataArrayIsAnEmptyList) {
  standin_.addFault(status_fault(kUploadUrlRoute, 200, R"({"code":200,"msg":"ok","data":[]})"));
  const std::size_t mark = log_size();
  const auto urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"});
  ASSERT_TRUE(urls.ok());
  EXPECT_TRUE(urls->empty());
  EXPECT_NE(log_since(mark).find("UploadCapture: received upload urls. count=0."), std::string::npos);
}

// The answer's cap grows with the names asked for, so a large direct upload still gets its URLs.
TEST_F(UploadClient, ManyNamesGetTheirUrlsWithinTheCapThatGrowsWithThem) {
  // Under the cap of one name, 81920 bytes, 400 items would have about 204 bytes each, and an item
  // repeats a name of up to 58 characters beside a presigned URL.
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("batch-20240501-1000/kelo_KC2401001/projector-" + std::to_string(i) + "/video.mp4");
  const auto urls = request_upload_urls(standin_.apiUrl(), token_, names);
  ASSERT_TRUE(urls) << urls.error().detail;
  ASSERT_EQ(urls->size(), names.size());
  // The last item is the one a shortened or reordered list would get wrong.
  EXPECT_EQ(urls->back().fileName, names.back());
}

// The same steps as for the URL answer, under the 4000 numbers: status 4005, text that is not JSON
// 4006, a code other than 200 4007. A row with an empty detail checks the number alone, because
// the text is the JSON reader's own.
TEST_F(UploadClient, LocationFailuresCarryTheirCodeAndDetail) {
  auto business = fault(kLocationRoute, FaultKind::BusinessCode);
  business.code = 403;
  business.msg = "forbidden";
  struct Case {
    Fault fault;
    std::uint32_t code;
    std::string detail;
  };
  const Case cases[] = {
      {status_fault(kLocationRoute, 401, "no"), 4005, "device-location add request failed: status=401, body=no"},
      {business, 4007, "device-location add api error: code=403, msg=forbidden"},
      {status_fault(kLocationRoute, 200, "<html>"), 4006, ""},
      // What is not read must still be JSON, and the code and the message stand once.
      {status_fault(kLocationRoute, 200, R"({"code":200,"msg":"ok","data":[1,2,})"), 4006, ""},
      {status_fault(kLocationRoute, 200, R"({"code":200,"msg":"ok",})"), 4006, ""},
      {status_fault(kLocationRoute, 200, R"({"code":200,"code":200})"), 4006, ""},
      {status_fault(kLocationRoute, 200, R"({"code":200} {})"), 4006, ""},
      // A code or message that is a list or an object, or an answer that is no object, reads as none.
      {status_fault(kLocationRoute, 200, R"({"code":[200],"msg":{"text":"ok"}})"), 4007,
       "device-location add api error: code=-1, msg=unknown error"},
      {status_fault(kLocationRoute, 200, R"([{"code":200}])"), 4007,
       "device-location add api error: code=-1, msg=unknown error"},
  };
  for (const auto& c : cases) {
    standin_.addFault(c.fault);
    const auto added = add_device_location(standin_.apiUrl(), token_, "p", "l", {item(1)});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code, c.code);
    if (!c.detail.empty()) {
      EXPECT_EQ(added.error().detail, c.detail);
    }
  }
  // A 200 answer with code 200 succeeds whatever else it holds, before or after the code.
  for (const std::string body : {R"({"code":200,"data":{"anything":[1,2]},"extra":true})",
                                 "\xEF\xBB\xBF {\"data\":[[{}]],\"msg\":null,\"code\":200} "}) {
    // The second body begins with a UTF-8 byte order mark and a blank and ends with a blank.
    // Neither may count as broken JSON, and a null message does not spoil a code of 200.
    standin_.addFault(status_fault(kLocationRoute, 200, body));
    const auto added = add_device_location(standin_.apiUrl(), token_, "p", "l", {item(1)});
    EXPECT_TRUE(added.ok()) << body << ": " << added.error().detail;
  }
}

// ---- file uploads ----

TEST_F(UploadClient, PutsTheFileBytesToThePresignedUrlAndLogsNoQuery) {
  const auto urls = request_upload_urls(standin_.apiUrl(), token_, {"vrex/u/p/video.mp4"});
  ASSERT_TRUE(urls.ok());
  const std::string url = (*urls)[0].url;
  // Makes sure that there is a signature to leak; without it, the later check that the log holds
  // none would pass for nothing.
  ASSERT_NE(url.find("signature="), std::string::npos);
  const std::size_t mark = log_size();
  const auto uploaded = upload_file(url, file_.string());
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().detail;

  const auto stored = standin_.object("vrex/u/p/video.mp4");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, std::string("\x00\x01video bytes\xFF", 14));
  EXPECT_EQ(stored->contentType, "application/octet-stream");
  const auto put = standin_.requests().back();
  // The presigned URL carries its own permission, so the account's token must not travel to the
  // store. This PUT also goes out without the Accept header that the JSON calls send.
  EXPECT_EQ(put.headers.count("Authorization"), 0u);
  EXPECT_EQ(put.headers.count("Accept"), 0u);

  // The log has to name the file and the target for a reader, yet whoever holds the query could
  // write to the store. So the line is expected with the URL as strip_url_query gives it.
  const std::string lines = log_since(mark);
  EXPECT_NE(
      lines.find("UploadCapture: uploading file. local='" + file_.string() + "', url='" + strip_url_query(url) + "'."),
      std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("signature="), std::string::npos) << "the write credential reached the log";
  EXPECT_NE(lines.find("UploadCapture: upload succeeded. local='" + file_.string() + "', status=200."),
            std::string::npos);
}

TEST_F(UploadClient, RefusedPutsFailAtOnce) {
  // An expired URL and an altered signature are refused by the store with 403; a 503 likewise.
  standin_.addFault(fault(kUploadUrlRoute, FaultKind::ExpiredUrls));
  const std::string expired = (*request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"}))[0].url;
  // One character added at the end is enough to make the store refuse the URL, although its 60
  // seconds have not run out.
  const std::string altered = standin_.presignedPutUrl("v.mp4", std::chrono::seconds(60)) + "0";
  for (const std::string& url : {expired, altered}) {
    const auto uploaded = upload_file(url, file_.string());
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.error().code, 3006u);
    EXPECT_EQ(uploaded.error().detail, "upload file failed: status=403, body=signature missing, altered or expired");
  }
  standin_.addFault(status_fault("/store", 503, "busy"));
  // An HTTP answer, even a 503, ends the upload after one PUT. Failures of the send itself are the
  // ones tried again, as the closed port and reset tests show.
  const std::size_t before = store_puts();
  const auto busy = upload_file(standin_.presignedPutUrl("v.mp4", std::chrono::seconds(60)), file_.string());
  EXPECT_EQ(busy.error().code, 3006u);
  EXPECT_EQ(busy.error().detail, "upload file failed: status=503, body=busy");
  EXPECT_EQ(store_puts(), before + 1);
}

TEST_F(UploadClient, AMissingLocalFileFailsBeforeAnySend) {
  const auto missing = dir_.path() / "missing.mp4";
  const auto uploaded = upload_file(standin_.presignedPutUrl("v.mp4", std::chrono::seconds(60)), missing.string());
  ASSERT_FALSE(uploaded.ok());
  EXPECT_EQ(uploaded.error().code, 3002u);
  EXPECT_EQ(uploaded.error().detail,
            "read file failed: path='" + missing.string() + "', error=No such file or directory (os error 2)");
  EXPECT_EQ(store_puts(), 0u);
  // Nothing has to answer at this address: the folder is refused while reading, with 3002. Had the
  // client tried to connect, the number would be 3004.
  EXPECT_EQ(upload_file("http://127.0.0.1:1/x", dir_.path().string()).error().code, 3002u);  // a folder
}

TEST_F(UploadClient, ARelativePathIsReadFromTheProgramsFolder) {
  // The process number keeps two runs of the tests from sharing a file in the program's folder,
  // which, unlike the fixture's folder, is not private to a test.
  const std::string name = "upload-test-" + std::to_string(getpid()) + ".bin";
  const auto beside = *exe_dir() / name;
  std::ofstream(beside, std::ios::binary) << "beside the program";
  const auto uploaded = upload_file(standin_.presignedPutUrl("rel.bin", std::chrono::seconds(60)), name);
  // Removed before the assertion, since a failing ASSERT leaves the test at once and the file
  // would stay beside the program.
  std::filesystem::remove(beside);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().detail;
  EXPECT_EQ(standin_.object("rel.bin")->bytes, "beside the program");
}

// Three tries have two pauses between them, and the lower time limit proves that the client really
// waits. The number 3004 tells which step failed, while the detail holds a second envelope telling
// why: the connection was not made.
TEST_F(UploadClient, AClosedPortIsTriedThreeTimesThenConnectFailed) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v.mp4?signature=secret";
  const std::size_t mark = log_size();
  const auto start = steady_clock::now();
  const auto uploaded = upload_file(url, file_.string());
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(uploaded.ok());
  EXPECT_EQ(uploaded.error().code, 3004u);
  EXPECT_EQ(uploaded.error().message, envelope("upload.3004"));
  EXPECT_EQ(uploaded.error().detail, envelope("upload.network_connect_failed"));
  EXPECT_GE(took, milliseconds(1450));
  EXPECT_LT(took, vrex::testing::roomFor(milliseconds(5000)));
  const std::string lines = log_since(mark);
  const std::string warn = "UploadCapture: upload transient failure, retrying. attempt=";
  EXPECT_NE(lines.find(warn + "1/3, local='" + file_.string() + "', error='" +
                       envelope("upload.network_connect_failed") + "'."),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(warn + "2/3"), std::string::npos);
  // The warning announces a retry, so the third failure, which has none after it, must not write
  // one. That leaves exactly two lines, 1/3 and 2/3.
  EXPECT_EQ(lines.find(warn + "3/3"), std::string::npos);
  EXPECT_EQ(countOccurrences(lines, "/3, local='" + file_.string() + "'"), 2);
  // The query of this URL holds the word, so neither the retry lines nor the error inside them may
  // quote the full address.
  EXPECT_EQ(lines.find("secret"), std::string::npos);
}

// The reset attempt is counted as well, so two PUTs mean one failure and one success. The object's
// presence shows that the file was sent again from its start and not left half read.
TEST_F(UploadClient, AFailedSendIsRetriedAndThenSucceeds) {
  Fault reset = fault("/store", FaultKind::Reset);
  standin_.addFault(reset);
  const auto uploaded = upload_file(standin_.presignedPutUrl("retried.bin", std::chrono::seconds(60)), file_.string());
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().detail;
  EXPECT_EQ(store_puts(), 2u);
  EXPECT_TRUE(standin_.object("retried.bin").has_value());
}

// Failures before an answer arrives share 2002 or 4003, and the detail's envelope tells a timeout,
// a refused connection and any other failure apart.
TEST_F(UploadClient, SendFailuresAreClassified) {
  const UploadTimeouts short_timeouts{milliseconds(1000), milliseconds(1000)};
  Fault stall = fault(kUploadUrlRoute, FaultKind::StallBeforeHeaders);
  // The stall must outlast the client's limit by a good margin: 4000 ms against 1000 ms. With the
  // client's default timeouts this would not test the limit passed in.
  stall.stallMs = 4000;
  standin_.addFault(stall);
  auto urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"}, short_timeouts);
  EXPECT_EQ(urls.error().code, 2002u);
  EXPECT_EQ(urls.error().detail, envelope("upload.network_timeout"));

  standin_.addFault(fault(kUploadUrlRoute, FaultKind::Reset));
  urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"});
  EXPECT_EQ(urls.error().code, 2002u);
  EXPECT_EQ(urls.error().detail, envelope("upload.network_request_failed"));

  // An address without a scheme is not guessed at: it fails at sending.
  const std::string no_scheme = standin_.apiUrl().substr(std::string("http://").size());
  urls = request_upload_urls(no_scheme, token_, {"v.mp4"});
  EXPECT_EQ(urls.error().code, 2002u);
  EXPECT_EQ(urls.error().detail, envelope("upload.network_request_failed"));
  // The registration sorts the same failures under its own number, 4003 in place of 2002, with the
  // same envelopes in the detail.
  const auto added = add_device_location(no_scheme, token_, "p", "l", {item(1)});
  EXPECT_EQ(added.error().code, 4003u);
  EXPECT_EQ(added.error().detail, envelope("upload.network_request_failed"));
  EXPECT_EQ(add_device_location("http://127.0.0.1:" + std::to_string(closed_port()), token_, "p", "l", {item(1)})
                .error()
                .detail,
            envelope("upload.network_connect_failed"));

  // A token that would write a second header line is not sent.
  urls = request_upload_urls(standin_.apiUrl(), "abc\r\nX-Injected: 1", {"v.mp4"});
  EXPECT_EQ(urls.error().code, 2002u);
  EXPECT_EQ(urls.error().detail, envelope("upload.network_request_failed"));

  // A body that stops half way is a body that cannot be read.
  Fault mid_body = fault(kUploadUrlRoute, FaultKind::StallMidBody);
  // Here the headers have arrived before the stall, so the same short limit now yields 2004, the
  // number for an unreadable body, and not 2002.
  mid_body.stallMs = 4000;
  standin_.addFault(mid_body);
  urls = request_upload_urls(standin_.apiUrl(), token_, {"v.mp4"}, short_timeouts);
  EXPECT_EQ(urls.error().code, 2004u);
  EXPECT_FALSE(urls.error().detail.empty());
}

TEST_F(UploadClient, OnlyHttpUrlsAreUsedForFiles) {
  // An upload URL naming a local file or another protocol must not make the client touch it.
  const auto target = dir_.path() / "overwritten";
  // The ftp address must end in the general request failure. A report of a failed connection would
  // mean that the client had accepted the protocol and tried the port.
  for (const std::string& url : {"file://" + target.string(), std::string("ftp://127.0.0.1:1/x"), std::string("")}) {
    const auto uploaded = upload_file(url, file_.string());
    ASSERT_FALSE(uploaded.ok()) << url;
    EXPECT_EQ(uploaded.error().code, 3004u) << url;
    EXPECT_EQ(uploaded.error().detail, envelope("upload.network_request_failed")) << url;
  }
  // A client that followed the file address would have written the upload to this path; the error
  // code alone could not rule that out.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A figure of this process's memory in KiB ("VmRSS" now, "VmHWM" the peak since the last
// reset_peak_memory()); 0 when the system does not tell.
std::uint64_t status_kib(const std::string& key) {
  // A line reads like "VmRSS:   1234 kB". The text after the colon goes to stoull, which skips the
  // blanks and stops at the unit, so this gives 1234.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}
// Writing 5 to this Linux file sets the peak back to the present size. Without it VmHWM would
// still hold the highest use of an earlier test or row. False means that the peak is not known,
// and the caller then skips its memory check.
bool reset_peak_memory() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool reset = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return reset;
}

// Each row starts its own server, makes one call and checks four things: the result, the length of
// the detail, the bytes taken and the growth in memory. The server runs in this process, so what
// it allocates while answering counts towards that growth too.
TEST(UploadClientAgainstAHostileService, AnswersAreReadWithinBoundsAndDetailsStayShort) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kHugeErrorBody = 60 * kMiB;
  TempDir dir;
  const auto file = dir.path() / "video.mp4";
  std::ofstream(file) << "video";
  // A call's failure; none when it succeeded.
  using Call = std::function<std::optional<UploadError>(const std::string&)>;
  // Generic because the calls return results of different types, one with a list and two with no
  // value. All are reduced to an optional error, so a single loop can judge them.
  const auto error_of = [](const auto& result) {
    return result.ok() ? std::nullopt : std::optional<UploadError>(result.error());
  };
  // Asks for exactly one name, which fixes this call's cap at 65536 + 16384 = 81920 bytes, the
  // figure in the expected details.
  const Call urls = [&](const std::string& url) { return error_of(request_upload_urls(url, "t", {"v.mp4"})); };
  const Call location = [&](const std::string& url) {
    return error_of(add_device_location(url, "t", "p", "l", {DeviceLocationItem{"d", "n", 2, "l", "", "", "", "", 1}}));
  };
  const Call put = [&](const std::string& url) { return error_of(upload_file(url + "/object", file.string())); };
  enum class Body { kFiller, kNested, kFlatArray, kCodeWithData };
  struct Row {
    const char* what;
    int status;
    std::uint64_t size;  // bytes of filler or of the answer, or levels of nesting
    Body body;
    Call call;
    std::uint32_t code;  // 0: the call succeeds
    std::string detail_start;
    bool cut;  // the detail ends in the cut mark
  };
  // Sizes are chosen around the caps. Nesting of 30,000 levels is 60,000 bytes, small enough to
  // reach the JSON reader and meet its recursion limit; a million levels are 2,000,000 bytes and
  // are stopped by size first. Flat arrays need an odd length, hence 81919 and 4 MiB less one.
  // They are valid JSON without a code, so within the cap they end as code=-1.
  const Row rows[] = {
      {"60 MB error body to the URL request", 500, kHugeErrorBody, Body::kFiller, urls, 2003,
       "oss upload-url request failed: status=500, body=xxxx", true},
      {"60 MB error body with 401", 401, kHugeErrorBody, Body::kFiller, urls, 2003,
       "oss upload-url request failed: status=401, body=xxxx", true},
      {"60 MB error body to the registration", 503, kHugeErrorBody, Body::kFiller, location, 4005,
       "device-location add request failed: status=503, body=xxxx", true},
      {"60 MB error body to a PUT", 403, kHugeErrorBody, Body::kFiller, put, 3006, "upload file failed: status=403, body=xxxx",
       true},
      {"a short error body stays whole", 500, 10, Body::kFiller, urls, 2003,
       "oss upload-url request failed: status=500, body=xxxxxxxxxx", false},
      {"24 MiB of answer", 200, 24 * kMiB, Body::kFiller, urls, 2004, "the answer is larger than 81920 bytes", false},
      {"nesting 30,000 levels deep", 200, 30000, Body::kNested, urls, 2005, "recursion limit exceeded", false},
      {"nesting deep in a registration", 200, 30000, Body::kNested, location, 4006, "recursion limit exceeded", false},
      {"nesting a million levels deep, beyond the cap", 200, 1000000, Body::kNested, urls, 2004,
       "the answer is larger than 81920 bytes", false},
      // An upload-URL answer may hold 64 KiB and 16 KiB per name asked for, a registration answer
      // 64 KiB: a flat array of numbers costs its reader tens of bytes of memory per byte.
      {"a flat array filling the cap of one name", 200, 81919, Body::kFlatArray, urls, 2006,
       "oss upload-url api error: code=-1", false},
      {"a flat array of 4 MiB to the URL request", 200, 4 * kMiB - 1, Body::kFlatArray, urls, 2004,
       "the answer is larger than 81920 bytes", false},
      // A registration answer is read for its code and message alone: the rest is walked through
      // and dropped, so it may fill the 4 MiB of every answer.
      {"a flat array of 4 MiB to the registration", 200, 4 * kMiB - 1, Body::kFlatArray, location, 4007,
       "device-location add api error: code=-1, msg=unknown error", false},
      {"a registration answer of 1 MiB with code 200", 200, kMiB, Body::kCodeWithData, location, 0, "", false},
      {"a registration answer filling 4 MiB with code 200", 200, 4 * kMiB, Body::kCodeWithData, location, 0, "",
       false},
      {"a registration answer a byte over 4 MiB", 200, 4 * kMiB + 1, Body::kCodeWithData, location, 4004,
       "the answer is larger than 4194304 bytes", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // HostileServer cannot be moved, so each branch has to be the factory call itself: the chosen
    // one then builds the server in place. Passing it through a named variable would not compile.
    const HostileServer server = row.body == Body::kNested         ? HostileServer::nested(row.status, row.size)
                                 : row.body == Body::kFlatArray    ? HostileServer::flat_array(row.status, row.size)
                                 : row.body == Body::kCodeWithData ? HostileServer::code_with_data(row.status, row.size)
                                                                   : HostileServer::filler(row.status, row.size);
    // Measured after the server is up, so that its thread and buffers from the start are part of
    // the base and not of the growth.
    const std::uint64_t resident_before = status_kib("VmRSS") * 1024;
    const bool peak_known = reset_peak_memory();
    const std::optional<UploadError> error = row.call(server.url());
    if (row.code == 0) {
      // The message dereferences the error, which is sound because GoogleTest evaluates it just
      // when the expectation fails, and then there is an error.
      EXPECT_FALSE(error) << error->code << " " << error->detail.substr(0, 200);
    } else if (!error) {
      ADD_FAILURE() << "succeeded where " << row.code << " was due";
    } else {
      EXPECT_EQ(error->code, row.code);
      EXPECT_TRUE(error->detail.starts_with(row.detail_start)) << error->detail.substr(0, 200);
      // The limit covers the whole detail, with the prefix and the cut mark included. A 60 MiB
      // body must shrink to this, while the ten-byte body stays whole and has no mark.
      EXPECT_LE(error->detail.size(), kMaxDetailBytes);
      EXPECT_EQ(error->detail.ends_with("… [cut]"), row.cut) << error->detail.substr(0, 200);
    }
    // Bytes count once the kernel has accepted them, so those waiting in socket buffers are
    // included and the figure may exceed what the client read. The bound leaves room for that, yet
    // lies well below the 60 MiB of the error bodies.
    EXPECT_LT(server.bytes_sent(), 32 * kMiB) << "the client read on";
    if (peak_known) {
      const std::uint64_t peak = status_kib("VmHWM") * 1024;
      // This catches a reader that builds the whole answer in memory. The 4 MiB array holds about
      // two million zeros; at 16 bytes of memory per byte of text it would already cost 64 MiB,
      // above the 48 allowed.
      EXPECT_LT(peak, resident_before + 48 * kMiB)
          << "peak memory grew by " << (peak - resident_before) / kMiB << " MiB";
    }
  }
}

// The page is held to the program's list of codes; the numbered failures reach it as
// "upload.<number>", so each number must have its code in that list.
TEST(UploadErrorRecord, EveryNumberedFailureCarriesItsListedCode) {
  // Pairs each number with the constant from the program's list. The loop does not notice a number
  // without a row, so a new failure needs a row here as well as its code in the list.
  const std::pair<std::uint32_t, const char*> rows[] = {
      {kNoFiles, codes::kUpload1001},
      {kNoProjectId, codes::kUpload1002},
      {kNoLocationId, codes::kUpload1003},
      {kNoSamplingDeviceId, codes::kUpload1004},
      {kNoSamplingDeviceName, codes::kUpload1005},
      {kUrlsClientBuildFailed, codes::kUpload2001},
      {kUrlsSendFailed, codes::kUpload2002},
      {kUrlsHttpStatus, codes::kUpload2003},
      {kUrlsBodyUnreadable, codes::kUpload2004},
      {kUrlsBodyNotJson, codes::kUpload2005},
      {kUrlsApiCode, codes::kUpload2006},
      {kUrlsMalformedAnswer, codes::kUpload2007},
      {kUrlsMissingFile, codes::kUpload2008},
      {kFileNoProgramFolder, codes::kUpload3001},
      {kFileUnreadable, codes::kUpload3002},
      {kFileClientBuildFailed, codes::kUpload3003},
      {kFileSendFailed, codes::kUpload3004},
      {kFileBodyUnreadable, codes::kUpload3005},
      {kFileHttpStatus, codes::kUpload3006},
      {kLocationClientBuildFailed, codes::kUpload4002},
      {kLocationSendFailed, codes::kUpload4003},
      {kLocationBodyUnreadable, codes::kUpload4004},
      {kLocationHttpStatus, codes::kUpload4005},
      {kLocationBodyNotJson, codes::kUpload4006},
      {kLocationApiCode, codes::kUpload4007},
      {kUploadTaskFailed, codes::kUpload5001},
  };
  // The left side derives the code from the number, the right side takes it from the list; a
  // number changed in one place alone makes the two envelopes differ.
  for (const auto& [number, code] : rows) EXPECT_EQ(UploadError(number, "").message, envelope(code)) << number;
}

// The envelope is itself JSON text carried as a string, so its quotes appear escaped inside the
// record. The literal also pins the order code, message, detail.
TEST(UploadErrorRecord, WritesCodeMessageAndDetail) {
  const UploadError error(2003, "status=401, body=\"x\"");
  EXPECT_EQ(error.message, envelope("upload.2003"));
  EXPECT_EQ(
      error.to_json(),
      R"({"code":2003,"message":"vrexerr:{\"code\":\"upload.2003\",\"params\":{}}","detail":"status=401, body=\"x\""})");
}

// A URL that parses comes back in normal form: scheme and host in lower case, the default port 443
// dropped, a blank as %20, and "/" for an empty path, while port 8080 stays. Text that does not
// parse is kept as it is up to the first "?", so "relative/path.mp4?x=1?y=2" loses both parts.
// Port 99999 is above 65535 and takes this second way.
TEST(StripUrlQuery, KeepsTheUrlWithoutQueryAndFragment) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"https://bucket.s3.example.com/vrex/a.mp4?X-Amz-Signature=abc&X-Amz-Expires=60",
       "https://bucket.s3.example.com/vrex/a.mp4"},
      {"HTTPS://Bucket.Example.COM:443/a b/c.jpg?sig=1#frag", "https://bucket.example.com/a%20b/c.jpg"},
      {"http://h:8080/x#only-fragment", "http://h:8080/x"},
      {"http://h", "http://h/"},
      {"not a url?sig=1", "not a url"},
      {"relative/path.mp4?x=1?y=2", "relative/path.mp4"},
      {"no query at all", "no query at all"},
      {"http://h:99999/x?sig=1", "http://h:99999/x"},  // unparsable: cut at the "?"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_url_query(c.input), c.expected) << c.input;
}

// ---- the pipeline's interface ----

TEST_F(UploadClient, ThePipelinesUploaderRunsTheWholeRoad) {
  // Held through the base class, so the calls go the way the pipeline makes them. The steps depend
  // on each other: the URL answer gives the PUT its address, and the same address without its
  // query goes into the registration.
  std::unique_ptr<PipelineUploader> uploader = std::make_unique<HttpPipelineUploader>();
  const std::string video = "vrex/3dmapping/10001/p-1/capture/cam_1/1/loc-7/video.mp4";
  const auto urls = uploader->request_upload_urls(standin_.apiUrl() + "/", token_, {video});
  ASSERT_TRUE(urls.ok());
  ASSERT_TRUE(uploader->upload_file((*urls)[0].url, file_.string()).ok());
  DeviceLocationItem entry = item(1);
  entry.videoUrl = strip_url_query((*urls)[0].url);
  ASSERT_TRUE(uploader->add_device_location({standin_.apiUrl(), token_, "p-1", "loc-7", {entry}}).ok());
  ASSERT_EQ(standin_.registrations().size(), 1u);
  // The registered address is the store's address plus the object name, with no signature left in
  // it.
  EXPECT_EQ(standin_.registrations()[0]["list"][0]["videoUrl"], standin_.storeUrl() + "/" + video);

  // A link where the file should be: the pipeline's uploader refuses it, the direct upload follows it.
  const auto link = dir_.path() / "link.mp4";
  std::filesystem::create_symlink(file_, link);
  const std::string url = standin_.presignedPutUrl("linked.mp4", std::chrono::seconds(60));
  // The earlier upload in this test has already made a PUT, so the refusal is checked against this
  // count and not against zero.
  const auto puts = store_puts();
  const auto linked = uploader->upload_file(url, link.string());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, 3002u);
  EXPECT_EQ(linked.error().detail,
            "read file failed: path='" + link.string() + "', error=not a regular file: " + link.string());
  EXPECT_EQ(store_puts(), puts);
  // The same link and URL succeed through the free function, which shows that the refusal above
  // belongs to the pipeline's uploader and is not caused by the URL or the file.
  EXPECT_TRUE(upload_file(url, link.string()).ok());

  // With its token expired, the request that succeeded at the start now gets HTTP status 401,
  // reported as 2003 like other refused statuses.
  standin_.expireTokens();
  const auto refused = uploader->request_upload_urls(standin_.apiUrl(), token_, {video});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 2003u);
  EXPECT_NE(refused.error().detail.find("status=401"), std::string::npos);
}

}  // namespace
}  // namespace zanthore::upload
