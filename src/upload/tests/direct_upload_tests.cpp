// The direct upload command and its progress against the in-process stand-in of the cloud
// service, and through zanthore-cli against the stand-in.
#include "upload/direct_upload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cloud_standin.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "upload/tests/dropping_uploader.h"
#include "vrex_framework/Runtime.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LineSession.h"
#include "vrex_testing/Wait.h"

namespace zanthore::upload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cloud_standin::Fault;
using cloud_standin::FaultKind;
using Json = nlohmann::json;

constexpr char kEmail[] = "operator@example.com";
constexpr char kLocationRoute[] = "/api/project/device-location/add";

// Reads the whole log file, earlier runs included; a test that needs the lines of one run notes
// the length first and searches from there.
std::string log_text() { return readFile(*log_file_path()); }

// The fault applies to one request on the route; later requests there are served as usual. That
// lets a test refuse the first file of a group and accept the second.
Fault status_fault(const std::string& route, int status, std::string body) {
  Fault f;
  f.route = route;
  f.kind = FaultKind::Status;
  f.times = 1;
  f.status = status;
  f.body = std::move(body);
  return f;
}

class DirectUpload : public ::testing::Test {
 protected:
  DirectUpload() {
    cloud_standin::Config config;
    config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
    standin = std::make_unique<cloud_standin::CloudStandin>(std::move(config));
  }

  // A file on disk and its item; the remote name is "loc/{projector}/{name}".
  UploadCaptureFileItem file(std::int32_t projector, const std::string& name) {
    // The projector number in front keeps equal names apart in the one folder: file(2,
    // "thumb.jpg") writes 2-thumb.jpg with the text "thumb.jpg of 2" and gets the remote name
    // loc/2/thumb.jpg.
    const std::string local = (dir.path() / (std::to_string(projector) + "-" + name)).string();
    std::ofstream(local) << name << " of " << projector;
    return {projector, local, "loc/" + std::to_string(projector) + "/" + name};
  }

  UploadCaptureRequest request(std::vector<UploadCaptureFileItem> files) {
    return {standin->apiUrl(), *standin->issueToken(kEmail), "p1", "L9", "cam-1", "Camera 1", "2025-01-05T09:30:10Z",
            std::move(files)};
  }

  // Goes through upload_capture_files rather than straight to run_direct_upload, so the begin
  // line, the task on the blocking pool and the final progress are tested too. The default work
  // may capture this because the call waits for its task before it returns.
  UploadResult<UploadCaptureResult> run(const UploadCaptureRequest& r, DirectUploadWork work = {}) {
    if (!work)
      work = [this](const UploadCaptureRequest& q, UploadProgressLock& p) { return run_direct_upload(client, q, p); };
    return upload_capture_files(runtime, r, progress, std::move(work));
  }

  // Expects a readable record; the test that poisons the lock calls snapshot itself and looks at
  // the error.
  UploadProgress progress_now() { return upload_progress::snapshot(*progress).value(); }
  std::vector<Json> registrations() { return standin->registrations(); }

  TempDir dir;
  std::unique_ptr<cloud_standin::CloudStandin> standin;
  DroppingUploader client;
  vrex::framework::Runtime runtime;
  // The lock's name is part of the tested behaviour: it comes back as the component in the error
  // for a poisoned record.
  std::shared_ptr<UploadProgressLock> progress = std::make_shared<UploadProgressLock>("upload.progress");
};

TEST_F(DirectUpload, InvalidRequestsAreRefusedInOrderAfterTheBeginLine) {
  struct Row {
    const char* name;
    std::function<void(UploadCaptureRequest&)> change;
    std::uint32_t code;
    std::string detail;
  };
  const Row rows[] = {
      {"no files and nothing else",
       [](auto& r) {
         // Every checked field is bad in this row, so the expected 1001 shows that the empty file
         // list is tested before the four texts.
         r.files.clear();
         r.project_id = r.location_id = r.sampling_device_id = r.sampling_device_name = "";
       },
       1001, "upload file list is empty"},
      {"project of blanks", [](auto& r) { r.project_id = " \t"; }, 1002, "projectId is empty"},
      {"location", [](auto& r) { r.location_id = ""; }, 1003, "locationId is empty"},
      {"device id", [](auto& r) { r.sampling_device_id = " "; }, 1004, "samplingDeviceId is empty"},
      {"device name", [](auto& r) { r.sampling_device_name = ""; }, 1005, "samplingDeviceName is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a valid request and spoils it afterwards, so the code can only come
    // from the row's own change.
    UploadCaptureRequest r = request({file(1, "video.mp4")});
    r.server_host += "/" + std::string(row.name).substr(0, 4);
    row.change(r);
    const auto outcome = run(r);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, row.code);
    EXPECT_EQ(outcome.error().detail, row.detail);
    EXPECT_EQ(outcome.error().to_json(), R"({"code":)" + std::to_string(row.code) + R"(,"message":)" +
                                             Json(AppError("upload." + std::to_string(row.code)).to_envelope()).dump() +
                                             R"(,"detail":")" + row.detail + R"("})");
    // The begin line is written before the fields are checked, so even a refused request leaves
    // its server and file count in the log.
    EXPECT_NE(log_text().find("UploadCapture: begin. server='" + r.server_host +
                              "', fileCount=" + std::to_string(r.files.size()) + "."),
              std::string::npos);
    EXPECT_EQ(progress_now().last_error_code, row.code);
  }
  // The checks run before the URL request, so none of the five rows may have reached the service.
  EXPECT_TRUE(standin->requests().empty());
}

