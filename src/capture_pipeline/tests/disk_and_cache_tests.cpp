// The disk pre-check with chosen volume figures, clearing the capture cache and cancelling a batch.
#include "capture_pipeline/disk_and_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>

#include "capture_pipeline/tests/pipeline_test_support.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using S = PipelineUnitState;
using testing_support::envelope;
using testing_support::write_text;

constexpr std::uint64_t GiB = 1073741824;

// Builds a pipeline whose free-space query is answered by fixed figures, so a check's verdict does
// not depend on the machine the test runs on. The probe file is still written for real in
// `folder`. With no encode and no upload workers nothing changes the units behind the test's back.
std::shared_ptr<CapturePipeline> pipeline_with_volume(
    const fs::path& folder, std::uint64_t available, std::uint64_t total,
    std::shared_ptr<const pipeline_store::FileOperations> file_operations = nullptr) {
  PipelineOptions options = PipelineOptions::in_program_folder(folder);
  options.file_operations = std::move(file_operations);
  options.encode_workers = 0;
  options.upload_workers = 0;
  // The figures are captured by copy because the pipeline keeps this function and calls it long
  // after the helper has returned. The path it is asked about is ignored. The pair's order is
  // available first, total second.
  options.free_space = [=](const fs::path&) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
    return std::pair{available, total};
  };
  return CapturePipeline::create(std::move(options));
}

// Describes a unit without touching the disk: the paths are set, but a test must write the files
// it wants to exist. Its frames come to 4 × 2 × 3 = 24 bytes, the number the disk sums below build
// on. User, project and id are folders of the path, so units that differ in one of them share no
// file.
PipelineUnit unit_of(const fs::path& folder, const std::string& id, S state, const std::string& batch = "b1",
                     const std::string& user = "u1", const std::string& project = "p1") {
  PipelineUnit unit = testing_support::sample_unit();
  unit.unit_id = id;
  unit.batch_id = batch;
  unit.user_id = user;
  unit.project_id = project;
  unit.state = state;
  unit.width = 4;
  unit.height = 2;
  unit.expected_frame_count = 3;
  unit.raw_size = 0;
  const fs::path dir = folder / "vrex/3dmapping" / user / project / id;
  unit.raw_path = (dir / "frames.raw").string();
  unit.video_path = (dir / "video.mp4").string();
  unit.thumb_path = (dir / "thumb.jpg").string();
  unit.package_manifest_path = (dir / "manifest.json").string();
  return unit;
}

TEST(DiskPreCheck, ReserveFiguresAndTheLowSpaceError) {
  TempDir folder;
  const auto reserved_of = [&](std::uint64_t total) {
    return pipeline_with_volume(folder.path(), total, total)->check_disk_space(0, 0)->reserved;
  };
  // A tenth of the volume is kept free: 200 GB of 2 TB. For 64 GiB a tenth would be 6.4 GiB, but
  // 10 GiB is expected, so the reserve has a lower bound.
  EXPECT_EQ(reserved_of(2'000'000'000'000), 200'000'000'000u);
  EXPECT_EQ(reserved_of(64 * GiB), 10 * GiB);

  // With nothing to capture and no units, the need is the reserve alone. A tenth of 50 GiB is
  // below the bound, so 10 GiB are needed: 10.05 GiB available passes and 9.5 GiB fails.
  EXPECT_TRUE(pipeline_with_volume(folder.path(), 10 * GiB + GiB / 20, 50 * GiB)->check_disk_space(0, 0));
  EXPECT_EQ(pipeline_with_volume(folder.path(), 9 * GiB + GiB / 2, 50 * GiB)->check_disk_space(0, 0).error(),
            R"(vrexerr:{"code":"pipeline.disk_low_space","params":{"available_gib":"9.5","mp4_gib":"0.0",)"
            R"("needed_gib":"10.0","raw_gib":"0.0","reserved_gib":"10.0"}})");
  // Both quarters are exact in binary, so the one-decimal text shows how ties are rounded: to the
  // even digit, 0.25 to 0.2 and 0.75 to 0.8. Rounding halves up would give 0.3 for the first.
  DiskSpaceCheck quarters;
  quarters.needed = GiB / 4;
  quarters.available = 3 * GiB / 4;
  const std::string text = pipeline_store::disk_low_space_error(quarters);
  EXPECT_NE(text.find(R"("needed_gib":"0.2")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("available_gib":"0.8")"), std::string::npos) << text;
  // Nothing is left behind.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pipeline-write-probe-"));
  }
}

