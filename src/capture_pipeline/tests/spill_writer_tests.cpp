// The spill writer: frames streamed to "frames.raw.part" and renamed only when complete, the unit
// handed to the encode queue, and every way a writer can fail taking its unit and file with it.

#include "capture_pipeline/spill_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "capture_pipeline/tests/pipeline_test_support.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using testing_support::kTestSession;
using Params = std::map<std::string, std::string>;

::testing::AssertionResult fails_with(const std::string& text, const std::string& code, const Params& params) {
  // The whole parameter set has to match: copying it into a std::map makes the order irrelevant,
  // while an extra or a missing parameter counts as a difference. Text that is no envelope gets
  // its own failure message, so a plain error string cannot pass for a coded one.
  const auto error = parse_envelope(text);
  if (!error) return ::testing::AssertionFailure() << "not an envelope: " << text;
  if (error->code() != code || Params(error->params().begin(), error->params().end()) != params) {
    return ::testing::AssertionFailure() << "got " << text << ", expected " << code;
  }
  return ::testing::AssertionSuccess();
}

// All bytes share one level, so frames with different levels reveal in the file which frame landed
// where.
std::vector<std::uint8_t> frame_of(std::size_t bytes, std::uint8_t level) {
  return std::vector<std::uint8_t>(bytes, level);
}

// Converts the characters to unsigned bytes, so the result compares directly with the vectors the
// tests append.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string text = readFile(path);
  return {text.begin(), text.end()};
}

// The store's file operations, one of which fails once armed: "write", "sync" or "size".
class FailingFileOperations : public pipeline_store::FileOperations {
 public:
  // Read afresh on each call, so setting it also affects a writer that is already open. While it
  // holds none of the three names, the calls go through to the real operations.
  std::string failing;

  std::error_code write(int fd, std::span<const std::uint8_t> bytes) const override {
    return failing == "write" ? io_error() : FileOperations::write(fd, bytes);
  }
  std::error_code sync(int fd) const override { return failing == "sync" ? io_error() : FileOperations::sync(fd); }
  std::error_code file_size(const fs::path& path, std::uint64_t& size) const override {
    return failing == "size" ? io_error() : FileOperations::file_size(path, size);
  }

 private:
  // Shows up in the writer's envelope as "Input/output error (os error 5)", the text the failure
  // table expects.
  static std::error_code io_error() { return std::make_error_code(std::errc::io_error); }
};

std::shared_ptr<CapturePipeline> pipeline_with(const fs::path& folder,
                                               std::shared_ptr<const pipeline_store::FileOperations> ops) {
  PipelineOptions options = PipelineOptions::in_program_folder(folder);
  // With no encode or upload workers a finished unit stays where finish left it, so the tests can
  // read its state and the waiting queue without racing a worker.
  options.encode_workers = 0;
  options.upload_workers = 0;
  options.file_operations = std::move(ops);
  return CapturePipeline::create(std::move(options));
}

// The fixture gives each test its own folder and pipeline with a session already set. The pipeline
// sees the file operations through a pointer to const, while the test keeps a mutable one and can
// arm a failure in the middle of a capture.
class SpillWriterTest : public ::testing::Test {
 protected:
  SpillWriterTest()
      : ops_(std::make_shared<FailingFileOperations>()), pipeline_(pipeline_with(dir_.path(), ops_)) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and does not compile in
    // a constructor.
    EXPECT_TRUE(testing_support::set_session(*pipeline_));
  }
  ~SpillWriterTest() override { pipeline_->shutdown(); }

  // The temporary from lock_state() ends with the return statement, so nothing stays held while
  // the test goes on to call the pipeline.
  std::size_t unit_count() { return pipeline_->lock_state()->manifest.units.size(); }
  fs::path cache() const { return dir_.path() / "vrex" / "3dmapping"; }
  // The device sits in the middle, so different device names keep the folders of different units
  // apart. Paths have to lie in this tree, or open answers "outside the capture folder".
  fs::path unit_folder(const std::string& device) const { return cache() / "u1/p1/capture" / device / "0/L1"; }

  PipelineUnit unit(const std::string& device, std::uint32_t frames, std::uint32_t width = 64,
                    std::uint32_t height = 48) const {
    // The defaults give frames of 64 × 48 = 3072 bytes, one byte per pixel. No raw path is passed:
    // the unit brings its own, and the open test overwrites it to provoke refusals.
    const fs::path folder = unit_folder(device);
    return PipelineUnit::create(kTestSession, "b1", device, device, 0, "L1", "image", width, height, frames,
                                (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "t");
  }

  // Declaration order matters: pipeline_ is built from dir_ and ops_, so both must come before it.
  // Destruction runs in reverse, releasing the fixture's hold on the pipeline before the folder
  // goes.
  TempDir dir_;
  std::shared_ptr<FailingFileOperations> ops_;
  std::shared_ptr<CapturePipeline> pipeline_;
};

