// The upload job and the capture-location registration against the in-process stand-in of the
// cloud service: three upload threads at once, the pause and failure rows, the settle orders of a
// group, the double-registration guard, and upload_completed reaching render-sim over MQTT.
#include "capture_pipeline/upload_job.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/area_contexts.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "cloud_standin.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "upload/tests/dropping_uploader.h"
#include "upload/tests/hostile_server.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/render_sim_workspace.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
using cloud_standin::Fault;
using cloud_standin::FaultKind;
using S = PipelineUnitState;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kEmail[] = "operator@example.com";
constexpr char kUrlRoute[] = "/api/common/oss/upload-url";
constexpr char kLocationRoute[] = "/api/project/device-location/add";

cloud_standin::Config standin_config() {
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
  return config;
}

Fault fault(const std::string& route, FaultKind kind, int times = 1) {
  Fault f;
  f.route = route;
  f.kind = kind;
  f.times = times;
  return f;
}

Fault status_fault(const std::string& route, int status, const std::string& body = R"({"code":0})") {
  Fault f = fault(route, FaultKind::Status);
  f.status = status;
  f.body = body;
  return f;
}

using upload::DroppingUploader;

// The real HTTP client that runs `at_gate` once, on the job's thread, just before the step named
// `gate` ("urls", "put", "location") is sent: a test enters another project there, between an
// upload's start and its end.
class GatedUploader final : public upload::PipelineUploader {
 public:
  std::string gate;
  std::function<void()> at_gate;

  upload::UploadResult<std::vector<upload::UploadUrlItem>> request_upload_urls(
      const std::string& server, const std::string& token, const std::vector<std::string>& names) override {
    reach("urls");
    return http_.request_upload_urls(server, token, names);
  }
  upload::UploadResult<void> upload_file(const std::string& url, const std::string& path) override {
    reach("put");
    return http_.upload_file(url, path);
  }
  upload::UploadResult<void> add_device_location(const upload::DeviceLocationSyncRequest& request) override {
    reach("location");
    return http_.add_device_location(request);
  }

 private:
  void reach(const std::string& step) {
    if (step != gate || !at_gate) return;
    auto run = std::move(at_gate);
    at_gate = nullptr;
    run();
  }
  upload::HttpPipelineUploader http_{upload::UploadTimeouts{10s, 10s}};
};

class UploadJob : public ::testing::Test {
 protected:
  // Workers 0: the test runs each job itself.
  void start(std::size_t workers = 0, std::shared_ptr<upload::PipelineUploader> uploader = nullptr,
             const std::string& server = "") {
    // A program folder per start, so that a table row never reads the manifest of the row before.
    program = dir.path() / ("run" + std::to_string(++starts));
    open_pipeline(workers, uploader);
    session = {server.empty() ? standin.apiUrl() : server, *standin.issueToken(kEmail), "p1", "u1"};
    ASSERT_TRUE(testing_support::set_session(*pipeline, session));
  }
  // The pipeline of the program folder, as a program started there makes it (the one before, if
  // any, is kept aside for whoever still refers to it).
  void open_pipeline(std::size_t workers = 0, std::shared_ptr<upload::PipelineUploader> uploader = nullptr) {
    if (pipeline) retired.push_back(std::move(pipeline));
    PipelineOptions options = PipelineOptions::in_program_folder(program);
    options.encode_workers = 0;
    options.upload_workers = workers;
    options.upload_job = capture_pipeline::upload::worker_job;
    options.uploader =
        uploader ? uploader : std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{10s, 10s});
    options.file_operations = file_operations;
    pipeline = CapturePipeline::create(std::move(options));
    pipeline->set_upload_completed_notifier([this](const std::string& device, const std::string& location) {
      std::lock_guard lock(mutex);
      notified.push_back(device + "@" + location);
      return true;
    });
  }
  void TearDown() override {
    if (pipeline) pipeline->shutdown();
  }

  std::string remote(int projector, const std::string& file, const std::string& device = "cam-1") const {
    return "vrex/3dmapping/u1/p1/capture/" + device + "/" + std::to_string(projector) + "/L1/" + file;
  }

  // An encoded unit of `device` at location L1 of batch b1 with its video and thumbnail on disk.
  PipelineUnit add(int projector, const std::string& device = "cam-1") {
    PipelineUnit unit = testing_support::sample_unit();
    unit.unit_id = "p1:u1:" + device + ":" + std::to_string(projector) + ":L1:image";
    unit.batch_id = "b1";
    unit.device_id = device;
    unit.device_name = "Camera " + device;
    unit.projector_id = projector;
    unit.location_id = "L1";
    unit.video_path = (program / remote(projector, "video.mp4", device)).string();
    unit.thumb_path = (program / remote(projector, "thumb.jpg", device)).string();
    unit.remote_video_name = remote(projector, "video.mp4", device);
    unit.remote_thumb_name = remote(projector, "thumb.jpg", device);
    unit.remote_video_url.clear();
    unit.remote_thumb_url.clear();
    unit.server_host = session.server_host;
    unit.attempts = 0;
    testing_support::write_text(unit.video_path, "video of projector " + std::to_string(projector));
    testing_support::write_text(unit.thumb_path, "thumb of projector " + std::to_string(projector));
    EXPECT_TRUE(pipeline->add_unit(unit));
    return unit;
  }

  Result<void> run(const PipelineUnit& unit) {
    return capture_pipeline::upload::run_upload_job(*pipeline, unit.unit_id);
  }
  PipelineUnit stored(const PipelineUnit& unit) { return pipeline->find_unit(unit.unit_id).value(); }
  std::vector<cloud_standin::RecordedRequest> requests_to(const std::string& path) {
    std::vector<cloud_standin::RecordedRequest> found;
    for (auto& request : standin.requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex);
    return notified;
  }

  TempDir dir;
  fs::path program;
  cloud_standin::CloudStandin standin{standin_config()};
  PipelineSession session;
  std::shared_ptr<CapturePipeline> pipeline;
  std::shared_ptr<const pipeline_store::FileOperations> file_operations;
  std::vector<std::shared_ptr<CapturePipeline>> retired;
  std::mutex mutex;
  std::vector<std::string> notified;
  int starts = 0;
};