TEST_F(DirectUpload, AllFilesUploadedRegisterEveryProjectorInAscendingOrder) {
  // Projector 2 comes first in the request but second in the results. The uploaded list is
  // therefore projector 1's video, then projector 2's video and thumbnail, which is why index 2
  // below is the thumbnail and r.files[0] is projector 2's video.
  const auto r = request({file(2, "video.mp4"), file(2, "thumb.jpg"), file(1, "video.mp4")});
  const auto outcome = run(r);
  ASSERT_TRUE(outcome.ok()) << outcome.error().detail;
  ASSERT_EQ(outcome->uploaded_files.size(), 3u);
  EXPECT_EQ(outcome->uploaded_files[0].projector_id, 1);
  // The result keeps the URL with its query, while the registration gets it without; the picUrl
  // check below compares against the stripped form.
  EXPECT_NE(outcome->uploaded_files[0].upload_url.find('?'), std::string::npos);
  EXPECT_TRUE(outcome->failed_files.empty());
  ASSERT_EQ(registrations().size(), 1u);
  const Json list = registrations()[0]["list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["projectorId"], 1);
  // Projector 1 has no thumbnail and is registered all the same, with an empty picture URL.
  EXPECT_EQ(list[0]["picUrl"], "");
  EXPECT_EQ(list[1]["projectorId"], 2);
  EXPECT_EQ(list[1]["picUrl"], strip_url_query(outcome->uploaded_files[2].upload_url));
  EXPECT_EQ(list[1]["videoPathLocal"], r.files[0].local_file_path);
  EXPECT_EQ(list[1]["timeStamp"], "2025-01-05T09:30:10Z");
  const UploadProgress done = progress_now();
  EXPECT_FALSE(done.active);
  EXPECT_TRUE(done.completed);
  EXPECT_EQ(done.total_files, 3u);
  EXPECT_EQ(done.uploaded_files, 3u);
  EXPECT_EQ(done.current_file, "");
}

// A password in the cloud server's address reaches none of the upload's log lines.
TEST_F(DirectUpload, ThePasswordInTheServersAddressNeverReachesTheLog) {
  LogObserver log;
  UploadCaptureRequest r = request({file(1, "video.mp4")});
  const std::string server = r.server_host;
  ASSERT_TRUE(server.starts_with("http://"));
  r.server_host = "http://operator:hunter2@" + server.substr(7);
  const auto outcome = run(r);
  ASSERT_TRUE(outcome.ok()) << outcome.error().detail;
  std::string lines;
  for (const auto& entry : log.entries()) lines += entry.message + "\n";
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  // These lines must be present, or the check above would also pass on a run that logged nothing.
  for (const std::string& line : {"UploadCapture: begin. server='" + server + "'",
                                 "UploadCapture: requesting upload urls. server='" + server + "'",
                                 "UploadCapture: submitting device-location add request. server='" + server + "'"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
  }
}

TEST_F(DirectUpload, AProjectorWithAFailedFileReportsAllItsFilesFailed) {
  // A missing URL fails the projector's files with 2008, the uploaded one included.
  client.dropped_names = {"loc/1/thumb.jpg"};
  // Projector 1's video is sent before its thumbnail turns out to have no URL, so the video did
  // arrive and still has to be listed as failed. Projector 2 shows that the fault stays within its
  // group.
  const auto missing = run(request({file(1, "video.mp4"), file(1, "thumb.jpg"), file(2, "video.mp4")}));
  ASSERT_TRUE(missing.ok());
  ASSERT_EQ(missing->failed_files.size(), 2u);
  for (const auto& failed : missing->failed_files) {
    EXPECT_EQ(failed.projector_id, 1);
    EXPECT_EQ(failed.error_code, 2008u);
    EXPECT_EQ(failed.error,
              AppError("pipeline.missing_upload_url").with_param("file", "loc/1/thumb.jpg").to_envelope());
  }
  ASSERT_EQ(missing->uploaded_files.size(), 1u);
  EXPECT_EQ(missing->uploaded_files[0].projector_id, 2);
  // The run itself succeeded, so finish clears the error text; the failed files show only in
  // completed being false.
  EXPECT_FALSE(progress_now().completed);
  EXPECT_EQ(progress_now().last_error, "");

  // A refused video beside a good thumbnail: both failed with the video's detail, no entry.
  client.dropped_names.clear();
  // Files of a group are sent in request order, so this single refusal hits the video, and the
  // thumbnail after it is accepted.
  standin->addFault(status_fault("/store", 403, "denied"));
  const std::size_t log_start = log_text().size();
  const auto refused = run(request({file(3, "video.mp4"), file(3, "thumb.jpg")}));
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(refused->failed_files.size(), 2u);
  for (const auto& failed : refused->failed_files) {
    EXPECT_EQ(failed.error_code, 3006u);
    EXPECT_EQ(failed.error, "upload file failed: status=403, body=denied");
  }
  EXPECT_TRUE(refused->uploaded_files.empty());
  // Neither file of projector 3 is in the uploaded list, so the registration finds no URL for its
  // video and skips it, though the thumbnail was stored.
  EXPECT_NE(log_text().substr(log_start).find("UploadCapture: skip device-location sync for projector 3, video not "
                                              "uploaded yet."),
            std::string::npos);
  // A file reported as failed may still be in the store: the upload does not take back what
  // arrived.
  EXPECT_TRUE(standin->object("loc/3/thumb.jpg").has_value());
}

// A local path that names a FIFO, a folder or a device is refused at once (a FIFO without a writer
// held the upload for good, a device never ends); the other projectors are uploaded as usual.
TEST_F(DirectUpload, LocalFilesThatAreNotRegularFilesFailAtOnce) {
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  struct Row {
    std::string path;
    std::string error;
  };
  const std::vector<Row> rows = {
      {fifo.string(), "not a regular file: " + fifo.string()},
      {folder.string(), "Is a directory"},
      {"/dev/zero", "not a regular file: /dev/zero"},
  };
  std::vector<UploadCaptureFileItem> files{file(1, "video.mp4")};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Projector 1 is the good file, so rows 0, 1 and 2 become projectors 2, 3 and 4. Results come
    // in ascending projector order, which lets failed_files[i] be compared with rows[i] below.
    const auto projector = static_cast<std::int32_t>(i + 2);
    files.push_back({projector, rows[i].path, "loc/" + std::to_string(projector) + "/video.mp4"});
  }
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(request(files));
  EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(std::chrono::seconds(10)));
  ASSERT_TRUE(outcome.ok()) << outcome.error().detail;
  ASSERT_EQ(outcome->uploaded_files.size(), 1u);
  EXPECT_EQ(outcome->uploaded_files[0].projector_id, 1);
  ASSERT_EQ(outcome->failed_files.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(outcome->failed_files[i].error_code, 3002u);
    // rfind with start position 0 can only match at the very beginning, so this checks a prefix.
    // The reason after it is searched for separately, since the rest of the text is not fixed
    // here.
    EXPECT_EQ(outcome->failed_files[i].error.rfind("read file failed: path='" + rows[i].path + "', error=", 0), 0u)
        << outcome->failed_files[i].error;
    EXPECT_NE(outcome->failed_files[i].error.find(rows[i].error), std::string::npos) << outcome->failed_files[i].error;
  }
  // The refusal must leave the path as it found it, still a FIFO.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(DirectUpload, TheLaterOfTwoVideoNamesIsRegistered) {
  // Both remote names end in /video.mp4 and belong to projector 1; the second borrows the
  // thumbnail's local file just to have something to send. Both are uploaded, and the later one
  // replaces the earlier when the video is chosen.
  const auto outcome =
      run(request({file(1, "video.mp4"), {1, file(1, "thumb.jpg").local_file_path, "other/1/video.mp4"}}));
  ASSERT_TRUE(outcome.ok());
  const Json item = registrations().at(0)["list"][0];
  EXPECT_EQ(item["videoUrl"], strip_url_query(outcome->uploaded_files[1].upload_url));
  EXPECT_NE(item["videoUrl"].get<std::string>().find("other/1/video.mp4"), std::string::npos);
}

