// The video capture end to end: the workspace's MQTT worker against mosquitto, render-sim playing
// its pattern sequences into the scene file, simulated industrial cameras behind the staged bridge
// that light up with it (camera_plugins/kelo/scenarios/video_capture.json: outside the lit region
// 10 grey, inside it 10 + 8 × (index + 1) while pattern `index` shows), the capture pipeline with
// its encode and upload workers, and the cloud stand-in taking the uploads. ffprobe and ffmpeg
// judge the videos. The simulator's control FIFO stalls and unplugs a camera mid-recording.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/area_contexts.h"
#include "camera/camera_devices.h"
#include "camera/camera_manager.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/upload_job.h"
#include "capture_workflow/batch_capture.h"
#include "capture_workflow/single_capture.h"
#include "capture_workflow/tests/workflow_test_support.h"
#include "cloud_standin.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/program_paths.h"
#include "mqtt/mqtt_runtime.h"
#include "mqtt/mqtt_session.h"
#include "render_sim.h"
#include "upload/upload_client.h"
#include "vrex_framework/Runtime.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/SimulatorFolder.h"
#include "vrex_testing/Wait.h"
#include "zanthore_testing/ample_disk.h"
#include "zanthore_testing/render_sim_workspace.h"
#include "zanthore_testing/video_probe.h"

namespace {

using namespace zanthore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kEmail[] = "operator@example.com";
// The lit region's inner part, away from the borders the encoder blurs, per camera.
struct Region {
  int x, y, width, height;
};
const std::map<std::string, Region> kInner{{"kelo_VID1", {50, 40, 60, 40}},
                                           {"kelo_VID2", {30, 30, 100, 60}},
                                           {"kelo_VIDFLOOR", {50, 40, 60, 40}}};
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// The cameras of the industrial scenario file, and the scene they read, for the whole process.
const fs::path kFolder = simulatorFolder("vrex-video-e2e", readFile(VIDEO_SCENARIO));
// The simulator makes this control FIFO at its first call and reads it while the process runs.
const fs::path kControl = [] {
  const fs::path fifo = kFolder / "cameras.ctl";
  ::setenv("VREX_MVS_CONTROL", fifo.c_str(), 1);
  return fifo;
}();

// One line to the simulated cameras.
void control(const std::string& line) { std::ofstream(kControl) << line << "\n" << std::flush; }

// The mean grey of the region in every frame of a video, decoded into a new file of `scratch`.
std::vector<double> region_means(const fs::path& video, const Region& region, const fs::path& scratch) {
  static int decoded = 0;
  const std::string grey = video_probe::decode_grey(video, scratch / ("decoded" + std::to_string(++decoded) + ".gray"));
  const std::size_t frame_size = static_cast<std::size_t>(kWidth) * kHeight;
  std::vector<double> means;
  for (std::size_t offset = 0; offset + frame_size <= grey.size(); offset += frame_size) {
    double sum = 0;
    for (int y = region.y; y < region.y + region.height; ++y) {
      for (int x = region.x; x < region.x + region.width; ++x) {
        sum += static_cast<unsigned char>(grey[offset + static_cast<std::size_t>(y) * kWidth + x]);
      }
    }
    means.push_back(sum / (region.width * region.height));
  }
  return means;
}

// Inside the lit region under pattern `index`.
double pattern_level(std::size_t index) { return 10 + 8 * static_cast<double>(index + 1); }

// The most frames of a 16 fps recording that one sequence of 24 patterns lights: render-sim plays
// them in 1.5 s, later on a busy machine; up to twice that, with the shared allowance.
int most_lit_frames() {
  return static_cast<int>(16 * vrex::testing::roomFor(std::chrono::seconds(3)).count() / 1000);
}

// The frames lit by the pattern sequence run in one piece between dark frames, and climb from
// the first patterns towards the last ones without falling back. The recording's encoder catches
// up with the steps of a sequence over a few frames, so the levels climb a ramp a little below
// the patterns' own.
void expect_pattern_sequence(const std::vector<double>& means, int min_lit, int max_lit) {
  std::ostringstream shown;
  for (double mean : means) shown << static_cast<int>(mean) << ' ';
  SCOPED_TRACE("region means: " + shown.str());
  ASSERT_GE(means.size(), 3u);
  EXPECT_LT(means.front(), 14) << "recording starts in the black";
  EXPECT_LT(means.back(), 14) << "and ends after the sequence";
  std::vector<double> lit;
  std::size_t first = means.size(), last = 0;
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (means[i] < 14) continue;
    first = std::min(first, i);
    last = i;
    lit.push_back(means[i]);
  }
  ASSERT_FALSE(lit.empty());
  EXPECT_EQ(last - first + 1, lit.size()) << "one unbroken run";
  EXPECT_GE(static_cast<int>(lit.size()), min_lit);
  EXPECT_LE(static_cast<int>(lit.size()), max_lit);
  EXPECT_LT(lit.front(), pattern_level(4)) << "the sequence starts at its first patterns";
  EXPECT_GT(*std::max_element(lit.begin(), lit.end()), pattern_level(14)) << "and reaches its last ones";
  for (std::size_t i = 1; i < lit.size(); ++i) EXPECT_GE(lit[i], lit[i - 1] - 3) << "frame " << first + i;
}

class VideoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove(kFolder / "scene.json", ignored);
    state_->camera_manager = CameraManager::create(bridge_);
    // The core opens only cameras it has listed.
    const auto listed = camera_commands::list_sdk_devices(bridge_);
    ASSERT_TRUE(listed.ok()) << listed.error();
    state_->capture_timings.acknowledgement_timeout = 5000ms;
    state_->capture_timings.pattern_end_timeout = 10000ms;

    PipelineOptions options = PipelineOptions::in_program_folder(program_);
    options.free_space = testing_support::ample_free_space;
    options.data_root = data_.path() / "pipeline";
    options.encode_job = capture_pipeline::encode::worker_job;
    options.upload_job = capture_pipeline::upload::worker_job;
    options.uploader = std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{20s, 20s});
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));
    state_->capture_pipeline->set_encode_services(EncodeServices{nullptr, &runtime_, &bridge_});
    // Stored without recovery: its orphan scan would walk the capture cache beside the test program,
    // which the tests running in parallel share.
    {
      auto pipeline_state = state_->capture_pipeline->lock_state();
      pipeline_state->session = PipelineSession{standin_.apiUrl(), *standin_.issueToken(kEmail), "p1", user_};
      pipeline_state->manifest.project_id = "p1";
    }

    // The workspace of the pipeline session's user and project, as the page enters it.
    auto sim = testing_support::render_sim_options(broker_, "p1", kFolder / "scene.json");
    sim.business_user = user_;
    sim_ = std::make_unique<render_sim::RenderSim>(sim);
    ASSERT_EQ(sim_->start(), std::nullopt);
    const auto entered =
        testing_support::enter_render_sim_workspace(workspace_mqtt_context(*state_), broker_, sim, "video");
    ASSERT_TRUE(entered.ok()) << entered.error();
    ASSERT_TRUE(vrex::testing::waitUntil(
        [&] {
          auto runtime = state_->workspace_runtime->lock();
          return runtime && (*runtime)->can_start_active_capture;
        },
        10s))
        << "render-sim answers the app status with its projectors";

    register_ready_cameras(*state_->sampling_devices, {"kelo_VID1", "kelo_VID2", "kelo_VIDFLOOR", "kelo_VIDLONG"});
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    (void)mqtt_service::stop_workspace_mqtt(workspace_mqtt_context(*state_), "test_end");
    state_->capture_pipeline->shutdown();
    state_->camera_manager->shutdown();
    std::error_code ignored;
    fs::remove_all(program_ / "vrex" / "3dmapping" / user_, ignored);
  }

  BatchCaptureWorkflowRequest batch(std::vector<std::string> devices, std::vector<std::int32_t> projectors) {
    BatchCaptureWorkflowRequest request;
    request.device_ids = std::move(devices);
    request.projector_ids = std::move(projectors);
    request.mode = "video";
    request.user_id = user_;
    request.project_id = "p1";
    request.brightness = 0.8;
    request.fps = 16;
    request.width = kWidth;
    request.height = kHeight;
    return request;
  }

  CaptureWorkflowRequest single(std::string mode, std::string device, std::vector<std::int32_t> projectors) {
    CaptureWorkflowRequest request;
    request.mode = std::move(mode);
    request.user_id = user_;
    request.project_id = "p1";
    request.sampling_device_id = std::move(device);
    request.projector_ids = std::move(projectors);
    request.brightness = 0.8;
    request.fps = 16;
    request.width = kWidth;
    request.height = kHeight;
    request.channels = 1;
    request.image_pattern_settle_ms = 20;
    return request;
  }

  double fps_of(const std::string& device) {
    const auto fps = state_->camera_manager->get_fps(device);
    EXPECT_TRUE(fps.ok()) << fps.error();
    return fps.ok() ? *fps : 0;
  }

  // The wall-clock milliseconds the diagnostics logged for this recording.
  double logged_wall_clock_ms(const std::string& device, std::int32_t projector) {
    const auto lines = log_.messages_with("CaptureWorkflow: recording completed. context='device=" + device +
                                          ", projector=" + std::to_string(projector) + "'");
    EXPECT_EQ(lines.size(), 1u) << device << " " << projector;
    std::smatch match;
    if (lines.empty() || !std::regex_search(lines[0], match, std::regex("wallClockMs=([0-9]+)"))) return 0;
    return std::stod(match[1]);
  }

  // H.264 at `rate`, with as many frames as `rate` × the logged wall-clock time, give or take 10 %.
  void expect_recording(const fs::path& video, const std::string& device, std::int32_t projector, int rate) {
    SCOPED_TRACE(video.string());
    const auto stream = video_probe::probe_stream(video, "codec_name,width,height,r_frame_rate,nb_read_frames");
    ASSERT_EQ(stream.at("exit_code"), "0");
    EXPECT_EQ(stream.at("codec_name"), "h264");
    EXPECT_EQ(stream.at("r_frame_rate"), std::to_string(rate) + "/1");
    EXPECT_EQ(stream.at("width"), std::to_string(kWidth));
    const double frames = std::stod(stream.at("nb_read_frames"));
    const double expected = rate * logged_wall_clock_ms(device, projector) / 1000.0;
    EXPECT_NEAR(frames, expected, expected * 0.1);
  }

  // Stalls `camera` for 1.2 s once the first pattern sequence has begun (the camera then delivers
  // nothing, so that projector's recording comes out short).
  std::thread stall_in_first_sequence(const std::string& camera) {
    return std::thread([this, camera] {
      if (!sim_->wait_for("start_pattern", 30s)) return;
      control("stall " + camera);
      std::this_thread::sleep_for(1200ms);
      control("unstall " + camera);
    });
  }

  bool all_units_in(PipelineUnitState state, std::size_t count) {
    const auto units = state_->capture_pipeline->lock_state()->manifest.units;
    return units.size() == count &&
           std::all_of(units.begin(), units.end(), [&](const PipelineUnit& unit) { return unit.state == state; });
  }

  std::string unit_states() {
    std::string states;
    for (const auto& unit : state_->capture_pipeline->lock_state()->manifest.units) {
      states += unit.unit_id + "=" + std::string(pipeline_unit_state_json(unit.state)) + " " + unit.error + "\n";
    }
    return states;
  }

  std::vector<nlohmann::json> received(const std::string& action) {
    std::vector<nlohmann::json> found;
    for (const auto& message : sim_->received()) {
      if (message.value("action", "") == action) found.push_back(message["data"]);
    }
    return found;
  }

  const fs::path program_ = exe_dir().value();
  const std::string user_ = "e2e-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  LogObserver log_;
  TempDir data_;
  MosquittoBroker broker_;
  cloud_standin::CloudStandin standin_{[] {
    cloud_standin::Config config;
    config.accounts.push_back({kEmail, "secret", "u1", "Operator", "operator"});
    return config;
  }()};
  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  vrex::framework::Runtime runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<render_sim::RenderSim> sim_;
};