TEST_F(UploadJob, ThreeProjectorUnitsUploadAtOnceAndTheirLocationIsRegisteredOnce) {
  start(3);
  // Each store PUT waits a second, so the three threads' PUTs overlap.
  Fault slow = fault("/store", FaultKind::StallBeforeHeaders, 3);
  slow.stallMs = 1000;
  standin.addFault(slow);
  std::vector<PipelineUnit> units{add(2), add(0), add(1)};
  for (const auto& unit : units) ASSERT_TRUE(pipeline->enqueue_upload(unit.unit_id));
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return notifications().size() == 1; }, 20s));
  EXPECT_EQ(standin.peakPuts(), 3);
  EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});

  const auto registrations = requests_to(kLocationRoute);
  ASSERT_EQ(registrations.size(), 1u);
  std::string expected = R"({"projectId":"p1","list":[)";
  for (std::size_t i = 0; i < units.size(); ++i) {
    const PipelineUnit unit = stored(units[i]);
    EXPECT_EQ(unit.state, S::Uploaded);
    EXPECT_TRUE(unit.device_location_synced);
    EXPECT_NE(unit.remote_video_url.find('?'), std::string::npos) << "the stored URL keeps its query";
    EXPECT_EQ(standin.object(unit.remote_video_name)->bytes, "video of projector " + std::to_string(unit.projector_id));
    EXPECT_EQ(standin.object(unit.remote_thumb_name)->bytes, "thumb of projector " + std::to_string(unit.projector_id));
    expected += std::string(i ? "," : "") +
                R"({"deviceId":"cam-1","deviceName":"Camera cam-1",)"
                R"("deviceType":2,"locationId":"L1","picUrl":)" +
                Json(unit.remote_thumb_url.substr(0, unit.remote_thumb_url.find('?'))).dump() + R"(,"videoUrl":)" +
                Json(unit.remote_video_url.substr(0, unit.remote_video_url.find('?'))).dump() +
                R"(,"videoPathLocal":)" + Json(unit.video_path).dump() +
                R"(,"timeStamp":"2025-01-05T09:30:10.000Z","projectorId":)" + std::to_string(unit.projector_id) + "}";
  }
  EXPECT_EQ(registrations[0].body, expected + "]}");
}

TEST_F(UploadJob, AnExpiredLoginPausesUntilResumeAndTheUnitThenUploads) {
  start(3);
  standin.addFault(status_fault(kUrlRoute, 401, R"({"code":401,"msg":"expired"})"));
  const PipelineUnit unit = add(0);
  EXPECT_EQ(run(unit).error(), testing_support::envelope("pipeline.paused_auth"));
  EXPECT_EQ(stored(unit).state, S::Encoded);
  const PipelineStatus paused = pipeline->status();
  EXPECT_EQ(paused.phase, "paused_auth");
  EXPECT_EQ(paused.last_error,
            AppError("pipeline.upload_paused")
                .with_param("reason", R"(oss upload-url request failed: status=401, body={"code":401,"msg":"expired"})")
                .to_envelope());
  // While paused a queued job leaves the unit alone.
  EXPECT_EQ(run(unit).error(), testing_support::envelope("pipeline.paused_auth"));
  EXPECT_EQ(stored(unit).attempts, 1u);

  ASSERT_TRUE(pipeline->resume_upload());
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return stored(unit).state == S::Uploaded; }, 10s));
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return notifications().size() == 1; }, 5s));
}