TEST(DiskPreCheck, PendingRawAndVideoBytesAndTheNewCaptureCount) {
  TempDir folder;
  auto pipeline = pipeline_with_volume(folder.path(), 100 * GiB, 100 * GiB);
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  PipelineUnit capturing = unit_of(folder.path(), "c", S::Capturing);
  capturing.raw_size = 7;  // its size counts, not what is on disk
  PipelineUnit pending = unit_of(folder.path(), "p", S::PendingEncode);
  // A failed unit counts its frames while they are on disk: recovery deletes those of a capture
  // that a killed program left unfinished.
  PipelineUnit failed = unit_of(folder.path(), "f", S::FailedEncode);
  // Three bytes on disk, yet the unit counts with its full 24: the file's presence decides whether
  // it counts, and the frame dimensions decide how much. Its twin "g" has no file and adds
  // nothing.
  write_text(failed.raw_path, "raw");
  PipelineUnit failed_without_frames = unit_of(folder.path(), "g", S::FailedEncode);
  PipelineUnit encoded = unit_of(folder.path(), "e", S::Encoded);
  // An encoded unit counts with its video's real size, here 3 bytes. Where the video is missing,
  // as for "m", or empty, as for "v", an estimate stands in for it.
  write_text(encoded.video_path, "abc");
  PipelineUnit missing_video = unit_of(folder.path(), "m", S::Encoded);
  PipelineUnit empty_video = unit_of(folder.path(), "v", S::Encoded);
  // The mode chooses the estimate, so this unit brings in the video-mode figure while "m" brings
  // in the image-mode one.
  empty_video.mode = "video";
  write_text(empty_video.video_path, "");
  for (const auto& unit : {capturing, pending, failed, failed_without_frames, encoded, missing_video, empty_video})
    ASSERT_TRUE(pipeline->add_unit(unit));
  const auto check = pipeline->check_disk_space(1000, 2000);
  ASSERT_TRUE(check) << check.error();
  // 72 is 3 × 24, from the capturing, the pending and the failed unit with frames. Neither the
  // recorded raw size of 7 nor the 3 bytes on disk appears in the sum.
  EXPECT_EQ(check->pending_raw, 72u);
  EXPECT_EQ(check->pending_video, 3u + kImageModeEstimateBytes + kVideoModeEstimateBytes);
  // The two arguments, 1000 and 2000, are added to the reserve and to what the stored units still
  // need. The reserve is 10 GiB because a tenth of 100 GiB equals the lower bound.
  EXPECT_EQ(check->needed, 10 * GiB + 3000 + 72 + check->pending_video);
  EXPECT_TRUE(check->enough);
}

// Writes that fail as on a full or read-only volume.
class FailingWrites : public pipeline_store::FileOperations {
 public:
  std::error_code write(int, std::span<const std::uint8_t>) const override {
    return std::make_error_code(std::errc::read_only_file_system);
  }
};

TEST(DiskPreCheck, AProbeThatCannotBeWrittenFailsTheCheckAndTheRealQueryMatchesStat) {
  TempDir folder;
  // The volume figures leave ample room, so the refusal can come from the failed probe write
  // alone.
  const auto refused = pipeline_with_volume(folder.path(), 100 * GiB, 100 * GiB, std::make_shared<FailingWrites>())
                           ->check_disk_space(0, 0);
  ASSERT_FALSE(refused.ok());
  // Just the start of the envelope is compared, since its parameters depend on the temporary
  // folder; the probe's name is looked for separately.
  EXPECT_TRUE(refused.error().starts_with(R"(vrexerr:{"code":"pipeline.data_dir_write_failed")")) << refused.error();
  EXPECT_NE(refused.error().find(pipeline_store::probe_file_name()), std::string::npos);

  const auto figures = pipeline_store::query_free_space(folder.path());
  ASSERT_TRUE(figures);
  // `stat -f` prints the file system's block count and its fundamental block size, and their
  // product is the total size. The available figure is not compared because other programs may
  // change it between the two queries.
  const ChildResult stat = runChild("/usr/bin/stat", {"-f", "-c", "%b %S", folder.path().string()}, folder.path());
  std::istringstream fields(stat.output);
  std::uint64_t blocks = 0, size = 0;
  fields >> blocks >> size;
  EXPECT_EQ(figures->second, blocks * size);
}

// What each write went into: the file's type and permission bits, and the bytes.
class ProbeWrites : public pipeline_store::FileOperations {
 public:
  // Looks at the descriptor before the bytes go through, then performs the real write. If fstat
  // fails no mode is recorded, and the comparison with exactly one expected mode fails.
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) const override {
    struct stat info {};
    if (::fstat(fd, &info) == 0) modes.push_back(info.st_mode);
    texts.emplace_back(bytes.begin(), bytes.end());
    return FileOperations::write(fd, bytes);
  }
  // Mutable because the overridden write is const. There is no lock: the check's thread fills both
  // lists, and the test reads them after the future has ended.
  mutable std::vector<mode_t> modes;
  mutable std::vector<std::string> texts;
};