TEST_F(VideoEndToEnd, TheVideoBatchRecordsEveryProjectorAtSixteenFpsAndUploadsTheVideos) {
  const std::vector<std::string> cameras{"kelo_VID1", "kelo_VID2"};
  std::map<std::string, double> rates_before;
  for (const auto& id : cameras) rates_before[id] = fps_of(id);

  const auto result =
      capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_, batch(cameras, {1, 2}));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->devices.size(), 2u);
  const fs::path artifacts = fs::path(CAPTURE_WORKFLOW_ARTIFACTS);
  fs::create_directories(artifacts);
  for (const auto& device : result->devices) {
    SCOPED_TRACE(device.device_id);
    ASSERT_FALSE(device.error) << *device.error;
    ASSERT_EQ(device.videos.size(), 2u);
    for (const auto& video : device.videos) {
      const fs::path file = program_ / video.file_path;
      expect_recording(file, device.device_id, video.projector_id, 16);
      expect_pattern_sequence(region_means(file, kInner.at(device.device_id), data_.path()), 18, most_lit_frames());
      EXPECT_TRUE(fs::exists(video.thumb_path));
    }
    EXPECT_NEAR(fps_of(device.device_id), rates_before[device.device_id], 0.01) << "the frame rate is put back";
  }
  fs::copy_file(program_ / result->devices[0].videos[0].file_path, artifacts / "batch_video.mp4",
                fs::copy_options::overwrite_existing);

  ASSERT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 4); }, 60s))
      << unit_states();
  for (const auto& device : result->devices) {
    for (const auto& video : device.videos) {
      const auto stored = standin_.object(video.remote_file_name);
      ASSERT_TRUE(stored) << video.remote_file_name;
      EXPECT_EQ(stored->bytes.size(), fs::file_size(program_ / video.file_path));
      EXPECT_TRUE(standin_.object(video.remote_thumb_file_name)) << video.remote_thumb_file_name;
    }
  }
  // Each video is queued as soon as it is recorded, so its location may be registered before the
  // camera's next projector exists: every projector is registered once, in one or more requests.
  const auto registered_items = [&] {
    std::multiset<std::string> items;
    for (const auto& registration : standin_.registrations()) {
      for (const auto& item : registration["list"]) {
        items.insert(item.value("deviceId", "") + "/" + std::to_string(item.value("projectorId", -1)) + "@" +
                     item.value("locationId", ""));
      }
    }
    return items;
  };
  std::multiset<std::string> expected_items;
  for (const auto& device : result->devices) {
    for (const auto& video : device.videos) {
      expected_items.insert(device.device_id + "/" + std::to_string(video.projector_id) + "@" + device.location_id);
    }
  }
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return registered_items() == expected_items; }, 10s))
      << state_->capture_pipeline->status().last_error;
  EXPECT_TRUE(sim_->wait_for("capture_completed", 5s, 1));
  EXPECT_EQ(received("capture_completed").size(), 2u);
}

