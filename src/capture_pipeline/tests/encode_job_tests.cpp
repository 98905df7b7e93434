// The encode job through the staged bridge: a spilled 24-frame unit encoded by the pipeline's own
// encode thread and judged by ffprobe and ffmpeg, the job's failures as a table, what it leaves
// alone, the warnings after a good encode, and the package manifest's form.

#include "capture_pipeline/encode_job.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "camera/camera_bridge.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/text_util.h"
#include "vrex_framework/Runtime.h"
#include "zanthore_testing/video_probe.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = PipelineUnitState;
using testing_support::kTestSession;
using testing_support::LogTail;

// The process's umask, read without setting it: the pipeline's threads create files meanwhile.
mode_t umask_of_this_process() {
  // umask(2) can return the mask just by replacing it, which would affect files other threads
  // create at that moment, so the value is read from procfs. The number is octal: after the six
  // characters of "Umask:" stoul skips the white space and reads 0022 as 18.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

// Yields the envelope's code, or an empty string when the text is not an envelope. The manifest
// test uses the empty result to recognise a plain message.
std::string error_code_of(const std::string& text) {
  const auto error = parse_envelope(text);
  return error ? error->code() : "";
}

// An absent parameter and a text that is no envelope both give an empty string, so a check is
// meaningful only against a value that is not empty.
std::string param_of(const std::string& text, const std::string& name) {
  const auto error = parse_envelope(text);
  if (!error || !error->params().contains(name)) return "";
  return error->params().at(name);
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
int count_lines_with(const std::string& log, const std::string& needle) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// Refuses to remove any "frames.raw"; records every path it is asked to remove.
class StubbornRawFiles : public pipeline_store::FileOperations {
 public:
  // Goes by the last path component, so each unit's raw file is refused while its other files can
  // still be deleted.
  std::error_code remove(const fs::path& path) const override {
    if (path.filename() == "frames.raw") return std::make_error_code(std::errc::permission_denied);
    return FileOperations::remove(path);
  }
};

// Notes a path before trying the removal, so failed attempts are in the list as well. The lock is
// there because pipeline threads may call it, and removed() returns a copy so that the caller
// reads without holding it.
class RecordingRemovals : public pipeline_store::FileOperations {
 public:
  std::error_code remove(const fs::path& path) const override {
    std::lock_guard lock(mutex_);
    removed_.push_back(path);
    return FileOperations::remove(path);
  }
  std::vector<fs::path> removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<fs::path> removed_;
};

class EncodeJobTest : public ::testing::Test {
 protected:
  // The pipeline holds the addresses of this fixture's runtime and bridge and is shared, so it may
  // outlive them. It is shut down first and the services are taken back afterwards, while both
  // still exist.
  ~EncodeJobTest() override {
    if (pipeline_) {
      pipeline_->shutdown();
      pipeline_->set_encode_services({});
    }
  }

  // A pipeline in this test's folder that encodes through the staged bridge on this test's runtime.
  CapturePipeline& start(std::size_t encode_workers,
                         std::shared_ptr<const pipeline_store::FileOperations> file_operations = nullptr,
                         decltype(PipelineOptions::encode_checkpoint) checkpoint = nullptr) {
    PipelineOptions options = PipelineOptions::in_program_folder(dir_.path());
    // With 0 workers no thread takes units: a test runs the job itself, and ids stay visible in
    // the waiting lists. No upload worker runs in any of these tests, so a queued upload stays
    // queued.
    options.encode_workers = encode_workers;
    options.upload_workers = 0;
    options.encode_job = capture_pipeline::encode::worker_job;
    options.file_operations = std::move(file_operations);
    options.encode_checkpoint = std::move(checkpoint);
    // A second call replaces the previous pipeline. Tests that start several in a loop shut the
    // old one down first.
    pipeline_ = CapturePipeline::create(std::move(options));
    pipeline_->set_encode_services({nullptr, &runtime_, &bridge_});
    EXPECT_TRUE(testing_support::set_session(*pipeline_));
    return *pipeline_;
  }

  // Device names carry this test's folder name, so log lines of parallel tests never match.
  std::string device(const std::string& name) const { return name + "-" + dir_.path().filename().string(); }

  // Only describes a unit and makes no file. The device name is a folder of its path, so units
  // with different names have separate packages.
  PipelineUnit unit(const std::string& device_name, std::uint32_t width, std::uint32_t height,
                    std::uint32_t frames) const {
    const fs::path folder = dir_.path() / "vrex/3dmapping/u1/p1/capture" / device_name / "2/L1";
    return PipelineUnit::create(kTestSession, "b1", device_name, "Camera", 2, "L1", "image", width, height, frames,
                                (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "t");
  }

  // Says that no raw file is to be written. The largest value is used because 0 is a real size,
  // needed for the unit without frames.
  static constexpr std::uintmax_t kNoRawFile = std::numeric_limits<std::uintmax_t>::max();

  // Stores the unit as pending_encode over a raw file of `raw_bytes` bytes (sparse beyond its frames).
  void add_pending(PipelineUnit unit, std::uintmax_t raw_bytes) {
    if (!trim_unicode(unit.raw_path).empty() && raw_bytes != kNoRawFile) {
      // At most one 64 × 48 frame of 3072 bytes is written, and resize_file brings the file to its
      // full length with zeros. For 6144 bytes that is one grey frame and one black; for the case
      // of more than 2 GB it saves writing the data.
      std::vector<std::uint8_t> frame(std::min<std::uintmax_t>(raw_bytes, 64 * 48), 90);
      testing_support::write_text(unit.raw_path, std::string(frame.begin(), frame.end()));
      fs::resize_file(unit.raw_path, raw_bytes);
    }
    // The unit is taken by value, so the caller's copy keeps its former state and its paths for
    // later checks.
    unit.state = S::PendingEncode;
    ASSERT_TRUE(pipeline_->add_unit(std::move(unit)).ok());
  }

  // Members are destroyed in reverse order: the pipeline reference goes first, then the bridge and
  // the runtime it was using, and the folder last.
  TempDir dir_;
  vrex::framework::Runtime runtime_;
  camera_bridge::BridgeLibrary bridge_{[] { return std::vector<fs::path>{VREX_STAGE_DIR}; }};
  std::shared_ptr<CapturePipeline> pipeline_;
};

TEST_F(EncodeJobTest, SpilledFramesBecomeAVideoPackageOnTheEncodeThread) {
  CapturePipeline& pipeline = start(1);
  PipelineUnit spilled = unit("cam-1", 640, 480, 24);
  // Id and folder are read before the unit is moved into the writer.
  const std::string id = spilled.unit_id;
  const fs::path folder = fs::path(spilled.video_path).parent_path();
  auto writer = SpillWriter::open(pipeline_, std::move(spilled));
  ASSERT_TRUE(writer.ok()) << writer.error();
  for (int i = 0; i < 24; ++i) {
    // Each frame has one grey level of its own, from 16 for the first to 16 + 8 × 23 = 200 for the
    // last, so a swapped or dropped frame shows in the decoded video.
    ASSERT_TRUE(writer->append_frame(std::vector<std::uint8_t>(640 * 480, static_cast<std::uint8_t>(16 + 8 * i))).ok());
  }
  ASSERT_TRUE(SpillWriter::finish(std::move(writer).value()).ok());

  std::optional<PipelineUnit> done;
  // Polls for at most 1200 × 100 ms, two minutes, because the encode runs on the pipeline's own
  // thread. A failed encode ends the wait early and has its error printed.
  for (int i = 0; i < 1200; ++i) {
    done = pipeline.find_unit(id);
    if (done && (done->state == S::Encoded || done->state == S::FailedEncode)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->state, S::Encoded) << done->error;
  // The raw file goes and the upload is queued just after the unit is stored as encoded.
  for (int i = 0; i < 500 && pipeline.waiting_upload_ids().empty(); ++i) std::this_thread::sleep_for(10ms);
  // 640 × 480 × 24 bytes. The record keeps the size although the raw file has been deleted.
  EXPECT_EQ(done->raw_size, 7372800u);
  EXPECT_EQ(done->package_manifest_path, (folder / "manifest.json").string());
  EXPECT_EQ(done->error, "");
  EXPECT_EQ(done->attempts, 1u);
  EXPECT_FALSE(fs::exists(folder / "frames.raw"));
  EXPECT_EQ(pipeline.waiting_upload_ids(), std::vector<std::string>{id});
  EXPECT_EQ(pipeline.status().last_error, "");

  video_probe::expect_package_video(folder / "video.mp4", 640, 480, 24);
  const std::string grey = video_probe::decode_grey(folder / "video.mp4", dir_.path() / "decoded.gray");
  ASSERT_EQ(grey.size(), 7372800u);
  for (std::size_t i = 0; i < 24; ++i) {
    // Picks the pixel at row 240, column 320 of frame i. The tolerance of 2 absorbs the lossy
    // coding and stays well below the step of 8 between neighbouring frames.
    EXPECT_NEAR(static_cast<unsigned char>(grey[i * 640 * 480 + 240 * 640 + 320]), 16 + 8 * i, 2) << "frame " << i;
  }

  const auto thumb = video_probe::probe_stream(folder / "thumb.jpg", "codec_name,width,height");
  EXPECT_EQ(thumb.at("codec_name"), "mjpeg");
  EXPECT_EQ(thumb.at("width"), "640");
  EXPECT_EQ(thumb.at("height"), "480");
  const std::string thumb_grey = video_probe::decode_grey(folder / "thumb.jpg", dir_.path() / "thumb.gray");
  ASSERT_EQ(thumb_grey.size(), 640u * 480u);
  EXPECT_NEAR(static_cast<unsigned char>(thumb_grey[240 * 640 + 320]), 16, 2) << "the first frame";

  // The package is the operator's alone, in folders only the operator may enter: the files the
  // program writes are the operator's alone, the video the camera library writes is made as the
  // umask says.
  for (const char* name : {"thumb.jpg", "manifest.json"}) {
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // With a umask of 022 this is 0644.
  EXPECT_EQ(fs::status(folder / "video.mp4").permissions(), fs::perms(0666 & ~umask_of_this_process()));
  // Climbs from the unit's folder to just below the test's own folder, so each level the program
  // had to create is checked.
  for (fs::path up = folder; up != dir_.path(); up = up.parent_path()) {
    EXPECT_EQ(fs::status(up).permissions(), fs::perms::owner_all) << up;
  }

  // The golden manifest names the device "cam-1"; this unit's device is the same.
  EXPECT_EQ(readFile(folder / "manifest.json"), readFile(ENCODE_JOB_GOLDEN));

  const fs::path artifacts(ENCODE_JOB_ARTIFACTS);
  fs::create_directories(artifacts);
  for (const char* name : {"video.mp4", "thumb.jpg", "manifest.json"}) {
    // copy_file reports an error for an existing target by default, and the artifacts folder may
    // hold the files of an earlier run.
    fs::copy_file(folder / name, artifacts / name, fs::copy_options::overwrite_existing);
  }
}

TEST_F(EncodeJobTest, FailuresMarkTheUnitRecordTheLastErrorAndDeleteTheOutputs) {
  auto removals = std::make_shared<RecordingRemovals>();
  CapturePipeline& pipeline = start(0, removals);
  struct Case {
    const char* what;
    PipelineUnit unit;
    std::uintmax_t raw_bytes;
    std::string code;
    std::map<std::string, std::string> params;
    // True for two cases: the blank unit, which gets an old video below, and the one without a
    // thumbnail path, whose video is finished before the thumbnail step fails.
    bool video_removed = false;  // a video lay at its path when the job failed
  };
  auto blank_raw = unit(device("blank-raw"), 64, 48, 2);
  blank_raw.raw_path = "  ";
  const auto missing_raw = unit(device("missing-raw"), 64, 48, 2);
  auto no_thumb = unit(device("no-thumb"), 64, 48, 2);
  no_thumb.thumb_path = "";
  // Two frames of 64 × 48 take 6144 bytes, so 6143 and 6145 miss by one on either side. With no
  // frames, 0 bytes is the right size and the dimensions are what is refused. 4000 × 3000 × 179 is
  // 2,148,000,000, just over 2^31 = 2,147,483,648.
  std::vector<Case> cases = {
      {"raw one byte short",
       unit(device("short"), 64, 48, 2),
       6143,
       "pipeline.raw_frame_size_mismatch",
       {{"expected", "6144"}, {"actual", "6143"}}},
      {"raw one byte long",
       unit(device("long"), 64, 48, 2),
       6145,
       "pipeline.raw_frame_size_mismatch",
       {{"expected", "6144"}, {"actual", "6145"}}},
      {"blank raw path", blank_raw, 0, "pipeline.unit_missing_raw_path", {}, true},
      {"raw file missing",
       missing_raw,
       kNoRawFile,
       "pipeline.raw_frame_stat_failed",
       {{"path", missing_raw.raw_path}, {"error", "No such file or directory (os error 2)"}}},
      {"empty thumb path", no_thumb, 6144, "app.output_path_empty", {}, true},
      {"no frames", unit(device("no-frames"), 64, 48, 0), 0, "camera.luma_raw_invalid_dimensions", {}},
      {"2^31 bytes or more", unit(device("huge"), 4000, 3000, 179), 2148000000, "camera.luma_raw_buffer_too_large", {}},
  };
  // Whatever lies at the blank unit's output paths goes.
  testing_support::write_text(blank_raw.video_path, "old video");
  testing_support::write_text(blank_raw.thumb_path, "old thumb");

  // Taken now because the loop moves the units out of the table. The first case's raw file stays
  // on disk, which lets the job be run on it again at the end.
  const std::string retried = cases[0].unit.unit_id;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.unit.unit_id;
    // A copy for the checks below, as the unit itself is moved into the store.
    const PipelineUnit original = c.unit;
    add_pending(std::move(c.unit), c.raw_bytes);
    auto result = capture_pipeline::encode::run_encode_job(pipeline, id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code_of(result.error()), c.code) << result.error();
    for (const auto& [name, value] : c.params) EXPECT_EQ(param_of(result.error(), name), value) << name;

    const auto stored = pipeline.find_unit(id);
    EXPECT_EQ(stored->state, S::FailedEncode);
    // The unit stores the job's error as it is; the pipeline's status wraps the same text as the
    // "error" parameter of an outer pipeline.encode_failed envelope.
    EXPECT_EQ(stored->error, result.error());
    EXPECT_EQ(stored->attempts, 1u);
    EXPECT_EQ(stored->raw_size, 0u);
    // The manifest path is set by a successful encode, so a failure leaves the field as it was.
    EXPECT_EQ(stored->package_manifest_path, original.package_manifest_path);
    const std::string last_error = pipeline.status().last_error;
    EXPECT_EQ(error_code_of(last_error), "pipeline.encode_failed");
    EXPECT_EQ(param_of(last_error, "error"), result.error());
    EXPECT_FALSE(fs::exists(original.video_path));
    EXPECT_FALSE(fs::exists(original.thumb_path));
    if (!trim_unicode(original.raw_path).empty() && c.raw_bytes != kNoRawFile) {
      EXPECT_TRUE(fs::exists(original.raw_path)) << "kept for a retry";
    }
    const auto removed = removals->removed();
    // Removal is asked for only where a video exists: the cases that fail before one is made show
    // no attempt for that path.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), fs::path(original.video_path)), c.video_removed ? 1 : 0);
  }
  EXPECT_EQ(removals->removed().size(), 3u) << "the blank unit's two files and the one made video";

  // A retry runs the job again; the attempts count on.
  pipeline_store::find_unit_mut(pipeline.lock_state()->manifest, retried)->state = S::PendingEncode;
  // Fails again, since the raw file is still one byte short. What matters is that the job accepts
  // the unit once it is pending_encode and raises the attempts from 1 to 2.
  ASSERT_FALSE(capture_pipeline::encode::run_encode_job(pipeline, retried).ok());
  EXPECT_EQ(pipeline.find_unit(retried)->state, S::FailedEncode);
  EXPECT_EQ(pipeline.find_unit(retried)->attempts, 2u);
}

// A record names the unit's files, and a damaged or crafted one may name any: the job refuses a
// file outside the capture cache, reached through a link or that is no regular file, before it
// reads, writes or deletes anything, inside the cache or out.
TEST_F(EncodeJobTest, AUnitNamingFilesOutsideTheCacheFailsAndTouchesNothing) {
  CapturePipeline& pipeline = start(0);
  const fs::path home = dir_.path() / "home";
  // The cache root is made up front, while the "home" folder lies beside it: inside the test's
  // folder but outside the cache.
  fs::create_directories(dir_.path() / "vrex/3dmapping");
  testing_support::write_text(home / ".bashrc", "the operator's shell settings");
  testing_support::write_text(home / "thumb.jpg", "the operator's picture");
  testing_support::write_text(home / "linked/video.mp4", "the operator's video");
  const std::string outside = "pipeline.unit_file_outside_cache";
  const std::string not_regular = "pipeline.unit_file_not_regular";
  struct Case {
    const char* what;
    std::function<void(PipelineUnit&)> craft;  // before the unit and its raw file are stored
    std::string code;
    // A raw file of the right size lets the job get past its size check, so the refusal has to
    // come from the paths. The raw FIFO is the exception, because opening it for writing would
    // block with no reader.
    bool raw_written = true;  // a raw file of the right size is written at the unit's raw path
  };
  const auto fifo = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  // The link's own place comes first and what it points to second, the reverse of create_symlink's
  // order.
  const auto link = [](const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  // In the ".." case the path begins with the cache's own folders, but the three steps up from u1
  // lead through 3dmapping and vrex to the test's folder and then into home. Comparing the text's
  // beginning would accept it. The raw link dangles until add_pending writes through it, which
  // creates the file outside.
  const std::vector<Case> cases = {
      {"raw outside", [&](PipelineUnit& u) { u.raw_path = (home / "frames.raw").string(); }, outside},
      {"raw reached through ..",
       [&](PipelineUnit& u) { u.raw_path = (dir_.path() / "vrex/3dmapping/u1/../../../home/up.raw").string(); },
       outside},
      {"video outside", [&](PipelineUnit& u) { u.video_path = (home / ".bashrc").string(); }, outside},
      {"thumbnail outside", [&](PipelineUnit& u) { u.thumb_path = (home / "thumb.jpg").string(); }, outside},
      {"raw a link in the cache to a file outside",
       [&](PipelineUnit& u) { link(u.raw_path, home / "linked.raw"); }, outside},
      {"video a link in the cache to a file outside",
       [&](PipelineUnit& u) { link(u.video_path, home / "linked/video.mp4"); }, outside},
      {"package manifest a link in the cache to a file outside",
       [&](PipelineUnit& u) { link(fs::path(u.video_path).replace_filename("manifest.json"), home / ".bashrc"); },
       outside},
      {"unit folder a link to a folder outside",
       [&](PipelineUnit& u) { link(fs::path(u.video_path).parent_path(), home / "linked"); }, outside},
      {"raw a FIFO", [&](PipelineUnit& u) { fifo(u.raw_path); }, not_regular, false},
      {"video a FIFO", [&](PipelineUnit& u) { fifo(u.video_path); }, not_regular},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The index gives each case a folder of its own, so a link or FIFO planted for one is not in
    // the way of the next.
    PipelineUnit u = unit(device("crafted-" + std::to_string(i)), 64, 48, 2);
    c.craft(u);
    add_pending(u, c.raw_written ? 6144 : kNoRawFile);
    // Taken after the crafting and the raw file are done, so that a difference later can come from
    // the job alone. One snapshot covers the outside folder and the other the cache tree.
    const auto home_before = testing_support::snapshot(home);
    const auto cache_before = testing_support::snapshot(dir_.path() / "vrex");

    const auto result = capture_pipeline::encode::run_encode_job(pipeline, u.unit_id);
    // An unexpected success becomes an empty string, which fails the comparison below instead of
    // asking a good result for its error.
    const std::string error = result.ok() ? "" : result.error();
    EXPECT_EQ(error_code_of(error), c.code) << error;
    EXPECT_NE(param_of(error, "path"), "");
    const auto stored = pipeline.find_unit(u.unit_id);
    EXPECT_EQ(stored->state, S::FailedEncode);
    EXPECT_EQ(stored->error, error);
    EXPECT_EQ(param_of(pipeline.status().last_error, "error"), error);
    EXPECT_EQ(testing_support::snapshot(home), home_before);
    EXPECT_EQ(testing_support::snapshot(dir_.path() / "vrex"), cache_before);
  }
  EXPECT_TRUE(pipeline.waiting_upload_ids().empty());
}

TEST_F(EncodeJobTest, UnitsNotWaitingForTheEncoderAreLeftAlone) {
  CapturePipeline& pipeline = start(0);
  PipelineUnit encoded = unit(device("already"), 64, 48, 2);
  PipelineUnit cancelled = unit(device("cancelled"), 64, 48, 2);
  cancelled.batch_id = "cancelled-batch";
  add_pending(encoded, 6144);
  // Changed in the store directly, because add_pending puts each unit in pending_encode.
  pipeline_store::find_unit_mut(pipeline.lock_state()->manifest, encoded.unit_id)->state = S::Encoded;
  add_pending(cancelled, 6144);
  // The batch is marked by hand because cancel_batch would also remove the unit, and the case
  // wanted is a pending unit still present in a cancelled batch.
  pipeline.lock_state()->cancelled_batches.insert(cancelled.batch_id);

  const LogTail log;
  for (const PipelineUnit* u : {&encoded, &cancelled}) {
    const PipelineUnit before = *pipeline.find_unit(u->unit_id);
    EXPECT_TRUE(capture_pipeline::encode::run_encode_job(pipeline, u->unit_id).ok());
    // The whole record is compared, so even a raised attempt count would show.
    EXPECT_EQ(*pipeline.find_unit(u->unit_id), before);
    EXPECT_EQ(count_lines_with(log.text(), u->device_id), 0);
  }
  // An unknown id is no error: a unit may have been removed while its id was still waiting in the
  // queue.
  EXPECT_TRUE(capture_pipeline::encode::run_encode_job(pipeline, "no-such-unit").ok());
  EXPECT_FALSE(fs::exists(fs::path(encoded.video_path)));
  EXPECT_EQ(pipeline.status().last_error, "");
}

TEST_F(EncodeJobTest, AfterAGoodEncodeAFailedCleanUpOnlyWarns) {
  struct Case {
    const char* what;
    bool upload_pool_gone;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"undeletable raw", false, "but could not delete raw: "},
      {"upload pool shut down", true,
       "but could not enqueue upload: " + testing_support::envelope("pipeline.uploader_unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (pipeline_) pipeline_->shutdown();
    // One case per setting: with the pool alive the raw file cannot be deleted, and with the pool
    // gone the default file operations can delete it. Each run therefore meets exactly one of the
    // two warnings.
    CapturePipeline& pipeline = start(0, c.upload_pool_gone ? nullptr : std::make_shared<StubbornRawFiles>());
    // Shut down before the job starts. The job still runs, since the test calls it on its own
    // thread.
    if (c.upload_pool_gone) pipeline.shutdown();
    PipelineUnit u = unit(device(c.upload_pool_gone ? "no-uploader" : "stubborn"), 64, 48, 2);
    add_pending(u, 6144);

    const LogTail log;
    ASSERT_TRUE(capture_pipeline::encode::run_encode_job(pipeline, u.unit_id).ok());
    EXPECT_EQ(pipeline.find_unit(u.unit_id)->state, S::Encoded);
    EXPECT_EQ(fs::exists(u.raw_path), !c.upload_pool_gone);
    // A raw file that cannot be deleted does not hold back the upload; the unit is queued all the
    // same.
    EXPECT_EQ(pipeline.waiting_upload_ids(),
              c.upload_pool_gone ? std::vector<std::string>{} : std::vector<std::string>{u.unit_id});
    const std::string text = log.text();
    // One line in all for the unit: the warning replaces the usual success line and is not added
    // to it.
    EXPECT_EQ(count_lines_with(text, u.unit_id), 1) << text;
    EXPECT_EQ(count_lines_with(text, "CapturePipeline: encoded unit '" + u.unit_id + "' " + c.warning), 1) << text;
  }
}

// The disk fills just as a capture completes its unit: the frames are whole but the store cannot
// say so. The unit still waits in the encoder's queue, and once the store can be written again the
// job encodes it, with no new entry into the project.
TEST_F(EncodeJobTest, AUnitWhoseCompletionCouldNotBeSavedIsEncodedOnceTheStoreCanBeWrittenAgain) {
  const auto disk = std::make_shared<testing_support::FillableDisk>();
  // Without encode workers the id is not taken from the queue while the disk is full, so the test
  // can look at it there.
  CapturePipeline& pipeline = start(0, disk);
  // Frames of the spill buffer's size go straight to the file as they come, so the full disk meets
  // the store's write alone.
  PipelineUnit spilled = unit(device("full-disk"), 128, 64, 24);
  const std::string id = spilled.unit_id;
  auto writer = SpillWriter::open(pipeline_, std::move(spilled));
  ASSERT_TRUE(writer.ok()) << writer.error();
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(writer->append_frame(std::vector<std::uint8_t>(128 * 64, 40)).ok());

  // Set after the last frame and before finish, so the frames are complete and what fails is
  // saving the unit's new state.
  disk->full = true;
  const auto finished = SpillWriter::finish(std::move(writer).value());
  ASSERT_FALSE(finished.ok());
  EXPECT_NE(finished.error().find("No space left on device"), std::string::npos) << finished.error();
  // The state in memory has moved on although the save failed, and the job goes by the state in
  // memory.
  EXPECT_EQ(pipeline.find_unit(id)->state, S::PendingEncode);
  ASSERT_EQ(pipeline.waiting_encode_ids(), std::vector<std::string>{id}) << "the whole unit waits for no job";

  disk->full = false;
  // What the encode worker does with the id it takes.
  ASSERT_TRUE(capture_pipeline::encode::run_encode_job(pipeline, id).ok());
  // Read back from the disk, not from the pipeline: the job's own save has to carry the change
  // that was lost before. A single unit shows that none was added twice.
  auto on_disk = pipeline_store::read_manifest(pipeline.store(), "p1");
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  ASSERT_EQ(on_disk->units.size(), 1u);
  EXPECT_EQ(on_disk->units[0].state, S::Encoded) << on_disk->units[0].error;
  EXPECT_EQ(pipeline.waiting_upload_ids(), std::vector<std::string>{id});
}

// Holds the encode job at one of its checkpoints until released.
class EncodeGate {
 public:
  explicit EncodeGate(std::string step) : step_(std::move(step)) {}

  decltype(PipelineOptions::encode_checkpoint) checkpoint() {
    // The function keeps a pointer to this gate, so the gate must exist whenever a job reaches a
    // checkpoint. The tests ensure it by joining the job's thread before the gate goes out of
    // scope. Other steps pass without stopping.
    return [this](std::string_view step, const std::string&) {
      if (step == step_) gate_.reach();
    };
  }
  bool wait_reached() { return gate_.wait_reached(); }
  void release() { gate_.release(); }

 private:
  std::string step_;
  testing_support::Gate gate_;
};

// A batch cancelled while its unit encodes, before the video and between the thumbnail and the
// package manifest: the job ends with pipeline.unit_disappeared and no file of the unit is left.
TEST_F(EncodeJobTest, ABatchCancelledWhileItsUnitEncodesLeavesNothingBehind) {
  for (const std::string step : {"video", "package_manifest"}) {
    SCOPED_TRACE(step);
    if (pipeline_) pipeline_->shutdown();
    // Made before the pipeline, which is given the gate's checkpoint when it is created.
    EncodeGate gate(step);
    CapturePipeline& pipeline = start(0, nullptr, gate.checkpoint());
    PipelineUnit u = unit(device("cancelled-at-" + step), 64, 48, 24);
    // Each round has its own batch and device, so the second neither reuses a cancelled batch id
    // nor finds files of the first.
    u.batch_id = "batch-" + step;
    const fs::path folder = fs::path(u.video_path).parent_path();
    add_pending(u, 64 * 48 * 24);

    std::optional<Result<void>> result;
    // The result is written by this thread and read after join, so it needs no lock.
    std::thread job([&] { result = capture_pipeline::encode::run_encode_job(pipeline, u.unit_id); });
    // Only noted here and asserted after the join: leaving the test with the thread still joinable
    // would end the whole program through std::terminate. The gate is released in either case, so
    // the join cannot wait on it.
    const bool reached = gate.wait_reached();
    if (reached) {
      EXPECT_TRUE(pipeline.cancel_batch(u.batch_id));
    }
    gate.release();
    job.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(error_code_of(result->error()), "pipeline.unit_disappeared") << result->error();
    EXPECT_EQ(param_of(result->error(), "unit_id"), u.unit_id);
    EXPECT_FALSE(pipeline.find_unit(u.unit_id));
    std::vector<std::string> left;
    // Folders may remain, and only files count as left over. The unit's folder itself has to
    // exist, because the iterator throws on a missing one.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_directory()) left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_TRUE(pipeline.waiting_upload_ids().empty());
  }
}

// Another page enters project p2 while a unit of p1 encodes: the pipeline works on p2's units from
// then on. The p1 unit has not failed and is not gone: nothing is said on p2's status, and what the
// job made is kept, the unit encoded in p1's manifest with its package and without its frames. It
// is not encoded again on p1's next entry; it waits for its upload there.
TEST_F(EncodeJobTest, AUnitWhoseProjectIsLeftWhileItEncodesIsKeptEncodedForItsNextEntry) {
  EncodeGate gate("package_manifest");
  CapturePipeline& pipeline = start(0, nullptr, gate.checkpoint());
  PipelineUnit u = unit(device("left"), 64, 48, 24);
  add_pending(u, 64 * 48 * 24);

  std::optional<Result<void>> result;
  std::thread job([&] { result = capture_pipeline::encode::run_encode_job(pipeline, u.unit_id); });
  const bool reached = gate.wait_reached();
  std::optional<Result<PipelineStatus>> entered;
  // The same user enters p2 while the job is held with its video and thumbnail made but the
  // package manifest still to come.
  if (reached) entered = testing_support::set_session(pipeline, {"https://api.example", "token-1", "p2", "u1"});
  gate.release();
  job.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(entered->ok()) << entered->error();
  ASSERT_TRUE(result.has_value());
  // The job succeeds although its unit is no longer among those the pipeline works on, in contrast
  // to a cancelled batch, where it ends with an error.
  EXPECT_TRUE(result->ok()) << result->error();
  const PipelineStatus p2 = pipeline.status();
  EXPECT_EQ(p2.project_id, "p2");
  EXPECT_EQ(p2.last_error, "");
  EXPECT_EQ(p2.failed, 0u);
  EXPECT_TRUE(pipeline.waiting_upload_ids().empty()) << "nothing of p1 is uploaded under p2";

  // Read from the store, since the pipeline now holds p2's units in memory.
  auto p1 = pipeline_store::read_manifest(pipeline.store(), "p1");
  ASSERT_TRUE(p1.ok()) << p1.error();
  ASSERT_EQ(p1->units.size(), 1u);
  EXPECT_EQ(p1->units[0].state, S::Encoded);
  EXPECT_EQ(p1->units[0].error, "");
  EXPECT_EQ(p1->units[0].raw_size, 64u * 48 * 24);
  EXPECT_EQ(p1->units[0].package_manifest_path, (fs::path(u.video_path).parent_path() / "manifest.json").string());
  EXPECT_FALSE(fs::exists(u.raw_path));
  EXPECT_TRUE(fs::exists(u.video_path));
  EXPECT_TRUE(fs::exists(u.thumb_path));

  // Entering p1 again loads the encoded unit: it counts as a pending upload, and resume_upload
  // puts it in the queue.
  ASSERT_TRUE(testing_support::set_session(pipeline));
  EXPECT_TRUE(pipeline.waiting_encode_ids().empty()) << "encoded again";
  EXPECT_EQ(pipeline.find_unit(u.unit_id)->state, S::Encoded);
  EXPECT_EQ(pipeline.status().pending_upload, 1u);
  ASSERT_TRUE(pipeline.resume_upload());
  EXPECT_EQ(pipeline.waiting_upload_ids(), std::vector<std::string>{u.unit_id});
}

TEST(PackageManifest, FollowsTheUnitsModeProjectorAndFrames) {
  PipelineUnit unit = testing_support::sample_unit();
  struct Case {
    const char* what;
    std::string mode;
    std::int32_t projector;
    std::uint32_t frames;
    std::string format;
  };
  // The mode is compared exactly, so "Controlled" gets the image format like any other mode. A
  // projector of -1 is passed on as it is, and neither 0 nor more than 24 frames is refused.
  const std::vector<Case> cases = {
      {"controlled", "controlled", 0, 24, "vrex-controlled-photo-video-package"},
      {"capitalised is not controlled", "Controlled", 0, 24, "vrex-image-frame-video-package"},
      {"image", "image", -1, 24, "vrex-image-frame-video-package"},
      {"no frames", "video", 3, 0, "vrex-image-frame-video-package"},
      {"beyond 24 frames", "image", 1, 30, "vrex-image-frame-video-package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unit.mode = c.mode;
    unit.projector_id = c.projector;
    unit.expected_frame_count = c.frames;
    const Json manifest = capture_pipeline::build_package_manifest(unit);
    EXPECT_EQ(manifest.at("format"), c.format);
    EXPECT_EQ(manifest.at("projectorId"), c.projector);
    EXPECT_EQ(manifest.at("patternCount"), c.frames);
    EXPECT_EQ(manifest.at("frameVideo").at("file"), "video.mp4") << "whatever the unit's video path";
    const Json& patterns = manifest.at("patterns");
    ASSERT_EQ(patterns.size(), c.frames);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      // The folder changes once, at frame 12, while the file index wraps every 12 frames. Frame 13
      // is file 1 of unwrapping_v, and in the 30-frame case frame 24 is file 0 of that same folder
      // again.
      EXPECT_EQ(patterns[i], (Json{{"fileIndex", i % 12},
                                   {"folder", i < 12 ? "unwrapping_h" : "unwrapping_v"},
                                   {"frame", i},
                                   {"index", i}}));
    }
    const std::string text = manifest.dump(2);
    EXPECT_NE(text.find("\"projectorId\": " + std::to_string(c.projector) + ",\n"), std::string::npos);
    if (c.frames == 0) {
      EXPECT_NE(text.find("\"patterns\": [],\n"), std::string::npos);
    }
  }
  unit.expected_frame_count = 24;
  EXPECT_EQ(capture_pipeline::pattern_entries(24)[13],
            (Json{{"fileIndex", 1}, {"folder", "unwrapping_v"}, {"frame", 13}, {"index", 13}}));

  TempDir dir;
  // The function takes the video's path, makes the missing folders "a/b" and puts manifest.json
  // beside where the video would be, whether or not one exists.
  auto written = capture_pipeline::write_package_manifest(dir.path() / "a/b/video.mp4",
                                                          capture_pipeline::build_package_manifest(unit));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, dir.path() / "a/b/manifest.json");
  const std::string text = readFile(*written);
  // The text's form is part of what is checked: two spaces per level, keys in alphabetical order,
  // and a frame rate written as 24.0 and not 24.
  EXPECT_TRUE(text.starts_with("{\n  \"channels\": 1,\n")) << text.substr(0, 40);
  EXPECT_NE(text.find("    \"fps\": 24.0,\n"), std::string::npos);
  EXPECT_LT(text.find("\"patterns\""), text.find("\"projectorId\""));
  EXPECT_TRUE(text.ends_with("\n}")) << "no final line break";
  EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A link planted where the manifest goes is refused, not followed.
  testing_support::write_text(dir.path() / "victim", "not the program's");
  fs::create_directories(dir.path() / "linked");
  fs::create_symlink(dir.path() / "victim", dir.path() / "linked/manifest.json");
  // Success here would mean that the manifest had gone through the link into "victim", whose text
  // is checked next.
  EXPECT_FALSE(capture_pipeline::write_package_manifest(dir.path() / "linked/video.mp4",
                                                        capture_pipeline::build_package_manifest(unit))
                   .ok());
  EXPECT_EQ(readFile(dir.path() / "victim"), "not the program's");

  // A folder that cannot be made, and text the JSON writer refuses: the plain message.
  testing_support::write_text(dir.path() / "file", "x");
  // "file" is a regular file, so no folder can be made at that path.
  auto blocked = capture_pipeline::write_package_manifest(dir.path() / "file/video.mp4",
                                                          capture_pipeline::build_package_manifest(unit));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(error_code_of(blocked.error()), "");
  // The byte 0xff cannot occur in valid UTF-8. The location goes into the manifest, so turning it
  // into text fails, and no manifest.json may be left behind.
  unit.location_id = "bad \xff utf-8";
  auto refused = capture_pipeline::write_package_manifest(dir.path() / "c/video.mp4",
                                                          capture_pipeline::build_package_manifest(unit));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(dir.path() / "c/manifest.json"));
}

}  // namespace
}  // namespace zanthore