TEST(UploadAuthFailure, OnlyARefusedApiCallNamingA401Or403Counts) {
  struct Row {
    std::uint32_t code;
    std::string detail;
    bool auth;
  };
  const Row rows[] = {
      {2003, "oss upload-url request failed: status=401, body=", true},
      {2003, "oss upload-url request failed: status=403, body=<html>", true},
      {4005, "device-location add request failed: status=403, body=no", true},
      {4005, "device-location add request failed: status=401, body=", true},
      // The marks count wherever they stand in the detail, the body included.
      {2003, R"(oss upload-url request failed: status=500, body={"why":"code=403"})", true},
      {4005, "device-location add request failed: status=502, body=code=401", true},
      {2003, "oss upload-url request failed: status=500, body=Status=401 CODE=403", false},
      {2003, "oss upload-url request failed: status=404, body=", false},
      // Only a refused status of an API call: an API code, a PUT or a failed send never pauses.
      {2006, "oss upload-url api error: code=401, msg=expired", false},
      {4007, "device-location add api error: code=403, msg=forbidden", false},
      {3006, "upload file failed: status=403, body=expired url", false},
      {2002, "status=401", false},
      {2005, "code=401", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(upload::is_auth_failure(upload::UploadError(row.code, row.detail)), row.auth)
        << row.code << " " << row.detail;
  }
}

TEST_F(UploadJob, AForbiddenUrlRequestPausesAsAnExpiredLoginDoes) {
  start();
  standin.addFault(status_fault(kUrlRoute, 403, "forbidden"));
  const PipelineUnit unit = add(0);
  EXPECT_EQ(run(unit).error(), testing_support::envelope("pipeline.paused_auth"));
  EXPECT_EQ(stored(unit).state, S::Encoded);
  EXPECT_EQ(pipeline->status().phase, "paused_auth");
}

TEST_F(UploadJob, HostileAnswersLeaveAShortStoredErrorAndARetryableUnit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Row {
    const char* what;
    int status;
    std::uint64_t size;  // bytes of filler, or levels of nesting
    bool nested;
  };
  const Row rows[] = {
      {"60 MB error body", 500, 60 * kMiB, false},
      {"nesting a million levels deep", 200, 1000000, true},
      {"24 MiB of answer", 200, 24 * kMiB, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const upload::HostileServer server =
        row.nested ? upload::HostileServer::nested(row.status, row.size) : upload::HostileServer::filler(row.status, row.size);
    start(0, nullptr, server.url());
    const PipelineUnit unit = add(0);
    const auto outcome = run(unit);
    ASSERT_FALSE(outcome.ok());
    EXPECT_LE(outcome.error().size(), upload::kMaxDetailBytes);
    const PipelineUnit after = stored(unit);
    EXPECT_EQ(after.state, S::FailedUpload);
    EXPECT_EQ(after.error, outcome.error());
    EXPECT_LE(pipeline->status().last_error.size(), 2 * upload::kMaxDetailBytes);
    EXPECT_LT(fs::file_size(program / "pipeline/manifest-p1.json"), 64u * 1024);
    EXPECT_LT(server.bytes_sent(), 32 * kMiB);
    ASSERT_TRUE(pipeline->retry_unit(unit.unit_id));
    EXPECT_EQ(stored(unit).state, S::Encoded);
    pipeline->shutdown();
  }
}

TEST_F(UploadJob, AUnitOfAnotherServerSpellingPausesAndResumeIsRefused) {
  start();
  PipelineUnit unit = add(0);
  {
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, unit.unit_id)->server_host = session.server_host + "/";
  }
  EXPECT_EQ(run(unit).error(), testing_support::envelope("pipeline.paused_env"));
  EXPECT_EQ(stored(unit).state, S::Encoded);
  EXPECT_EQ(pipeline->status().phase, "paused_env");
  EXPECT_EQ(pipeline->resume_upload().error(), testing_support::envelope("pipeline.server_changed"));
  EXPECT_TRUE(requests_to(kUrlRoute).empty());
}

TEST_F(UploadJob, FailuresLeaveTheUnitInFailedUploadWithoutAPause) {
  struct Row {
    const char* name;
    std::optional<Fault> fault;
    std::vector<std::string> dropped;  // names the URL answer leaves out
    std::string error;                 // the unit's; empty: only checked to be non-empty
    std::string shown;                 // the status's lastError names this failure
  };
  const std::string missing_video =
      AppError("pipeline.missing_upload_url").with_param("file", remote(0, "video.mp4")).to_envelope();
  const Row rows[] = {
      {"url request 500",
       status_fault(kUrlRoute, 500, "boom"),
       {},
       "oss upload-url request failed: status=500, body=boom",
       AppError("upload.2003").to_envelope()},
      {"api code 401",
       [] {
         Fault f = fault(kUrlRoute, FaultKind::BusinessCode);
         f.code = 401;
         f.msg = "expired";
         return f;
       }(),
       {},
       "oss upload-url api error: code=401, msg=expired",
       AppError("upload.2006").to_envelope()},
      {"video PUT 403", status_fault("/store", 403, "denied"), {}, "upload file failed: status=403, body=denied",
       AppError("upload.3006").to_envelope()},
      {"no entry for the video", std::nullopt, {"video.mp4"}, missing_video, missing_video},
      {"no entry for the thumbnail", std::nullopt, {"thumb.jpg"}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto uploader = std::make_shared<DroppingUploader>();
    start(0, uploader);
    standin.clearFaults();
    if (row.fault) standin.addFault(*row.fault);
    const PipelineUnit unit = add(0);
    for (const auto& file : row.dropped) uploader->dropped_names.push_back(remote(0, file));
    const auto outcome = run(unit);
    ASSERT_FALSE(outcome.ok());
    const PipelineUnit after = stored(unit);
    EXPECT_EQ(after.state, S::FailedUpload);
    if (!row.error.empty()) {
      EXPECT_EQ(outcome.error(), row.error);
      EXPECT_EQ(after.error, row.error);
      // The page words the failure by its code; the unit keeps the particulars.
      EXPECT_EQ(pipeline->status().last_error,
                AppError("pipeline.upload_failed").with_param("error", row.shown).to_envelope());
    }
    EXPECT_EQ(pipeline->status().paused_reason, "");
    EXPECT_FALSE(after.device_location_synced);
    pipeline->shutdown();
  }
  // The thumbnail row sent the video before its empty-URL PUT failed.
  EXPECT_TRUE(standin.object(remote(0, "video.mp4")).has_value());
}

TEST_F(UploadJob, ARefusedVideoPutIsUploadedAndRegisteredByARetry) {
  start(3);
  standin.addFault(status_fault("/store", 403, "expired url"));
  const PipelineUnit unit = add(0);
  ASSERT_FALSE(run(unit).ok());
  ASSERT_EQ(stored(unit).state, S::FailedUpload);
  ASSERT_TRUE(pipeline->retry_unit(unit.unit_id));
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return notifications().size() == 1; }, 10s));
  EXPECT_EQ(stored(unit).state, S::Uploaded);
  EXPECT_TRUE(stored(unit).device_location_synced);
}

TEST_F(UploadJob, ThumbnailVariantsStillUploadTheVideo) {
  start();
  // No thumbnail name: one name asked for, the video alone sent, empty picUrl.
  PipelineUnit no_name = add(0);
  {
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, no_name.unit_id)->remote_thumb_name.clear();
  }
  ASSERT_TRUE(run(no_name));
  EXPECT_EQ(requests_to(kUrlRoute).back().body, Json::array({remote(0, "video.mp4")}).dump());
  EXPECT_FALSE(standin.object(remote(0, "thumb.jpg")).has_value());
  EXPECT_EQ(stored(no_name).remote_thumb_url, "");
  EXPECT_EQ(Json::parse(requests_to(kLocationRoute).back().body)["list"][0]["picUrl"], "");

  // A thumbnail file that is gone: skipped, the URL from the answer kept.
  PipelineUnit no_file = add(1);
  fs::remove(no_file.thumb_path);
  ASSERT_TRUE(run(no_file));
  EXPECT_EQ(stored(no_file).state, S::Uploaded);
  EXPECT_NE(stored(no_file).remote_thumb_url, "");
  EXPECT_FALSE(standin.object(remote(1, "thumb.jpg")).has_value());
}

// A record names the files to send, and a damaged or crafted one may name any: only regular
// files of the capture cache, reached without a link, go to the cloud. Anything else fails the
// unit before a single request, and no file is touched.
TEST_F(UploadJob, AUnitNamingFilesOutsideTheCacheSendsNothing) {
  start();
  const fs::path home = dir.path() / "home";
  testing_support::write_text(home / ".ssh/id_rsa", "the operator's private key");
  testing_support::write_text(home / "folder/video.mp4", "a video of the operator's");
  testing_support::write_text(home / "folder/thumb.jpg", "a picture of the operator's");
  const std::string outside = "pipeline.unit_file_outside_cache";
  const std::string not_regular = "pipeline.unit_file_not_regular";
  const auto as_link = [](const std::string& at, const fs::path& target) {
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  const auto as_fifo = [](const std::string& at) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  };
  struct Case {
    const char* what;
    std::function<void(PipelineUnit&)> craft;  // the stored record and its files
    std::string code;
  };
  const std::vector<Case> cases = {
      {"video outside", [&](PipelineUnit& u) { u.video_path = (home / ".ssh/id_rsa").string(); }, outside},
      {"video reached through ..",
       [&](PipelineUnit& u) { u.video_path = (program / "vrex/3dmapping/../../../home/.ssh/id_rsa").string(); },
       outside},
      {"thumbnail outside", [&](PipelineUnit& u) { u.thumb_path = (home / ".ssh/id_rsa").string(); }, outside},
      {"video a link in the cache to a file outside",
       [&](PipelineUnit& u) { as_link(u.video_path, home / ".ssh/id_rsa"); }, outside},
      {"thumbnail a link in the cache to a file outside",
       [&](PipelineUnit& u) { as_link(u.thumb_path, home / ".ssh/id_rsa"); }, outside},
      {"unit folder a link to a folder outside",
       [&](PipelineUnit& u) { as_link(fs::path(u.video_path).parent_path().string(), home / "folder"); }, outside},
      {"video a FIFO", [&](PipelineUnit& u) { as_fifo(u.video_path); }, not_regular},
      {"thumbnail a FIFO", [&](PipelineUnit& u) { as_fifo(u.thumb_path); }, not_regular},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const PipelineUnit added = add(0, "crafted-" + std::to_string(i));
    {
      auto state = pipeline->lock_state();
      cases[i].craft(*pipeline_store::find_unit_mut(state->manifest, added.unit_id));
    }
    const auto home_before = testing_support::snapshot(home);
    const auto cache_before = testing_support::snapshot(program / "vrex");
    const std::size_t requests_before = standin.requests().size();

    const auto result = run(added);
    const std::string error = result.ok() ? "" : result.error();
    const auto envelope = parse_envelope(error);
    EXPECT_EQ(envelope ? envelope->code() : "", cases[i].code) << error;
    EXPECT_EQ(stored(added).state, S::FailedUpload);
    EXPECT_EQ(stored(added).error, error);
    EXPECT_EQ(standin.requests().size(), requests_before) << "nothing asked of the service, nothing sent";
    EXPECT_EQ(testing_support::snapshot(home), home_before);
    EXPECT_EQ(testing_support::snapshot(program / "vrex"), cache_before);
  }
  for (const auto& object : standin.objects()) {
    EXPECT_EQ(object.bytes.find("operator's"), std::string::npos) << object.name;
  }
}