TEST_F(VideoEndToEnd, ASilentSequenceALongExposureAndAFrameRateFloorEachEndTheirCameraTheirOwnWay) {
  state_->capture_timings.pattern_end_timeout = 4000ms;
  const double long_rate_before = fps_of("kelo_VIDLONG");
  render_sim::Switches never;
  never.never_pattern_end = true;
  sim_->set_switches("start_pattern", never);
  std::thread release([&] {
    vrex::testing::waitUntil(
        [&] {
          for (const auto& white : received("start_gamma_white")) {
            if (white.value("device_id", "") == "kelo_VID1") return true;
          }
          return false;
        },
        30s);
    sim_->clear_switches();
  });
  const auto result = capture_workflow::run_batch_capture_workflow(
      capture_workflow_context(*state_), runtime_, batch({"kelo_VID1", "kelo_VIDLONG", "kelo_VIDFLOOR"}, {1, 2}));
  release.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->devices.size(), 3u);

  // No pattern end: the recording was stopped and kept, the camera failed, the run went on.
  const auto& silent = result->devices[0];
  ASSERT_TRUE(silent.error);
  EXPECT_EQ(*silent.error, AppError("capture.pattern_end_timeout").with_param("projector_id", 1).to_envelope());
  std::vector<fs::path> partial;
  for (const auto& entry : fs::recursive_directory_iterator(program_ / "vrex/3dmapping" / user_ / "p1/capture/kelo_VID1")) {
    if (entry.path().filename() == "video.mp4") partial.push_back(entry.path());
  }
  ASSERT_EQ(partial.size(), 1u) << "the first projector's recording only";
  EXPECT_EQ(partial[0].parent_path().parent_path().filename(), "1");
  EXPECT_EQ(video_probe::probe_stream(partial[0], "codec_name").at("codec_name"), "h264");

  // 70 ms: refused at the gate before any projector message, the frame rate untouched.
  const auto& long_exposure = result->devices[1];
  ASSERT_TRUE(long_exposure.error);
  EXPECT_EQ(parse_envelope(*long_exposure.error)->code(), "capture.exposure_too_high") << *long_exposure.error;
  for (const auto& message : sim_->received()) {
    EXPECT_NE(message["data"].value("device_id", ""), "kelo_VIDLONG") << message.dump();
  }
  EXPECT_NEAR(fps_of("kelo_VIDLONG"), long_rate_before, 0.01);

  // A floor of 25 fps: recorded at the rate the camera reads back, with the warning.
  const auto& floor = result->devices[2];
  ASSERT_FALSE(floor.error) << *floor.error;
  ASSERT_EQ(floor.videos.size(), 2u);
  EXPECT_EQ(log_.messages_with("CaptureWorkflow: camera rejected the structured-light pattern fps; recording the "
                               "container at the camera frame rate instead. deviceId=kelo_VIDFLOOR, patternFps=16, "
                               "cameraFps=25.000.")
                .size(),
            1u);
  for (const auto& video : floor.videos) expect_recording(program_ / video.file_path, "kelo_VIDFLOOR", video.projector_id, 25);
  EXPECT_TRUE(sim_->wait_for("capture_completed", 5s));
  EXPECT_EQ(received("capture_completed").size(), 1u);
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 2); }, 60s))
      << unit_states();
}