// The probe is a new file of this user's alone: what stood at its name is neither written
// through nor waited on, and nothing is left there after the check.
TEST(DiskPreCheck, WhateverStandsAtTheProbesNameIsReplacedNeverWrittenThroughNorWaitedOn) {
  TempDir folder;
  TempDir elsewhere;
  // The planting relies on the probe's name being the same at each call within the process, so
  // that the check meets what was put there beforehand.
  const fs::path probe = folder.path() / pipeline_store::probe_file_name();
  const fs::path target = elsewhere.path() / "target.txt";
  const fs::path absent = elsewhere.path() / "absent.txt";
  write_text(target, "kept");
  struct Row {
    std::string name;
    std::function<bool()> plant;
  };
  const auto link_to = [&](const fs::path& to) {
    std::error_code error;
    fs::create_symlink(to, probe, error);
    return !error;
  };
  const std::vector<Row> rows = {
      {"a link to another file", [&] { return link_to(target); }},
      {"a link to nothing", [&] { return link_to(absent); }},
      {"a FIFO nobody reads", [&] { return ::mkfifo(probe.c_str(), 0600) == 0; }},
      {"a folder with a file and a link in it",
       [&] {
         // Replacing this one takes a recursive delete, and the link inside must go as a link: the
         // file it points to is checked for its text "kept" afterwards.
         write_text(probe / "inside.txt", "gone with the folder");
         std::error_code error;
         fs::create_symlink(target, probe / "link", error);
         return !error;
       }},
      {"a file an interrupted check left",
       [&] {
         write_text(probe, "left over");
         // With 0644 on the old file, reusing it would show in the recorded mode, which has to be
         // 0600.
         return ::chmod(probe.c_str(), 0644) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto writes = std::make_shared<ProbeWrites>();
    // Created before anything is planted, so that what stands at the name is met by the check and
    // not by the pipeline's creation.
    auto pipeline = pipeline_with_volume(folder.path(), 100 * GiB, 100 * GiB, writes);
    ASSERT_TRUE(row.plant());
    // Runs on a thread of its own, because opening a FIFO for writing blocks until a reader comes.
    // The bounded wait turns such a hang into a failure instead of a test that does not end.
    auto check = std::async(std::launch::async, [&] { return pipeline->check_disk_space(0, 0); });
    const bool ended = check.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the check still waits after 20 s";
    if (!ended) {
      // Lets a writer held in the FIFO's open go, so that the test ends; it is read until then.
      const int reader = ::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      check.wait();
      if (reader >= 0) ::close(reader);
    }
    const auto result = check.get();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    // The recorded mode holds type and permission bits together, so one comparison rules out a
    // FIFO, a reused 0644 file and a second write.
    EXPECT_EQ(writes->modes, std::vector<mode_t>{S_IFREG | 0600}) << "one write, into a regular file of 0600";
    EXPECT_EQ(writes->texts, std::vector<std::string>{"probe"});
    EXPECT_EQ(readFile(target), "kept");
    // Creating the probe through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(absent));
    std::error_code error;
    // symlink_status looks at the name itself. Plain fs::exists follows links and would report a
    // leftover dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe, error))) << "something is left at the probe's name";
    // Frees the name for the next row even when this one failed; the error is ignored because
    // normally nothing is there.
    fs::remove(probe, error);
  }
}

TEST(ClearCache, ModesForceBusyAndOtherUsers) {
  TempDir folder;
  auto pipeline = testing_support::idle_pipeline(folder.path());
  EXPECT_EQ(pipeline->clear_cache(ClearCacheMode::UploadedOnly, false).error(), envelope("pipeline.session_not_ready"));
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  PipelineUnit uploaded = unit_of(folder.path(), "up", S::Uploaded);
  PipelineUnit uploading = unit_of(folder.path(), "busy", S::Uploading);
  PipelineUnit first = unit_of(folder.path(), "enc1", S::Encoded);
  PipelineUnit second = unit_of(folder.path(), "enc2", S::FailedUpload);
  // This unit and the next go into the same manifest as the session's own units although they name
  // another user or project. Clearing has to tell them apart by those ids, not by the manifest
  // they lie in.
  PipelineUnit other_user = unit_of(folder.path(), "other", S::Uploaded, "b1", "u2");
  PipelineUnit other_project = unit_of(folder.path(), "proj", S::Uploaded, "b1", "u1", "p2");
  for (const auto& unit : {uploaded, uploading, first, second, other_user, other_project}) {
    write_text(unit.video_path, "v");
    ASSERT_TRUE(pipeline->add_unit(unit));
  }
  // One uploading unit blocks the whole clearing, even in the mode that would not touch it.
  EXPECT_EQ(pipeline->clear_cache(ClearCacheMode::UploadedOnly, false).error(),
            envelope("pipeline.busy_clearing_cache"));
  ASSERT_TRUE(pipeline->remove_unit("busy"));

  // The count of 2 covers "enc1" and "enc2", whose videos have not been uploaded. The uploaded
  // unit needs no confirmation, and the other user's and project's units are not counted. A
  // refused clearing removes nothing, not even "up".
  EXPECT_EQ(pipeline->clear_cache(ClearCacheMode::All, false).error(),
            AppError("pipeline.clear_cache_needs_confirm").with_param("count", "2").to_envelope());
  EXPECT_TRUE(pipeline->find_unit("up"));
  testing_support::LogTail log;
  ASSERT_TRUE(pipeline->clear_cache(ClearCacheMode::UploadedOnly, false));
  EXPECT_FALSE(pipeline->find_unit("up"));
  EXPECT_FALSE(fs::exists(uploaded.video_path));
  EXPECT_NE(log.text().find("CapturePipeline: cleared 1 cached files."), std::string::npos);
  ASSERT_TRUE(pipeline->clear_cache(ClearCacheMode::All, true));
  EXPECT_FALSE(pipeline->find_unit("enc1"));
  EXPECT_FALSE(fs::exists(first.video_path));
  EXPECT_TRUE(pipeline->find_unit("other"));
  EXPECT_TRUE(pipeline->find_unit("proj"));
  EXPECT_TRUE(fs::exists(other_user.video_path));

  testing_support::LogTail none;
  // Unforced, yet no confirmation is asked: nothing of this user and project is left that could be
  // lost.
  ASSERT_TRUE(pipeline->clear_cache(ClearCacheMode::All, false));
  EXPECT_NE(none.text().find("CapturePipeline: cleared 0 cached files."), std::string::npos);
  // Still written: only the other user's and the other project's units are left in it.
  EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.size(), 2u);
}

// Clearing, in either mode, leaves every unit of a batch that a capture still writes, whatever
// state it has reached (one encoding does not make the clearing busy either), and its files; once
// the run has ended they go as any other.
TEST(ClearCache, TheUnitsOfARunningBatchStay) {
  TempDir folder;
  auto pipeline = testing_support::idle_pipeline(folder.path());
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  const std::vector<PipelineUnit> running = {unit_of(folder.path(), "capturing", S::Capturing, "run"),
                                             unit_of(folder.path(), "pending", S::PendingEncode, "run"),
                                             unit_of(folder.path(), "encoding", S::Encoding, "run"),
                                             unit_of(folder.path(), "uploaded", S::Uploaded, "run")};
  PipelineUnit earlier = unit_of(folder.path(), "earlier", S::Encoded, "before");
  for (const auto& unit : running) {
    write_text(unit.raw_path, "raw");
    ASSERT_TRUE(pipeline->add_unit(unit));
  }
  write_text(earlier.video_path, "v");
  ASSERT_TRUE(pipeline->add_unit(earlier));
  {
    // The batch counts as running for as long as this object lives, so it needs a name: an unnamed
    // temporary would end the run within the same statement.
    const RunningBatch run = pipeline->mark_batch_running("run");
    // Forced in both modes, so that the running batch is the one thing that can keep a unit. The
    // second pass, All, is what takes "earlier".
    for (const auto mode : {ClearCacheMode::UploadedOnly, ClearCacheMode::All}) {
      const auto cleared = pipeline->clear_cache(mode, true);
      ASSERT_TRUE(cleared) << cleared.error();
    }
    EXPECT_FALSE(pipeline->find_unit("earlier"));
    EXPECT_FALSE(fs::exists(earlier.video_path));
    for (const auto& unit : running) {
      EXPECT_TRUE(pipeline->find_unit(unit.unit_id)) << unit.unit_id;
      EXPECT_TRUE(fs::exists(unit.raw_path)) << unit.unit_id;
    }
  }
  // The run ended with the scope above, so the encoding unit now makes the clearing busy as it
  // would in any batch.
  EXPECT_EQ(pipeline->clear_cache(ClearCacheMode::All, true).error(), envelope("pipeline.busy_clearing_cache"));
  ASSERT_TRUE(pipeline->remove_unit("encoding"));
  ASSERT_TRUE(pipeline->clear_cache(ClearCacheMode::All, true));
  EXPECT_TRUE(pipeline->lock_state()->manifest.units.empty());
  // The front unit is still in state Capturing. Outside a running batch that state neither blocks
  // the clearing nor protects the raw file.
  EXPECT_FALSE(fs::exists(running.front().raw_path));
}

// A unit whose capture a kill cut off has failed its encoding for good: its frames are gone. The
// status says how many of the failed units are such, and clearing "interrupted" discards them
// alone, while others are uploading; one whose frames are still there stays.
TEST(ClearCache, InterruptedUnitsAreCountedAndDiscardedAlone) {
  TempDir folder;
  auto pipeline = testing_support::idle_pipeline(folder.path());
  ASSERT_TRUE(testing_support::set_session(*pipeline));
  PipelineUnit cut_off = unit_of(folder.path(), "cut-off", S::FailedEncode);
  PipelineUnit no_raw_path = unit_of(folder.path(), "no-raw-path", S::FailedEncode);
  // A blank path counts as having no frames, just like a path with no file behind it.
  no_raw_path.raw_path = " ";
  PipelineUnit retryable = unit_of(folder.path(), "retryable", S::FailedEncode);
  PipelineUnit refused = unit_of(folder.path(), "refused", S::FailedUpload);
  PipelineUnit uploading = unit_of(folder.path(), "uploading", S::Uploading);
  PipelineUnit other_user = unit_of(folder.path(), "other", S::FailedEncode, "b1", "u2");
  write_text(cut_off.video_path, "half a package");
  write_text(retryable.raw_path, "raw");
  for (const auto& unit : {cut_off, no_raw_path, retryable, refused, uploading, other_user}) {
    ASSERT_TRUE(pipeline->add_unit(unit));
  }
  const PipelineStatus before = pipeline->status();
  // The four are "cut-off", "no-raw-path", "retryable" and "refused": failed encodes and failed
  // uploads add up, while the other user's failed unit is left out. The first two are the
  // interrupted ones.
  EXPECT_EQ(before.failed, 4u);
  EXPECT_EQ(before.interrupted, 2u);

  // Neither a confirmation nor an idle pipeline is required here, unlike in the other modes: force
  // is false and "uploading" is present.
  const auto cleared = pipeline->clear_cache(ClearCacheMode::Interrupted, false);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->interrupted, 0u);
  EXPECT_EQ(cleared->failed, 2u);
  EXPECT_FALSE(pipeline->find_unit("cut-off"));
  EXPECT_FALSE(pipeline->find_unit("no-raw-path"));
  EXPECT_FALSE(fs::exists(cut_off.video_path));
  for (const char* kept : {"retryable", "refused", "uploading", "other"}) {
    EXPECT_TRUE(pipeline->find_unit(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(retryable.raw_path));
  EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.size(), 4u);
}

TEST(CancelBatch, RemovesTheBatchAndRefusesItsLaterUnits) {
  TempDir folder;
  auto pipeline = testing_support::idle_pipeline(folder.path());
  PipelineUnit mine = unit_of(folder.path(), "m", S::Encoded, "b1");
  // Cancelling goes by batch id alone, so this unit goes too although it belongs to another user;
  // clearing the cache would have kept it.
  PipelineUnit other_user = unit_of(folder.path(), "o", S::PendingEncode, "b1", "u2");
  PipelineUnit kept = unit_of(folder.path(), "k", S::Encoded, "b2");
  for (const auto& unit : {mine, other_user, kept}) {
    write_text(unit.video_path, "v");
    ASSERT_TRUE(pipeline->add_unit(unit));
  }
  const auto status = pipeline->cancel_batch("b1");  // no session needed
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(pipeline->find_unit("m"));
  EXPECT_FALSE(pipeline->find_unit("o"));
  EXPECT_FALSE(fs::exists(mine.video_path));
  EXPECT_TRUE(pipeline->find_unit("k"));
  // Cancelling again finds nothing to remove and still succeeds, so a repeated request is
  // harmless.
  EXPECT_TRUE(pipeline->cancel_batch("b1"));
  EXPECT_TRUE(pipeline->find_unit("k"));

  // The id is remembered even though the batch has no units yet, which is what turns away a unit
  // that arrives after the cancellation.
  ASSERT_TRUE(pipeline->cancel_batch("empty"));
  EXPECT_EQ(pipeline->add_unit(unit_of(folder.path(), "late", S::Capturing, "empty")).error(),
            envelope("pipeline.batch_cancelled"));
}

}  // namespace
}  // namespace zanthore