TEST_F(DirectUpload, ARefusedRegistrationRejectsTheWholeRun) {
  // The file itself arrives and only the registration fails. The run is then rejected as a whole
  // instead of listing a failed file, and the count stays at 1 because it was recorded before the
  // registration was sent.
  standin->addFault(status_fault(kLocationRoute, 500, "oops"));
  const auto outcome = run(request({file(1, "video.mp4")}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, 4005u);
  EXPECT_EQ(progress_now().last_error_code, 4005u);
  EXPECT_EQ(progress_now().uploaded_files, 1u);
  EXPECT_FALSE(progress_now().active);
}

TEST_F(DirectUpload, DuringAStalledPutTheProgressShowsTheCurrentFile) {
  Fault stall;
  stall.route = "/store";
  stall.kind = FaultKind::StallBeforeHeaders;
  stall.times = 1;
  stall.stallMs = 2000;
  standin->addFault(stall);
  // The run blocks its caller, so it needs a thread of its own while this one watches the
  // progress. If the wait below fails, the future's destructor still waits for the run, so the
  // captured fixture is not used after it is gone.
  auto running = std::async(std::launch::async, [&] { return run(request({file(1, "video.mp4")})); });
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return progress_now().current_file == "loc/1/video.mp4"; }, 5s));
  const UploadProgress during = progress_now();
  EXPECT_TRUE(during.active);
  // The stalled file is named as current but not yet counted, as its PUT has not been answered.
  EXPECT_EQ(during.uploaded_files, 0u);
  EXPECT_EQ(during.total_files, 1u);
  EXPECT_TRUE(running.get().ok());
}