// Leaving the workspace while a video waits for a pattern end that never comes: the capture is
// ended first, as a lost session would end it (not cancelled), so leaving answers within its
// bound and the recording ends with it instead of running on to the pattern-end time-out.
TEST_F(VideoEndToEnd, LeavingDuringAVideoWithASilentProjectorEndsItAndAnswersInTime) {
  state_->capture_timings.pattern_end_timeout = 60000ms;
  render_sim::Switches never;
  never.never_pattern_end = true;
  sim_->set_switches("start_pattern", never);
  const auto began = std::chrono::steady_clock::now();
  std::optional<Result<BatchCaptureWorkflowResult>> result;
  std::thread capture([&] {
    result = capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                          batch({"kelo_VID1"}, {1}));
  });
  const bool playing = sim_->wait_for("start_pattern", 20s).has_value();
  if (playing) std::this_thread::sleep_for(1s);

  const auto leaving = std::chrono::steady_clock::now();
  const auto left =
      mqtt_service::leave_workspace_mqtt(workspace_mqtt_context(*state_), program_cleanup_steps(bridge_, state_));
  const auto left_after = std::chrono::steady_clock::now() - leaving;
  capture.join();
  // The recording began after the run did, and stops within moments of the leave.
  const auto recorded_at_most = leaving - began + vrex::testing::roomFor(2s);
  ASSERT_TRUE(playing) << "the video never started";
  EXPECT_TRUE(left.ok()) << left.error();
  EXPECT_LT(left_after, mqtt_service::kLeaveCaptureWait) << "leaving waited for the capture's own time-out";
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error();
  ASSERT_EQ(result->value().devices.size(), 1u);
  const auto& failure = result->value().devices[0].error;
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(is_error_code(*failure, "mqtt.session_inactive")) << *failure;
  // The recording ended with the leave.
  std::vector<fs::path> videos;
  for (const auto& entry : fs::recursive_directory_iterator(program_ / "vrex/3dmapping" / user_ / "p1/capture/kelo_VID1")) {
    if (entry.path().filename() == "video.mp4") videos.push_back(entry.path());
  }
  ASSERT_EQ(videos.size(), 1u);
  const auto stream = video_probe::probe_stream(videos[0], "nb_read_frames");
  ASSERT_EQ(stream.at("exit_code"), "0");
  const double seconds = std::stod(stream.at("nb_read_frames")) / 16.0;
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, std::chrono::duration<double>(recorded_at_most).count());
}