TEST_F(SpillWriterTest, OpenRefusesWhatItCannotPlaceAndLeavesNothingBehind) {
  // Put straight into the state. Only the case that changes its batch id to this name is affected;
  // the others keep "b1".
  pipeline_->lock_state()->cancelled_batches.insert("cancelled");
  // A regular file takes the place of the unit folder, so creating the directory fails with error
  // 20.
  const fs::path blocked = unit_folder("blocked");
  testing_support::write_text(blocked, "a file where the unit's folder belongs");
  // A directory already bears the part file's name, so the folder check passes and it is creating
  // the file that fails, with error 21.
  fs::create_directories(unit_folder("part-is-folder") / "frames.raw.part");
  // Five steps up from capture pass p1, u1, 3dmapping and vrex and end in the temporary folder
  // itself, so the path resolves to its "escape/0/L1". The check after the loop looks for that
  // folder, and the expected error repeats the path with its dots unresolved.
  const fs::path escape = cache() / "u1/p1/capture/../../../../../escape/0/L1";
  // A link planted where the part file goes, and a unit folder that is a link.
  const fs::path victim = dir_.path() / "victim";
  // Known content, so that a write through the link would show when the file is read again after
  // the loop.
  testing_support::write_text(victim, "not the program's");
  fs::create_directories(unit_folder("linked-part"));
  fs::create_symlink(victim, unit_folder("linked-part") / "frames.raw.part");
  // Only the parent is created: the last component must still be free for the link made below.
  fs::create_directories(unit_folder("linked-folder").parent_path());
  fs::create_directories(cache() / "elsewhere");
  // The target lies inside the cache, so a check of the resolved location alone would accept it.
  // The folder has to be refused for being a link, and "elsewhere" must stay empty.
  fs::create_directory_symlink(cache() / "elsewhere", unit_folder("linked-folder"));

  struct Case {
    const char* what;
    std::function<void(PipelineUnit&)> change;
    std::string code;
    Params params;
  };
  const std::vector<Case> cases = {
      {"blank raw path", [](PipelineUnit& u) { u.raw_path = " \t "; }, "pipeline.unit_missing_raw_path", {}},
      {"raw path outside the capture cache",
       [&](PipelineUnit& u) { u.raw_path = (escape / "frames.raw").string(); },
       "pipeline.capture_dir_create_failed",
       {{"path", escape.string()}, {"error", "outside the capture folder"}}},
      {"folder blocked by a file",
       [&](PipelineUnit& u) { u.raw_path = (blocked / "frames.raw").string(); },
       "pipeline.capture_dir_create_failed",
       {{"path", blocked.string()}, {"error", "Not a directory (os error 20)"}}},
      {"cancelled batch", [](PipelineUnit& u) { u.batch_id = "cancelled"; }, "pipeline.batch_cancelled", {}},
      {"part file cannot be created",
       [&](PipelineUnit& u) { u.raw_path = (unit_folder("part-is-folder") / "frames.raw").string(); },
       "pipeline.spill_create_failed",
       {{"path", (unit_folder("part-is-folder") / "frames.raw.part").string()},
        {"error", "Is a directory (os error 21)"}}},
      {"a link where the part file goes",
       [&](PipelineUnit& u) { u.raw_path = (unit_folder("linked-part") / "frames.raw").string(); },
       "pipeline.spill_create_failed",
       {{"path", (unit_folder("linked-part") / "frames.raw.part").string()},
        {"error", "Too many levels of symbolic links (os error 40)"}}},
      {"a unit folder that is a link, even to the capture cache",
       [&](PipelineUnit& u) { u.raw_path = (unit_folder("linked-folder") / "frames.raw").string(); },
       "pipeline.capture_dir_create_failed",
       {{"path", unit_folder("linked-folder").string()}, {"error", "outside the capture folder"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, valid unit for each case, so that the one change is the only reason for a refusal
    // and does not carry over to the next case.
    PipelineUnit u = unit("cam-1", 8);
    c.change(u);
    auto writer = SpillWriter::open(pipeline_, u);
    ASSERT_FALSE(writer.ok());
    EXPECT_TRUE(fails_with(writer.error(), c.code, c.params));
    // Checked after each case: a refused unit must not stay in the manifest, whichever step
    // refused it.
    EXPECT_EQ(unit_count(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(unit_folder("cam-1") / "frames.raw.part")) << "the cancelled batch creates no part file";
  EXPECT_EQ(readFile(victim), "not the program's");
  EXPECT_TRUE(fs::is_empty(cache() / "elsewhere"));
}

// No half-written frames stay behind. A unit whose frames could not be written (a full disk, say)
// stays, failed with the reason, for the operator to see and discard; one whose file could not
// even be measured goes.
TEST_F(SpillWriterTest, EachFailedWriteLeavesNoHalfWrittenFramesBehind) {
  struct Row {
    const char* failing;
    std::string code;
    std::uint32_t width;  // frames of 128 × 96 go straight to the file, those of 64 × 48 through the buffer
    bool in_append;
    bool unit_kept_failed;
  };
  const Row rows[] = {
      {"write", "pipeline.spill_append_failed", 128, true, true},
      {"write", "pipeline.spill_flush_failed", 64, false, true},
      {"sync", "pipeline.spill_sync_failed", 64, false, true},
      {"size", "pipeline.spill_stat_failed", 64, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    fs::path part;
    fs::path raw;
    std::string id;
    std::string error;
    {
      // The height follows from the width: 128 gives 96 and 64 gives 48. The unit expects two
      // frames, which leaves one more to append after the first has succeeded.
      auto writer = SpillWriter::open(pipeline_, unit("cam-1", 2, row.width, row.width * 3 / 4));
      ASSERT_TRUE(writer.ok()) << writer.error();
      part = writer->part_path();
      raw = writer->raw_path();
      id = writer->unit_id();
      // Width times height in one product: 128 × 128 × 3 / 4 = 12288 bytes, more than the
      // 8192-byte buffer holds, and 64 × 64 × 3 / 4 = 3072, which fits.
      const auto frame = frame_of(std::size_t{row.width} * row.width * 3 / 4, 7);
      ASSERT_TRUE(writer->append_frame(frame).ok());
      // Armed only now, so that open and the first frame succeed and the failure falls on the call
      // below.
      ops_->failing = row.failing;
      // The finish rows end one frame short of two and still expect the armed failure: flushing,
      // syncing and measuring all come before the size is compared, so no size mismatch is
      // reported here.
      Result<void> failed = row.in_append ? writer->append_frame(frame) : SpillWriter::finish(std::move(writer).value());
      ASSERT_FALSE(failed.ok());
      error = failed.error();
      EXPECT_TRUE(fails_with(error, row.code, {{"path", part.string()}, {"error", "Input/output error (os error 5)"}}));
      if (row.in_append) {
        // The frame whose write failed is not counted.
        EXPECT_EQ(writer->frames_written(), 1u);
      }
      // Disarmed before the scope ends, so that a writer still alive cleans up with working file
      // operations and the next row can open its own.
      ops_->failing.clear();
    }
    // Looked at only after the scope, when the append row's writer has been dropped as well; the
    // finish rows gave theirs away earlier.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(raw));
    const auto kept = pipeline_->find_unit(id);
    EXPECT_EQ(kept.has_value(), row.unit_kept_failed);
    if (kept) {
      EXPECT_EQ(kept->state, PipelineUnitState::FailedEncode);
      EXPECT_EQ(kept->error, error);
      const PipelineStatus status = pipeline_->status();
      EXPECT_EQ(status.interrupted, 1u) << "to be discarded";
      EXPECT_EQ(status.last_error, error);
      // Discards the failed unit as an operator would, and leaves the pipeline clear for the next
      // row, which captures cam-1 again.
      ASSERT_TRUE(pipeline_->clear_cache(ClearCacheMode::Interrupted, false));
      EXPECT_FALSE(pipeline_->find_unit(id).has_value());
    }
    // Holds for both outcomes: neither a unit kept as failed nor one that was removed may reach
    // the encoder.
    EXPECT_TRUE(pipeline_->waiting_encode_ids().empty());
  }
}

TEST_F(SpillWriterTest, FramesLandInOrderAndFinishHandsTheUnitToTheEncoder) {
  // 3072-byte frames fill the 8192-byte buffer unevenly, so some frames straddle a flush.
  auto opened = SpillWriter::open(pipeline_, unit("cam-1", 8));
  ASSERT_TRUE(opened.ok()) << opened.error();
  SpillWriter writer = std::move(opened).value();
  const std::string id = writer.unit_id();
  EXPECT_EQ(pipeline_->find_unit(id)->state, PipelineUnitState::Capturing);

  // Two frames make 6144 bytes and the third reaches 9216, past the 8192 of the buffer. Each frame
  // gets its own level, 10 to 17, so a swapped, lost or repeated piece would show in the
  // comparison with the file.
  std::vector<std::uint8_t> expected;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // One byte short, and in the middle of the capture: the refusal must leave the writer usable,
    // and none of the 0xEE bytes may reach the file.
    if (i == 3) {
      auto short_frame = writer.append_frame(frame_of(3071, 0xEE));
      ASSERT_FALSE(short_frame.ok());
      EXPECT_TRUE(fails_with(short_frame.error(), "pipeline.frame_length_mismatch",
                             {{"unit_id", id}, {"expected", "3072"}, {"actual", "3071"}}));
    }
    const auto frame = frame_of(3072, static_cast<std::uint8_t>(10 + i));
    ASSERT_TRUE(writer.append_frame(frame).ok());
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  // The right length this time, so only the full count of eight can refuse it.
  auto ninth = writer.append_frame(frame_of(3072, 0xFF));
  ASSERT_FALSE(ninth.ok());
  EXPECT_TRUE(fails_with(ninth.error(), "pipeline.unit_frames_complete", {{"unit_id", id}, {"count", "8"}}));
  EXPECT_FALSE(fs::exists(writer.raw_path())) << "frames.raw exists only once finished";
  EXPECT_TRUE(fs::exists(writer.part_path()));
  // Masking with perms::all leaves the nine access bits. Exactly read and write for the owner must
  // be set, so group and others can do nothing with the frames.
  EXPECT_EQ(fs::status(writer.part_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Taken before the moves below, since the checks at the end need the paths when no writer is
  // left to ask.
  const fs::path raw = writer.raw_path();
  const fs::path part = writer.part_path();
  // Moving the writer hands over the unit; the moved-from one does nothing when dropped.
  SpillWriter moved = std::move(writer);
  { SpillWriter dropped = std::move(writer); }
  // Had the dropped, moved-from writer still owned the unit, it would have removed it here.
  ASSERT_TRUE(pipeline_->find_unit(id).has_value());

  auto finished = SpillWriter::finish(std::move(moved));
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(file_bytes(raw), expected) << "eight frames, the refused ones nowhere";
  EXPECT_FALSE(fs::exists(part));
  const auto stored = pipeline_->find_unit(id);
  EXPECT_EQ(stored->state, PipelineUnitState::PendingEncode);
  // 24576 bytes, the size of the eight accepted frames; the two refused ones add nothing.
  EXPECT_EQ(stored->raw_size, 8u * 3072u);
  EXPECT_EQ(stored->frame_count, 8u);
  EXPECT_EQ(pipeline_->waiting_encode_ids(), std::vector<std::string>{id});
}

// Unlike a failed write, which leaves a failed unit to be seen, a capture that ends short
// disappears from the manifest altogether.
TEST_F(SpillWriterTest, FinishAfterTooFewFramesRemovesTheUnitAndItsFile) {
  auto writer = SpillWriter::open(pipeline_, unit("cam-1", 8));
  ASSERT_TRUE(writer.ok()) << writer.error();
  // Five of eight frames: 5 × 3072 = 15360 bytes where 8 × 3072 = 24576 are expected.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->append_frame(frame_of(3072, 1)).ok());
  const fs::path part = writer->part_path();
  const fs::path raw = writer->raw_path();
  const std::string id = writer->unit_id();

  auto finished = SpillWriter::finish(std::move(writer).value());
  ASSERT_FALSE(finished.ok());
  // The error names the part file, because the size is compared before the rename and frames.raw
  // does not exist yet.
  EXPECT_TRUE(fails_with(finished.error(), "pipeline.spill_size_mismatch",
                         {{"path", part.string()}, {"expected", "24576"}, {"actual", "15360"}}));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_FALSE(pipeline_->find_unit(id).has_value());
  EXPECT_TRUE(pipeline_->waiting_encode_ids().empty());
}

TEST_F(SpillWriterTest, NoExpectedFramesGiveAnEmptyRawFile) {
  auto writer = SpillWriter::open(pipeline_, unit("cam-1", 0));
  ASSERT_TRUE(writer.ok()) << writer.error();
  // The frame has the right length, but zero of zero frames are already complete, so the first
  // append is refused like a ninth of eight.
  auto refused = writer->append_frame(frame_of(3072, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(
      fails_with(refused.error(), "pipeline.unit_frames_complete", {{"unit_id", writer->unit_id()}, {"count", "0"}}));
  const fs::path raw = writer->raw_path();
  const std::string id = writer->unit_id();

  // Zero bytes match the zero expected, so finish renames the empty part file and queues the unit
  // like any other.
  ASSERT_TRUE(SpillWriter::finish(std::move(writer).value()).ok());
  ASSERT_TRUE(fs::exists(raw));
  EXPECT_EQ(fs::file_size(raw), 0u);
  const auto stored = pipeline_->find_unit(id);
  EXPECT_EQ(stored->state, PipelineUnitState::PendingEncode);
  EXPECT_EQ(stored->raw_size, 0u);
  EXPECT_EQ(stored->frame_count, 0u);
}

TEST_F(SpillWriterTest, AnAbortedOrDroppedWriterTakesItsUnitAndFilesWithIt) {
  // Both turns open the same cam-1 unit, so the second also starts from what the first cleaned up.
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "drop");
    fs::path part;
    std::string id;
    {
      auto writer = SpillWriter::open(pipeline_, unit("cam-1", 8));
      ASSERT_TRUE(writer.ok()) << writer.error();
      ASSERT_TRUE(writer->append_frame(frame_of(3072, 1)).ok());
      // Read while the writer still exists: abort consumes it, and the drop happens at the end of
      // this scope.
      part = writer->part_path();
      id = writer->unit_id();
      ASSERT_TRUE(fs::exists(part));
      // In the other turn nothing is called, and the destructor at the closing brace has to do the
      // same work.
      if (abort) SpillWriter::abort(std::move(writer).value());
    }
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(pipeline_->find_unit(id).has_value());
    EXPECT_EQ(unit_count(), 0u);
  }
}

// Runs a step of the test just before the store removes the file at `at`.
class RemovalHook : public pipeline_store::FileOperations {
 public:
  // Compared as a path, without resolving links or dots, so it must be spelled as the store spells
  // it.
  fs::path at;
  // Runs once.
  mutable std::function<void()> before;

  std::error_code remove(const fs::path& path) const override {
    // The exchange empties `before` ahead of the call, so a removal of the same path from inside
    // the step cannot start it again. `before` is mutable because remove is const.
    if (path == at && before) std::exchange(before, nullptr)();
    return FileOperations::remove(path);
  }
};

// A capture goes on in p1 after another page set the pipeline session of p2 (that page's entry
// leaves p1's workspace only afterwards), and its open unit ends unfinished: the unit goes from p1's
// manifest with its file, so entering p1 again finds no capture cut off, also where that entry's
// recovery read p1's manifest just before the unit went.
TEST(SpillWriterLeftProject, AWriterEndedAfterItsProjectWasLeftTakesItsUnitFromThatProjectsManifest) {
  for (const bool during_recovery : {false, true}) {
    SCOPED_TRACE(during_recovery ? "ended while p1's recovery runs" : "ended while p2 is entered");
    TempDir dir;
    const auto ops = std::make_shared<RemovalHook>();
    const auto pipeline = pipeline_with(dir.path(), ops);
    ASSERT_TRUE(testing_support::set_session(*pipeline));
    const fs::path folder = dir.path() / "vrex/3dmapping/u1/p1/capture/cam-1/0/L1";
    auto opened = SpillWriter::open(
        pipeline, PipelineUnit::create(kTestSession, "b1", "cam-1", "cam-1", 0, "L1", "image", 64, 48, 8,
                                       (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "t"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // An optional, so that the step can take the writer out from inside the hook and the test can
    // tell afterwards whether it ran.
    std::optional<SpillWriter> writer = std::move(opened).value();
    ASSERT_TRUE(writer->append_frame(frame_of(3072, 1)).ok());
    const fs::path part = writer->part_path();
    // Same user, other project: from here p2 is the current one, while the open writer still
    // belongs to p1.
    ASSERT_TRUE(testing_support::set_session(*pipeline, {"https://api.example", "token-1", "p2", "u1"}));

    // Empties the optional and passes the writer on to abort, which takes the unit and its part
    // file away.
    const auto end_the_capture = [&] { SpillWriter::abort(*std::exchange(writer, std::nullopt)); };
    if (during_recovery) {
      // Recovery reads p1's manifest first and removes an orphan raw file later on: the capture
      // ends in between.
      ops->at = dir.path() / "vrex/3dmapping/orphan/frames.raw";
      testing_support::write_text(ops->at, "left over");
      // Only stored here; it runs inside the set_session call below, when recovery reaches the
      // orphan.
      ops->before = end_the_capture;
    } else {
      // Ends the capture while p2 is current, so the unit has to be taken from p1's stored
      // manifest rather than from the one in use.
      end_the_capture();
    }
    const auto entered = testing_support::set_session(*pipeline);
    ASSERT_TRUE(entered.ok()) << entered.error();
    // Also proves that the hook fired: had recovery not removed the orphan at that exact path, the
    // writer would still be here.
    EXPECT_FALSE(writer.has_value()) << "the capture ended";
    EXPECT_EQ(entered->failed, 0u);
    // Both copies count: the manifest in memory could still hold the unit from recovery's earlier
    // read, even with the stored one already correct.
    EXPECT_EQ(pipeline->lock_state()->manifest.units.size(), 0u);
    EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.size(), 0u);
    EXPECT_FALSE(fs::exists(part));
    pipeline->shutdown();
  }
}

// The units as the failure message lists them: id, state and last change.
std::string listed(const std::vector<PipelineUnit>& units) {
  std::string text;
  for (const PipelineUnit& unit : units) {
    text += fmt::format("\n  {} {} {}", unit.unit_id, pipeline_unit_state_json(unit.state), unit.updated_at);
  }
  return text;
}

// A unit the store has no room for when its writer opens it (or, for one that takes a finished
// unit's place, when it is whole) is no capture under way: the writer answers the store's error,
// the pipeline is idle, nothing the store held before is gone (not the finished unit of the same
// id either, also where the disk filled between the manifest and the index), and once there is
// room again the next capture is stored and queued.
TEST(SpillWriterFullStore, AUnitTheStoreHasNoRoomForIsNoCaptureUnderWay) {
  struct Row {
    const char* what;
    bool same_id;
    // AtOnce stores the unit when the writer opens; WhenWhole leaves the finished unit in place
    // until finish. This decides which of the two calls meets the full disk.
    SpillWriter::Entry entry;
    int room_for_writes;  // 0: full; 1: the manifest is written, the index not
  };
  const Row rows[] = {
      {"a new unit", false, SpillWriter::Entry::AtOnce, 0},
      {"a unit of a finished one's id", true, SpillWriter::Entry::AtOnce, 0},
      {"a unit of a finished one's id, the disk full after the manifest", true, SpillWriter::Entry::AtOnce, 1},
      {"a unit that takes a finished one's place once whole", true, SpillWriter::Entry::WhenWhole, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const auto disk = std::make_shared<testing_support::FillableDisk>();
    const auto pipeline = pipeline_with(dir.path(), disk);
    ASSERT_TRUE(testing_support::set_session(*pipeline));
    // Frames of 128 × 96 go straight to the file: finish writes nothing more before it stores the unit.
    const auto unit = [&](const std::string& device) {
      const fs::path folder = dir.path() / "vrex/3dmapping/u1/p1/capture" / device / "0/L1";
      return PipelineUnit::create(kTestSession, "b1", device, device, 0, "L1", "image", 128, 96, 2,
                                  (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "t");
    };
    const auto frame = frame_of(128 * 96, 9);
    // The finished unit whose id two of the AtOnce rows and the WhenWhole row reuse. It must
    // survive the failed attempt.
    PipelineUnit finished = unit("cam-1");
    finished.state = PipelineUnitState::Encoded;
    ASSERT_TRUE(pipeline->add_unit(std::move(finished)));
    PipelineUnit other = unit("cam-2");
    other.state = PipelineUnitState::Uploaded;
    ASSERT_TRUE(pipeline->add_unit(std::move(other)));
    const auto stored_before = pipeline_store::read_manifest(pipeline->store(), "p1")->units;
    const auto in_memory = [&] { return pipeline->lock_state()->manifest.units; };
    // Memory and disk agree at the start, so this one snapshot can serve for comparing either of
    // them later.
    ASSERT_TRUE(in_memory() == stored_before) << listed(in_memory());

    const PipelineUnit opening = unit(row.same_id ? "cam-1" : "cam-3");
    Result<void> failed;
    if (row.entry == SpillWriter::Entry::AtOnce) {
      // The disk fills only now, after the session and both earlier units have been stored.
      disk->room_for_writes = row.room_for_writes;
      // Opens a clone, because `opening` is still needed below for its raw path.
      auto writer = SpillWriter::open(pipeline, opening.clone());
      ASSERT_FALSE(writer.ok()) << "opened with no room in the store";
      failed = fail(writer.error());
    } else {
      auto writer = SpillWriter::open(pipeline, opening.clone(), row.entry);
      ASSERT_TRUE(writer.ok()) << writer.error();
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(writer->append_frame(frame).ok());
      // Both frames are already in the part file by now, so what finds no room is storing the
      // unit, not writing its frames.
      disk->room_for_writes = row.room_for_writes;
      failed = SpillWriter::finish(std::move(writer).value());
      ASSERT_FALSE(failed.ok()) << "stored with no room in the store";
      EXPECT_FALSE(fs::exists(opening.raw_path));
    }
    EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
    // Replacing ".raw" with "raw.part" turns frames.raw into frames.raw.part, the name the writer
    // streams to.
    EXPECT_FALSE(fs::exists(fs::path(opening.raw_path).replace_extension("raw.part")));
    EXPECT_TRUE(pipeline->idle()) << "no unit is being captured";
    EXPECT_EQ(pipeline->status().phase, "idle");
    EXPECT_TRUE(in_memory() == stored_before) << "what the store held, as it held it:" << listed(in_memory());
    // With room for one write the new manifest reached the disk before the index failed, so the
    // stored copy is not compared yet. The check after the next capture covers that row too.
    if (row.room_for_writes == 0) {
      const auto stored = pipeline_store::read_manifest(pipeline->store(), "p1")->units;
      EXPECT_TRUE(stored == stored_before) << listed(stored);
    }

    // Room again: the next capture is stored and queued, beside all that was there.
    disk->room_for_writes = -1;
    auto next = SpillWriter::open(pipeline, unit("cam-4"));
    ASSERT_TRUE(next.ok()) << next.error();
    const std::string next_id = next->unit_id();
    EXPECT_FALSE(pipeline->idle()) << "the next unit is being captured";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next->append_frame(frame).ok());
    ASSERT_TRUE(SpillWriter::finish(std::move(next).value()));
    EXPECT_EQ(pipeline->waiting_encode_ids(), std::vector<std::string>{next_id});
    const auto stored = pipeline_store::read_manifest(pipeline->store(), "p1")->units;
    // The two earlier units and the new one: a fourth entry would be a remnant of the refused
    // unit.
    ASSERT_EQ(stored.size(), 3u) << listed(stored);
    // The earlier units keep their place and content, and the new one follows them. This also
    // shows that storing again replaced whatever the half-finished attempt had left on disk.
    EXPECT_TRUE(std::vector(stored.begin(), stored.begin() + 2) == stored_before) << listed(stored);
    EXPECT_EQ(stored[2].unit_id, next_id);
    EXPECT_EQ(stored[2].state, PipelineUnitState::PendingEncode);
    pipeline->shutdown();
  }
}

}  // namespace
}  // namespace zanthore