TEST_F(DirectUpload, AFailedTaskBecomes5001) {
  const auto outcome = run(request({file(1, "video.mp4")}),
                           [](const UploadCaptureRequest&, UploadProgressLock&) -> UploadResult<UploadCaptureResult> {
                             // Thrown on the blocking-pool thread, the exception must come back
                             // through the task's join as an ordinary error that keeps its text.
                             throw std::runtime_error("disk gone");
                           });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, 5001u);
  EXPECT_NE(outcome.error().detail.find("disk gone"), std::string::npos) << outcome.error().detail;
  EXPECT_EQ(progress_now().last_error_code, 5001u);
}

TEST_F(DirectUpload, APoisonedProgressLockIsReportedOnlyByTheSnapshot) {
  progress->poison_for_testing();
  // Updates of a poisoned record are skipped without an error, so the upload succeeds as if
  // nothing had happened.
  EXPECT_TRUE(run(request({file(1, "video.mp4")})).ok());
  EXPECT_EQ(upload_progress::snapshot(*progress).error(),
            R"(vrexerr:{"code":"internal.state_poisoned","params":{"component":"upload.progress"}})");
}

// The program's command table through zanthore-cli, one call after the other's answer.
TEST_F(DirectUpload, ZanthoreCliUploadsAVideoAndAThumbnailAndReportsTheProgress) {
  TempDir folder;
  const auto r = request({file(4, "video.mp4"), file(4, "thumb.jpg")});
  Json files = Json::array();
  for (const auto& f : r.files) {
    files.push_back({{"projectorId", f.projector_id},
                     {"localFilePath", f.local_file_path},
                     {"remoteFileName", f.remote_file_name}});
  }
  // The names on the wire differ from the members: sampling_device_id travels as mqttDeviceId and
  // reaches the registration as deviceId, which the last check follows through.
  const Json upload_line = {{"id", 1},
                            {"cmd", "upload_capture_files"},
                            {"args",
                             {{"request",
                               {{"serverHost", r.server_host},
                                {"authToken", r.auth_token},
                                {"projectId", r.project_id},
                                {"locationId", r.location_id},
                                {"mqttDeviceId", r.sampling_device_id},
                                {"samplingDeviceName", r.sampling_device_name},
                                {"captureTimestamp", r.capture_timestamp},
                                {"files", files}}}}}};
  std::filesystem::copy_file(ZANTHORE_CLI, folder.path() / "zanthore-cli");
  // One process serves both lines, since the progress lives in its memory. exchange waits for the
  // upload's answer before the progress is asked for, so the second answer describes the finished
  // run.
  LineSession cli(folder.path() / "zanthore-cli", folder.path() / "cli.err");
  std::vector<Json> answers;
  std::string output;
  for (const std::string& line :
       std::vector<std::string>{upload_line.dump(), R"({"id":2,"cmd":"get_upload_progress","args":{}})"}) {
    const std::string answer = cli.exchange(line);
    output += answer + "\n";
    // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
    // throwing here.
    answers.push_back(Json::parse(answer, nullptr, false));
  }
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0]["ok"], true) << output;
  EXPECT_EQ(answers[0]["result"]["uploadedFiles"].size(), 2u);
  EXPECT_EQ(answers[0]["result"]["failedFiles"], Json::array());
  // Matched as text, so this also fixes the order of the three neighbouring keys in the progress
  // answer.
  EXPECT_NE(output.find(R"("completed":true,"totalFiles":2,"uploadedFiles":2)"), std::string::npos) << output;
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_EQ(registrations()[0]["list"][0]["deviceId"], "cam-1");
}

}  // namespace
}  // namespace zanthore::upload