TEST_F(VideoEndToEnd, TheSingleCaptureInImageModeGivesOneEncodedUnitOfTwentyFourPatternsPerProjector) {
  const auto result = capture_workflow::run_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                             single("image", "kelo_VID1", {1, 2, 3}));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->mode, "image");
  ASSERT_EQ(result->videos.size(), 3u);
  EXPECT_TRUE(result->images.empty());
  ASSERT_EQ(result->zips.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result->zips[i].file_path, result->videos[i].file_path);
    EXPECT_EQ(result->zips[i].remote_thumb_file_name, result->videos[i].remote_thumb_file_name);
  }
  const auto patterns = received("show_pattern_by_index");
  ASSERT_EQ(patterns.size(), 72u);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_EQ(patterns[i]["index"], static_cast<int>(i % 24));
    EXPECT_EQ(patterns[i]["projector_id"], static_cast<int>(i / 24 + 1));
  }
  ASSERT_TRUE(sim_->wait_for("start_gamma_white", 5s, 2)) << "the last white reached render-sim";
  std::vector<std::string> whites;
  for (const auto& white : received("start_gamma_white")) whites.push_back(white.value("device_id", "(none)"));
  EXPECT_EQ(whites, (std::vector<std::string>(3, "kelo_VID1")));
  EXPECT_TRUE(received("start_gamma_black").empty());

  ASSERT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 3); }, 90s))
      << unit_states();
  for (const auto& output : result->videos) {
    video_probe::expect_package_video(output.file_path, kWidth, kHeight, 24);
    const auto means = region_means(output.file_path, kInner.at("kelo_VID1"), data_.path());
    ASSERT_EQ(means.size(), 24u);
    for (std::size_t i = 0; i < means.size(); ++i) EXPECT_NEAR(means[i], pattern_level(i), 4) << "pattern " << i;
  }
}

TEST_F(VideoEndToEnd, TheSingleCaptureInVideoModeRecordsEveryProjectorAndLeavesTheProjectorAlone) {
  const auto result = capture_workflow::run_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                             single(" Video", "kelo_VID2", {2, 1}));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->videos.size(), 2u);
  EXPECT_TRUE(result->zips.empty());
  for (const auto& video : result->videos) {
    const fs::path file = program_ / video.file_path;
    expect_recording(file, "kelo_VID2", video.projector_id, 16);
    expect_pattern_sequence(region_means(file, kInner.at("kelo_VID2"), data_.path()), 18, most_lit_frames());
  }
  EXPECT_TRUE(received("start_gamma_white").empty()) << "no white after a successful video run";
  EXPECT_TRUE(received("capture_completed").empty());
  EXPECT_EQ(received("start_gamma_black").size(), 2u);
  EXPECT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 2); }, 60s))
      << unit_states();
}

// A camera that stops delivering for part of a recording: the video lacks the patterns of that
// time. Its unit is kept and uploaded like the others, but the run ends partial, naming the camera
// and the projector, so that the operator takes it again.
TEST_F(VideoEndToEnd, ARecordingShortOfItsPatternsIsKeptAndTheRunEndsPartialNamingIt) {
  std::thread stall = stall_in_first_sequence("VID1");
  const auto result = capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                                   batch({"kelo_VID1", "kelo_VID2"}, {1, 2}));
  stall.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome, "partial");
  ASSERT_EQ(result->devices.size(), 2u);
  const auto& stalled = result->devices[0];
  ASSERT_TRUE(stalled.error) << "a recording that lost the stalled second passed as complete";
  const auto reason = parse_envelope(*stalled.error);
  ASSERT_TRUE(reason) << *stalled.error;
  EXPECT_EQ(reason->code(), "capture.recording_short");
  EXPECT_EQ(reason->params().at("projector_ids"), "1") << "the second projector's recording is whole";
  EXPECT_LT(std::stod(reason->params().at("frames")), 0.9 * std::stod(reason->params().at("expected_frames")))
      << *stalled.error;
  EXPECT_EQ(stalled.videos.size(), 2u) << "both recordings stay the camera's";
  EXPECT_FALSE(result->devices[1].error) << *result->devices[1].error;

  // Every recording goes to the cloud, the short one too, and the projector side hears of both
  // cameras' ends.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 4); }, 60s))
      << unit_states();
  EXPECT_TRUE(standin_.object(stalled.videos[0].remote_file_name)) << stalled.videos[0].remote_file_name;
  EXPECT_TRUE(sim_->wait_for("capture_completed", 5s, 1));
  EXPECT_EQ(received("capture_completed").size(), 2u);
}