TEST_F(UploadJob, ARefusedRegistrationOnlySetsTheLastError) {
  start();
  standin.addFault(status_fault(kLocationRoute, 401, "no"));
  const PipelineUnit unit = add(0);
  ASSERT_TRUE(run(unit));
  EXPECT_EQ(stored(unit).state, S::Uploaded);
  EXPECT_FALSE(stored(unit).device_location_synced);
  const PipelineStatus status = pipeline->status();
  EXPECT_EQ(status.last_error, AppError("pipeline.device_location_failed")
                                   .with_param("error", "device-location add request failed: status=401, body=no")
                                   .to_envelope());
  EXPECT_EQ(status.paused_reason, "");
  EXPECT_TRUE(notifications().empty());
}

// The registration refused for an expired sign-in (or cut off by a stop) is sent again by what
// the operator does next: resuming, retrying, signing in again, each of which queues one job per
// location on the upload workers. Until then the status shows the units as not registered, also
// to a program started again, which knows only that they were never registered.
TEST_F(UploadJob, ARefusedRegistrationIsSentAgainOnResumeRetryOrANewSignIn) {
  const std::vector<std::pair<std::string, std::function<Result<PipelineStatus>(CapturePipeline&)>>> presses{
      {"resume", [](CapturePipeline& p) { return p.resume_upload(); }},
      {"retry all", [](CapturePipeline& p) { return p.retry_all(); }},
      {"a new sign-in", [this](CapturePipeline& p) { return testing_support::set_session(p, session); }},
      {"a program started again",
       [this](CapturePipeline& before) {
         before.shutdown();
         open_pipeline();
         auto entered = testing_support::set_session(*pipeline, session);
         if (entered) {
           EXPECT_EQ(entered->unregistered, 4u) << "the program started again";
         }
         return entered;
       }},
  };
  for (const auto& [name, press] : presses) {
    SCOPED_TRACE(name);
    start();
    standin.clearFaults();
    Fault expired = status_fault(kLocationRoute, 401, R"({"code":401,"msg":"expired"})");
    expired.times = 2;
    standin.addFault(expired);
    const std::size_t before = requests_to(kLocationRoute).size();
    // Two locations: one camera each, two projectors each.
    std::vector<PipelineUnit> units{add(0, "cam-1"), add(1, "cam-1"), add(0, "cam-2"), add(1, "cam-2")};
    for (const auto& unit : units) ASSERT_TRUE(run(unit));
    ASSERT_EQ(requests_to(kLocationRoute).size(), before + 2);
    const PipelineStatus refused = pipeline->status();
    EXPECT_EQ(refused.uploaded, 4u);
    EXPECT_EQ(refused.unregistered, 4u);
    EXPECT_TRUE(is_error_code(refused.last_error, "pipeline.device_location_failed")) << refused.last_error;
    EXPECT_TRUE(notifications().empty());

    ASSERT_TRUE(press(*pipeline));
    const std::vector<std::string> queued = pipeline->waiting_upload_ids();
    EXPECT_EQ(queued, (std::vector<std::string>{units[0].unit_id, units[2].unit_id}));
    for (const std::string& id : queued) ASSERT_TRUE(capture_pipeline::upload::run_upload_job(*pipeline, id));
    EXPECT_EQ(pipeline->status().unregistered, 0u);
    for (const auto& unit : units) EXPECT_TRUE(stored(unit).device_location_synced) << unit.unit_id;
    const auto registrations = requests_to(kLocationRoute);
    ASSERT_EQ(registrations.size(), before + 4);
    for (std::size_t i = before + 2; i < registrations.size(); ++i) {
      EXPECT_EQ(Json::parse(registrations[i].body)["list"].size(), 2u) << registrations[i].body;
    }
    EXPECT_EQ(notifications(), (std::vector<std::string>{"cam-1@L1", "cam-2@L1"}));
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

// A running capture's batch may still add projector units to its locations: an upload that settles
// the units made so far registers nothing, and the location is registered once, whole, when the
// capture has ended. Meanwhile nothing waits for a registration that failed: the status counts no
// unit as unregistered.
TEST_F(UploadJob, ALocationOfARunningCaptureIsRegisteredOnceWithEveryProjector) {
  start();
  std::vector<PipelineUnit> units;
  {
    const RunningBatch running = pipeline->mark_batch_running("b1");
    units.push_back(add(0));
    ASSERT_TRUE(run(units[0]));
    units.push_back(add(1));
    ASSERT_TRUE(run(units[1]));
    EXPECT_TRUE(requests_to(kLocationRoute).empty());
    EXPECT_EQ(pipeline->status().uploaded, 2u);
    EXPECT_EQ(pipeline->status().unregistered, 0u);
    EXPECT_TRUE(pipeline->waiting_upload_ids().empty());
  }
  // The capture's end queues the registration on the upload workers.
  ASSERT_EQ(pipeline->waiting_upload_ids(), std::vector<std::string>{units[0].unit_id});
  EXPECT_EQ(pipeline->status().unregistered, 0u);
  ASSERT_TRUE(run(units[0]));
  const auto registrations = requests_to(kLocationRoute);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(Json::parse(registrations[0].body)["list"].size(), 2u);
  EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});
  EXPECT_EQ(pipeline->status().unregistered, 0u);
}