// The single-device video command judges a short recording as the batch judges it: the run fails
// naming the projector, and both recordings are kept and uploaded.
TEST_F(VideoEndToEnd, TheSingleCaptureFailsNamingAShortRecordingAndKeepsIt) {
  std::thread stall = stall_in_first_sequence("VID1");
  const auto result = capture_workflow::run_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                             single("video", "kelo_VID1", {1, 2}));
  stall.join();
  ASSERT_FALSE(result.ok()) << "a recording that lost the stalled second passed as complete";
  const auto reason = parse_envelope(result.error());
  ASSERT_TRUE(reason) << result.error();
  EXPECT_EQ(reason->code(), "capture.recording_short");
  EXPECT_EQ(reason->params().at("projector_ids"), "1") << "the second projector's recording is whole";
  EXPECT_LT(std::stod(reason->params().at("frames")), 0.9 * std::stod(reason->params().at("expected_frames")))
      << result.error();
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return all_units_in(PipelineUnitState::Uploaded, 2); }, 60s))
      << unit_states();
  EXPECT_TRUE(received("start_gamma_white").empty()) << "not a cancelled run";
}

// A camera unplugged in the middle of its recording: the run goes on with the next camera, names
// the lost one in the runtime record as soon as it knows (the page marks the camera while the run
// goes on) and ends with a coded reason that says the bridge's own text once.
TEST_F(VideoEndToEnd, ACameraUnpluggedDuringItsRecordingIsNamedLostWhileTheRunGoesOn) {
  std::atomic<bool> lost_while_running{false};
  std::atomic<std::int64_t> lost_after_ms{-1};
  std::atomic<bool> run_over{false};
  std::thread unplug([&] {
    if (!sim_->wait_for("start_pattern", 30s)) return;
    std::this_thread::sleep_for(300ms);
    control("unplug VID1");
    const auto unplugged = std::chrono::steady_clock::now();
    // Watched until the record names the camera or the run is over.
    vrex::testing::waitUntil(
        [&] {
          if (run_over) return true;
          const auto runtime = mqtt_service::runtime_copy(*state_->workspace_runtime);
          if (!runtime || runtime->capture_progress_lost_device_ids != std::vector<std::string>{"kelo_VID1"})
            return false;
          lost_while_running = runtime->capture_progress_active;
          lost_after_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - unplugged)
                  .count();
          return true;
        },
        60s);
  });
  const auto result = capture_workflow::run_batch_capture_workflow(capture_workflow_context(*state_), runtime_,
                                                                   batch({"kelo_VID1", "kelo_VID2"}, {1, 2}));
  run_over = true;
  unplug.join();
  control("replug VID1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome, "partial");
  ASSERT_EQ(result->devices.size(), 2u);

  ASSERT_GE(lost_after_ms.load(), 0) << "the runtime record never named the unplugged camera";
  EXPECT_TRUE(lost_while_running.load()) << "named only after the run";
  EXPECT_LT(std::chrono::milliseconds(lost_after_ms.load()), vrex::testing::roomFor(10s))
      << "named within seconds of the unplug";

  const auto& lost = result->devices[0];
  ASSERT_TRUE(lost.error);
  const auto reason = parse_envelope(*lost.error);
  ASSERT_TRUE(reason) << *lost.error;
  EXPECT_EQ(reason->code(), "camera.disconnected") << *lost.error;
  EXPECT_EQ(reason->params().at("device_id"), "kelo_VID1");
  // The camera's own failure stays inside for the log, its codes said once.
  const std::string& cause = reason->params().at("error");
  const auto first = cause.find("[camera_code=");
  ASSERT_NE(first, std::string::npos) << cause;
  EXPECT_EQ(cause.find("[camera_code=", first + 1), std::string::npos) << cause;
  EXPECT_FALSE(result->devices[1].error) << *result->devices[1].error;
  EXPECT_EQ(result->devices[1].videos.size(), 2u);

  // The lost camera's slot reads closed with a coded reason.
  const auto status = state_->camera_manager->camera_status("kelo_VID1");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->connected);
  EXPECT_TRUE(is_error_code(status->last_error, "camera.device_unavailable")) << status->last_error;
}

}  // namespace