// A failed unit settles its group as an uploaded one does, whether it settles first or last: the
// uploaded units are registered then (by the last upload, or by the registration the failure
// queues), and the failed unit's successful retry registers it alone.
TEST_F(UploadJob, AFailedUnitInTheGroupSplitsTheRegistration) {
  for (const bool failure_settles_last : {true, false}) {
    SCOPED_TRACE(failure_settles_last ? "failure last" : "failure first");
    start();
    standin.clearFaults();
    const std::size_t base = requests_to(kLocationRoute).size();
    std::vector<PipelineUnit> units{add(0), add(1), add(2)};
    const auto fail_unit = [&] {
      standin.addFault(status_fault("/store", 500, "down"));
      ASSERT_FALSE(run(units[2]).ok());
    };
    if (!failure_settles_last) fail_unit();
    ASSERT_TRUE(run(units[0]));
    ASSERT_TRUE(run(units[1]));
    if (failure_settles_last) {
      fail_unit();
      ASSERT_EQ(pipeline->waiting_upload_ids(), std::vector<std::string>{units[0].unit_id})
          << "the failure queues the location's registration";
      ASSERT_TRUE(run(units[0]));
    }
    const std::size_t before = requests_to(kLocationRoute).size();
    ASSERT_EQ(before - base, 1u);
    EXPECT_EQ(Json::parse(requests_to(kLocationRoute).back().body)["list"].size(), 2u);
    ASSERT_TRUE(pipeline->retry_unit(units[2].unit_id));
    ASSERT_TRUE(run(units[2]));
    const auto registrations = requests_to(kLocationRoute);
    ASSERT_EQ(registrations.size(), before + 1);
    EXPECT_EQ(Json::parse(registrations.back().body)["list"].size(), 1u);
    for (const auto& unit : units) EXPECT_TRUE(stored(unit).device_location_synced);
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

TEST_F(UploadJob, AUnitThatFailedToEncodeSettlesItsGroupSoItsSiblingIsRegistered) {
  start();
  const PipelineUnit failed = add(0);
  {
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, failed.unit_id)->state = S::FailedEncode;
  }
  const PipelineUnit sibling = add(1);
  ASSERT_TRUE(run(sibling));
  const auto registrations = requests_to(kLocationRoute);
  ASSERT_EQ(registrations.size(), 1u);
  const Json list = Json::parse(registrations[0].body)["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["projectorId"], 1);
  EXPECT_TRUE(stored(sibling).device_location_synced);
  EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});
}

// A location's first unit is uploaded while its partner waits for its encoding, which then fails:
// a raw frame of it is gone, or its capture was cut off by a kill and the operator retried it. The
// failure settles the location, so it is registered with the uploaded unit without the project
// being entered again; while the service refuses, the status counts the unit as unregistered. Until
// the partner has failed the uploaded unit waits for nothing: it is not counted, also right after
// an entry into the project.
TEST_F(UploadJob, AnUploadedUnitIsRegisteredOnceItsPartnerFailsToEncode) {
  struct Row {
    const char* what;
    bool cut_off;
    bool refused;
  };
  const Row rows[] = {
      {"a raw frame of the partner removed", false, false},
      {"the partner's capture cut off, retried, and the registration refused", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start(3);
    standin.clearFaults();
    if (row.refused) standin.addFault(status_fault(kLocationRoute, 500, "down"));
    const std::size_t before = requests_to(kLocationRoute).size();
    const PipelineUnit partner = add(1);
    const PipelineUnit uploaded = add(0);
    const fs::path raw = program / remote(1, "frames.raw");
    {
      auto state = pipeline->lock_state();
      PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, partner.unit_id);
      stored->width = 4;
      stored->height = 2;
      stored->expected_frame_count = 24;
      stored->raw_path = raw.string();
      stored->state = row.cut_off ? S::FailedEncode : S::PendingEncode;
    }
    if (row.cut_off) {
      // Cut off before its frames were whole: no frames, no package.
      fs::remove(partner.video_path);
      fs::remove(partner.thumb_path);
      ASSERT_TRUE(pipeline->retry_unit(partner.unit_id));
    } else {
      testing_support::write_text(raw, std::string(4 * 2 * 23, '\x50'));  // 23 of its 24 frames
    }

    ASSERT_TRUE(pipeline->enqueue_upload(uploaded.unit_id));
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return stored(uploaded).state == S::Uploaded; }))
        << "the first unit was not uploaded within 10 s";
    EXPECT_EQ(requests_to(kLocationRoute).size(), before) << "registered while its partner was still on its way";
    EXPECT_EQ(pipeline->status().unregistered, 0u) << "counted while its partner was still on its way";
    if (!row.cut_off) {  // an entry fails a partner whose frames are gone at once
      const auto entered = testing_support::set_session(*pipeline, session);
      ASSERT_TRUE(entered.ok()) << entered.error();
      EXPECT_EQ(entered->unregistered, 0u) << "counted, on entering the project, while its partner was on its way";
    }

    // What the encode worker does with the partner's id.
    EXPECT_FALSE(capture_pipeline::encode::run_encode_job(*pipeline, partner.unit_id).ok());
    ASSERT_EQ(stored(partner).state, S::FailedEncode);
    if (row.refused) {
      EXPECT_TRUE(vrex::testing::waitUntil([&] { return pipeline->status().unregistered == 1; }))
          << "the status did not count the uploaded unit as unregistered within 10 s";
      EXPECT_FALSE(stored(uploaded).device_location_synced);
    } else {
      ASSERT_TRUE(vrex::testing::waitUntil([&] { return stored(uploaded).device_location_synced; }))
          << "the location was not registered within 10 s";
      const auto registrations = requests_to(kLocationRoute);
      ASSERT_EQ(registrations.size(), before + 1);
      const Json list = Json::parse(registrations.back().body)["list"];
      ASSERT_EQ(list.size(), 1u) << list.dump();
      EXPECT_EQ(list[0]["projectorId"], 0);
      EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});
      EXPECT_EQ(pipeline->status().unregistered, 0u);
    }
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

TEST_F(UploadJob, TwoThreadsSettlingOneGroupRegisterItOnce) {
  start();
  const PipelineUnit unit = add(0);
  ASSERT_TRUE(run(unit));  // registered at once: undo, so that both syncs below find it due
  {
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, unit.unit_id)->device_location_synced = false;
  }
  Fault stall = fault(kLocationRoute, FaultKind::StallBeforeHeaders);
  stall.stallMs = 3000;
  standin.addFault(stall);
  const std::size_t before = requests_to(kLocationRoute).size();
  std::thread first([&] { pipeline->sync_device_locations("b1", "cam-1", "L1"); });
  // The second call comes while the first one's request is held.
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return requests_to(kLocationRoute).size() == before + 1; }))
      << "the first registration did not reach the service within 10 s";
  pipeline->sync_device_locations("b1", "cam-1", "L1");
  first.join();
  EXPECT_EQ(requests_to(kLocationRoute).size(), before + 1);
  EXPECT_TRUE(stored(unit).device_location_synced);
  EXPECT_EQ(notifications().size(), 2u);  // the first registration and the stalled one
}

// Another page enters project p2 while a unit of p1 is on its way to the cloud: the pipeline works
// on p2's units from then on. The unit ends in p1's own manifest as its upload ended (uploaded, so
// it is not sent again; failed and retryable; back to encoded), nothing of it shows on p2's status
// or pauses p2's uploads, and entering p1 again carries it on to one registration.
TEST_F(UploadJob, AnUploadEndingAfterItsProjectWasLeftIsKeptInItsOwnProject) {
  struct Row {
    const char* what;
    std::string gate;
    std::optional<Fault> fault;
    S left_as;
  };
  const Row rows[] = {
      {"the upload succeeds", "put", std::nullopt, S::Uploaded},
      {"the video PUT is refused", "put", status_fault("/store", 403, "denied"), S::FailedUpload},
      {"the sign-in has expired", "urls", status_fault(kUrlRoute, 401, "expired"), S::Encoded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto uploader = std::make_shared<GatedUploader>();
    start(0, uploader);
    standin.clearFaults();
    if (row.fault) standin.addFault(*row.fault);
    const PipelineUnit unit = add(0);
    std::optional<PipelineStatus> p2;
    uploader->gate = row.gate;
    uploader->at_gate = [&] {
      auto entered = testing_support::set_session(*pipeline, {session.server_host, session.auth_token, "p2", "u1"});
      ASSERT_TRUE(entered) << entered.error();
      p2 = *entered;
    };
    const std::size_t url_requests = requests_to(kUrlRoute).size();
    const std::size_t registrations = requests_to(kLocationRoute).size();
    (void)run(unit);
    ASSERT_TRUE(p2.has_value()) << "p2 was not entered during the upload";
    EXPECT_EQ(pipeline->status().last_error, "");
    EXPECT_EQ(pipeline->status().paused_reason, "");
    EXPECT_EQ(pipeline->status(), *p2) << "p2's status shows nothing of p1's unit";
    EXPECT_EQ(requests_to(kLocationRoute).size(), registrations);
    EXPECT_TRUE(notifications().empty());

    auto p1 = pipeline_store::read_manifest(pipeline->store(), "p1");
    ASSERT_TRUE(p1.ok()) << p1.error();
    ASSERT_EQ(p1->units.size(), 1u);
    EXPECT_EQ(p1->units[0].state, row.left_as);
    EXPECT_EQ(p1->units[0].remote_video_url.empty(), row.left_as != S::Uploaded);
    EXPECT_EQ(p1->units[0].error.empty(), row.left_as != S::FailedUpload) << p1->units[0].error;
    EXPECT_FALSE(p1->units[0].device_location_synced);

    ASSERT_TRUE(testing_support::set_session(*pipeline, session));
    ASSERT_EQ(stored(unit).state, row.left_as);
    if (row.left_as == S::FailedUpload) {
      ASSERT_TRUE(pipeline->retry_unit(unit.unit_id));
    }
    ASSERT_TRUE(run(unit));
    EXPECT_EQ(stored(unit).state, S::Uploaded);
    EXPECT_TRUE(stored(unit).device_location_synced);
    EXPECT_EQ(requests_to(kUrlRoute).size(), url_requests + (row.left_as == S::Uploaded ? 1 : 2))
        << "an uploaded unit is not uploaded again";
    EXPECT_EQ(requests_to(kLocationRoute).size(), registrations + 1);
    EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

// The location's registration is on its way when another page enters p2 (its pipeline session and
// its workspace): whatever the service answers, nothing is reported on p2 (no upload_completed on
// its topic, no last error), and p1's manifest records the answer, so entering p1 again registers
// the location only where it is due, and announces it once, on p1.
TEST_F(UploadJob, ARegistrationEndingAfterItsProjectWasLeftIsNotReportedOnTheNewOne) {
  const auto workspace_notifier = [this](std::string project) {
    pipeline->set_upload_completed_notifier(
        [this, project](const std::string& device, const std::string& location) {
          std::lock_guard lock(mutex);
          notified.push_back(project + ":" + device + "@" + location);
          return true;
        },
        NotifierWorkspace{"u1", project});
  };
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "registered");
    auto uploader = std::make_shared<GatedUploader>();
    start(0, uploader);
    standin.clearFaults();
    if (refused) standin.addFault(status_fault(kLocationRoute, 401, "expired"));
    const PipelineUnit unit = add(0);
    const std::size_t registrations = requests_to(kLocationRoute).size();
    std::optional<PipelineStatus> p2;
    uploader->gate = "location";
    uploader->at_gate = [&] {
      auto entered = testing_support::set_session(*pipeline, {session.server_host, session.auth_token, "p2", "u1"});
      ASSERT_TRUE(entered) << entered.error();
      p2 = *entered;
      workspace_notifier("p2");
    };
    ASSERT_TRUE(run(unit));
    ASSERT_TRUE(p2.has_value()) << "p2 was not entered during the registration";
    EXPECT_EQ(pipeline->status().last_error, "");
    EXPECT_EQ(pipeline->status(), *p2) << "p2's status shows nothing of p1's location";
    EXPECT_TRUE(notifications().empty()) << "upload_completed reported on p2";
    auto p1 = pipeline_store::read_manifest(pipeline->store(), "p1");
    ASSERT_TRUE(p1.ok()) << p1.error();
    ASSERT_EQ(p1->units.size(), 1u);
    EXPECT_EQ(p1->units[0].state, S::Uploaded);
    EXPECT_EQ(p1->units[0].device_location_synced, !refused);

    ASSERT_TRUE(testing_support::set_session(*pipeline, session));
    const std::vector<std::string> due = pipeline->waiting_upload_ids();
    EXPECT_EQ(due, refused ? std::vector<std::string>{unit.unit_id} : std::vector<std::string>{});
    for (const std::string& id : due) ASSERT_TRUE(capture_pipeline::upload::run_upload_job(*pipeline, id));
    EXPECT_TRUE(stored(unit).device_location_synced);
    EXPECT_EQ(pipeline->status().unregistered, 0u);
    EXPECT_EQ(requests_to(kLocationRoute).size(), registrations + (refused ? 2 : 1));
    EXPECT_TRUE(notifications().empty()) << "announced before p1's workspace was entered";
    workspace_notifier("p1");
    EXPECT_EQ(notifications(), std::vector<std::string>{"p1:cam-1@L1"});
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

// The removal of a raw file left in a folder named "orphan" waits until released: a recovery makes
// it after it has read its project's manifest file and before it loads the units it read.
class HeldOrphanRemoval final : public pipeline_store::FileOperations {
 public:
  std::error_code remove(const fs::path& path) const override {
    if (path.parent_path().string().find("/orphan/") != std::string::npos) gate.reach();
    return FileOperations::remove(path);
  }

  mutable testing_support::Gate gate;
};

// An upload ends while an entry's recovery is between reading its project's manifest file and
// loading the units it read: of p1 entered again (the unit still uploading in the file), or of p2
// (p1's units still loaded while p2's session is set). Either way p1 ends with the unit uploaded
// and not sent again, and nothing is registered or reported under p2; p1's next entry registers it.
TEST_F(UploadJob, AnUploadEndingWhileAnEntryIsRecoveredEndsInItsOwnProject) {
  for (const bool p1_held : {true, false}) {
    SCOPED_TRACE(p1_held ? "p1 entered again" : "p2 entered");
    auto uploader = std::make_shared<GatedUploader>();
    auto removal = std::make_shared<HeldOrphanRemoval>();
    file_operations = removal;
    start(0, uploader);
    const PipelineSession p2{session.server_host, session.auth_token, "p2", "u1"};
    const PipelineUnit unit = add(0);
    const std::size_t registrations = requests_to(kLocationRoute).size();
    std::thread entry;
    std::optional<Result<PipelineStatus>> entered;
    bool held = false;
    uploader->gate = "put";
    uploader->at_gate = [&] {
      if (p1_held) {
        ASSERT_TRUE(testing_support::set_session(*pipeline, p2));
      }
      testing_support::write_text(program / "vrex/3dmapping/u1/p1/capture/orphan/0/L1/frames.raw", "left over");
      entry = std::thread([&] { entered = testing_support::set_session(*pipeline, p1_held ? session : p2); });
      held = removal->gate.wait_reached();
    };
    const auto uploaded = run(unit);
    removal->gate.release();
    if (entry.joinable()) entry.join();
    ASSERT_TRUE(held) << "the entry's recovery did not reach the orphan's removal within a minute";
    ASSERT_TRUE(uploaded.ok()) << uploaded.error();
    ASSERT_TRUE(entered.has_value() && entered->ok());
    EXPECT_EQ(requests_to(kLocationRoute).size(), registrations);
    EXPECT_TRUE(notifications().empty());
    if (!p1_held) {
      EXPECT_EQ(pipeline->status().last_error, "");
      ASSERT_TRUE(testing_support::set_session(*pipeline, session));
    }
    EXPECT_EQ(stored(unit).state, S::Uploaded);
    EXPECT_FALSE(stored(unit).remote_video_url.empty());
    EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.at(0).state, S::Uploaded);
    const std::size_t url_requests = requests_to(kUrlRoute).size();
    EXPECT_EQ(pipeline->waiting_upload_ids(), std::vector<std::string>{unit.unit_id}) << "its registration is due";
    ASSERT_TRUE(run(unit));
    EXPECT_EQ(requests_to(kUrlRoute).size(), url_requests) << "the uploaded unit was sent again";
    const auto sent = requests_to(kLocationRoute);
    ASSERT_EQ(sent.size(), registrations + 1);
    EXPECT_EQ(Json::parse(sent.back().body)["projectId"], "p1");
    EXPECT_TRUE(stored(unit).device_location_synced);
    EXPECT_EQ(notifications(), std::vector<std::string>{"cam-1@L1"});
    pipeline->shutdown();
    std::lock_guard lock(mutex);
    notified.clear();
  }
}

TEST(UploadJobWithMqtt, TheGroupsLastUploadBringsUploadCompletedToTheRenderingApplication) {
  MosquittoBroker broker;
  render_sim::Options options;
  options.port = broker.port();
  options.username = "vrex-user";
  options.password = "vrex-secret";
  options.business_user = "u1";
  options.project = "p1";
  render_sim::RenderSim sim(options);
  ASSERT_EQ(sim.start(), std::nullopt);

  TempDir dir;
  cloud_standin::CloudStandin standin(standin_config());
  auto state = std::make_shared<AppState>();
  PipelineOptions pipeline_options = PipelineOptions::in_program_folder(dir.path());
  pipeline_options.encode_workers = 0;
  pipeline_options.upload_job = capture_pipeline::upload::worker_job;
  pipeline_options.uploader = std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{10s, 10s});
  state->capture_pipeline = CapturePipeline::create(std::move(pipeline_options));
  const PipelineSession session{standin.apiUrl(), *standin.issueToken(kEmail), "p1", "u1"};
  ASSERT_TRUE(testing_support::set_session(*state->capture_pipeline, session));

  EnterWorkspaceMqttRequest request;
  request.business_username = "u1";
  request.project_id = "p1";
  request.broker_uri = broker.url();
  request.mqtt_username = "vrex-user";
  request.mqtt_password.value = "vrex-secret";
  request.client_id = "client";
  request.device_id = "pc";
  request.platform_id = "Gige-PIPE01";
  ASSERT_TRUE(mqtt_service::enter_workspace_mqtt(workspace_mqtt_context(*state), request));

  for (int projector : {0, 1}) {
    PipelineUnit unit = testing_support::sample_unit();
    unit.unit_id = "unit-" + std::to_string(projector);
    unit.projector_id = projector;
    unit.server_host = session.server_host;
    unit.video_path = (dir.path() / "vrex/3dmapping" / ("video" + std::to_string(projector) + ".mp4")).string();
    unit.thumb_path = (dir.path() / "vrex/3dmapping" / ("thumb" + std::to_string(projector) + ".jpg")).string();
    unit.remote_video_name = "vrex/3dmapping/u1/p1/capture/cam-1/" + std::to_string(projector) + "/L1/video.mp4";
    unit.remote_thumb_name = "vrex/3dmapping/u1/p1/capture/cam-1/" + std::to_string(projector) + "/L1/thumb.jpg";
    testing_support::write_text(unit.video_path, "v");
    testing_support::write_text(unit.thumb_path, "t");
    ASSERT_TRUE(state->capture_pipeline->add_unit(unit));
    ASSERT_TRUE(state->capture_pipeline->enqueue_upload(unit.unit_id));
  }
  const auto completed = sim.wait_for("upload_completed", 20s);
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["data"], Json({{"device_id", "cam-1"}, {"location_id", "L1"}}));
  EXPECT_EQ((*completed)["platform_id"], "Gige-PIPE01");
  EXPECT_FALSE(sim.wait_for("upload_completed", 1s, 1)) << "one report per location";
  ASSERT_TRUE(mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state), "test"));
  state->capture_pipeline->shutdown();
}


// The page enters project 502 and then 501 again while 501's locations wait for their
// registration, setting each project's pipeline session 0.3 s before it enters its workspace, as the
// page does: 501's recovery registers the locations while the broker session is still 502's. Each
// location is announced once, on 501's topic, once 501's workspace is entered; 502's topic hears
// nothing of them.
TEST(UploadJobWithMqtt, ALocationIsAnnouncedOnItsOwnProjectsTopicOnceItsWorkspaceIsEntered) {
  MosquittoBroker broker;
  std::map<std::string, render_sim::Options> sim_options;
  std::map<std::string, std::unique_ptr<render_sim::RenderSim>> sims;
  for (const std::string project : {"501", "502"}) {
    sim_options[project] = testing_support::render_sim_options(broker, project, std::nullopt);
    sims[project] = std::make_unique<render_sim::RenderSim>(sim_options[project]);
    ASSERT_EQ(sims[project]->start(), std::nullopt);
  }
  TempDir dir;
  cloud_standin::CloudStandin standin(standin_config());
  auto state = std::make_shared<AppState>();
  state->capture_pipeline->shutdown();
  PipelineOptions pipeline_options = PipelineOptions::in_program_folder(dir.path());
  pipeline_options.encode_workers = 0;
  // One upload worker: the stand-in's server (cpp-httplib, not built for ThreadSanitizer) then
  // answers one request at a time, which keeps the test clean under it.
  pipeline_options.upload_workers = 1;
  pipeline_options.upload_job = capture_pipeline::upload::worker_job;
  pipeline_options.uploader = std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{10s, 10s});
  state->capture_pipeline = CapturePipeline::create(std::move(pipeline_options));
  CapturePipeline& pipeline = *state->capture_pipeline;
  const std::string token = *standin.issueToken(kEmail);
  const std::string user = sim_options["501"].business_user;
  const auto registrations = [&] {
    std::size_t count = 0;
    for (const auto& request : standin.requests()) count += request.path == kLocationRoute ? 1 : 0;
    return count;
  };
  // As the page enters a project: its pipeline session, at least 0.3 s (and `meanwhile`), its workspace.
  const auto enter = [&](const std::string& project, const std::function<void()>& meanwhile) {
    ASSERT_TRUE(testing_support::set_session(pipeline, {standin.apiUrl(), token, project, user}));
    std::this_thread::sleep_for(300ms);
    if (meanwhile) meanwhile();
    const auto entered =
        testing_support::enter_render_sim_workspace(workspace_mqtt_context(*state), broker, sim_options[project], "pc");
    ASSERT_TRUE(entered.ok()) << entered.error();
  };

  enter("501", nullptr);
  // One batch, two cameras, so two locations; the service refuses their registration.
  Fault refused = status_fault(kLocationRoute, 500, "down");
  refused.times = -1;
  standin.addFault(refused);
  std::vector<std::string> unit_ids;
  for (const std::string device : {"cam-1", "cam-2"}) {
    const std::string location = device == "cam-1" ? "L1" : "L2";
    const std::string folder = "vrex/3dmapping/" + user + "/501/capture/" + device + "/0/" + location + "/";
    PipelineUnit unit = testing_support::sample_unit();
    unit.unit_id = "501:" + user + ":" + device + ":0:" + location + ":image";
    unit.batch_id = "b1";
    unit.project_id = "501";
    unit.user_id = user;
    unit.device_id = device;
    unit.location_id = location;
    unit.projector_id = 0;
    unit.server_host = standin.apiUrl();
    unit.remote_video_url.clear();
    unit.remote_thumb_url.clear();
    unit.remote_video_name = folder + "video.mp4";
    unit.remote_thumb_name = folder + "thumb.jpg";
    unit.video_path = (dir.path() / unit.remote_video_name).string();
    unit.thumb_path = (dir.path() / unit.remote_thumb_name).string();
    testing_support::write_text(unit.video_path, "v");
    testing_support::write_text(unit.thumb_path, "t");
    ASSERT_TRUE(pipeline.add_unit(unit));
    ASSERT_TRUE(pipeline.enqueue_upload(unit.unit_id));
    unit_ids.push_back(unit.unit_id);
  }
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return pipeline.status().unregistered == 2 && registrations() >= 2; }))
      << "the two locations were not uploaded and refused within 10 s";
  EXPECT_FALSE(sims["501"]->wait_for("upload_completed", 0ms)) << "announced while refused";

  standin.clearFaults();
  enter("502", nullptr);
  enter("501", [&] {
    EXPECT_TRUE(vrex::testing::waitUntil([&] {
      return std::all_of(unit_ids.begin(), unit_ids.end(),
                         [&](const std::string& id) { return pipeline.find_unit(id)->device_location_synced; });
    })) << "501's recovery did not register its locations within 10 s";
  });

  ASSERT_TRUE(sims["501"]->wait_for("upload_completed", 10s, 1)) << "both locations announced on 501's topic";
  EXPECT_FALSE(sims["501"]->wait_for("upload_completed", 1s, 2)) << "one announcement per location";
  std::vector<std::string> announced;
  for (const auto& message : sims["501"]->received()) {
    if (message.value("action", "") == "upload_completed") announced.push_back(message["data"].dump());
  }
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{R"({"device_id":"cam-1","location_id":"L1"})",
                                                 R"({"device_id":"cam-2","location_id":"L2"})"}));
  for (const auto& message : sims["502"]->received()) {
    EXPECT_NE(message.value("action", ""), "upload_completed") << "on 502's topic: " << message.dump();
  }
  ASSERT_TRUE(mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state), "test"));
  pipeline.shutdown();
}
}  // namespace
}  // namespace zanthore
