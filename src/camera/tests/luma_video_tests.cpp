// The luma-frame video export: 48 frames through the real bridge with ffprobe as the judge, and
// its failures against the stand-in bridge, both waited for from plain threads.
#include "camera/luma_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "camera_files_support.h"
#include "common/program_paths.h"
#include "vrex_testing/ChildProcess.h"
#include "zanthore_testing/fake_bridge_control.h"
#include "zanthore_testing/video_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthore;
using namespace camera_files_test;
using camera_commands::LumaVideoArgs;

// Starts the encode and waits for it on a thread outside the runtime. The join comes before the
// return, so the references the thread uses stay valid and its write to the result is complete
// when it is read.
Result<std::string> wait_on_plain_thread(vrex::framework::Runtime& runtime, LumaVideoArgs args,
                                         camera_bridge::BridgeLibrary& bridge) {
  // Starts as a failure, so a wait that never stored its answer cannot pass for a success.
  Result<std::string> result = fail("not run");
  std::thread waiter([&] {
    result = camera_commands::wait_encode_luma_video(camera_commands::encode_luma_video_async(runtime, args, bridge));
  });
  waiter.join();
  return result;
}

// Gives frame i the flat level 16 + 4i, so a frame can be told by its grey: frame 0 is 16 and
// frame 47 is 204. From frame 60 on the sum passes 255 and the byte wraps, 256 becoming 0.
std::vector<std::uint8_t> raw_frames(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
  std::vector<std::uint8_t> raw;
  // Widening the first factor makes the whole product a size_t calculation instead of a 32-bit
  // one.
  raw.reserve(std::size_t{width} * height * count);
  for (std::uint32_t i = 0; i < count; ++i)
    raw.insert(raw.end(), std::size_t{width} * height, static_cast<std::uint8_t>(16 + 4 * i));
  return raw;
}

// Key flag and picture type of every frame, as "1I", "0P", ...
std::vector<std::string> frame_kinds(const fs::path& video) {
  const auto probe = runChild("/usr/bin/ffprobe",
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pict_type,key_frame",
                               "-of", "csv=p=0", video.string()},
                              video.parent_path());
  std::vector<std::string> kinds;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    // Turns "1,I" into "1I"; dropping all commas also takes care of a trailing one.
    line.erase(std::remove(line.begin(), line.end(), ','), line.end());
    if (!line.empty()) kinds.push_back(line);
  }
  return kinds;
}

TEST(LumaVideo, EncodesFortyEightFramesWithThePipelinesSettings) {
  TempDir dir;
  const fs::path raw = dir.path() / "frames.raw";
  const auto frames = raw_frames(640, 480, 48);
  write_bytes(raw, frames);
  const fs::path video = artifacts_dir() / "luma_video.mp4";
  // The artifacts folder is not a temporary one, so a video left by an earlier run must go, or it
  // could be judged in place of this one.
  fs::remove(video);

  vrex::framework::Runtime runtime;
  camera_bridge::BridgeLibrary bridge([] { return std::vector<fs::path>{VREX_STAGE_DIR}; });
  auto encoded = wait_on_plain_thread(runtime, {video.string(), raw, 640, 480, 48}, bridge);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  EXPECT_EQ(encoded.value(), video.string());
  EXPECT_EQ(read_bytes(raw), frames) << "the raw file is only read";

  video_probe::expect_package_video(video, 640, 480, 48);
  const auto kinds = frame_kinds(video);
  ASSERT_EQ(kinds.size(), 48u);
  // Frames 0 and 24 are key frames and the other 46 are P frames, so a B frame or an extra key
  // frame fails here.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i], i % 24 == 0 ? "1I" : "0P") << "frame " << i;
  }

  // Every frame keeps its own level, in order.
  const std::string gray = video_probe::decode_grey(video, dir.path() / "decoded.gray");
  // Guards the indexing below: 640×480 = 307200 bytes a frame, 14745600 for all 48.
  ASSERT_EQ(gray.size(), frames.size());
  for (std::size_t i = 0; i < 48; ++i) {
    // Skips i whole frames, then 240 rows and 320 pixels: 153920 for frame 0 and 461120 for frame
    // 1. Lossy coding may shift a level by 2, while a neighbouring frame is 4 away and would fail.
    const std::size_t centre = i * 640 * 480 + 240 * 640 + 320;
    EXPECT_NEAR(static_cast<unsigned char>(gray[centre]), 16 + 4 * i, 2) << "frame " << i;
  }
}

TEST(LumaVideo, RefusesBadInputsBeforeCallingTheBridge) {
  TempDir dir;
  FakeBridge fake;
  vrex::framework::Runtime runtime;
  write_bytes(dir.path() / "empty.raw", {});
  // One byte more than the 4×2×3 = 24 that the matching case declares.
  write_bytes(dir.path() / "long.raw", std::vector<std::uint8_t>(4 * 2 * 3 + 1));
  // Never created, so a case that names it and gets a size error shows that the sizes are checked
  // before the file is opened.
  const fs::path missing = dir.path() / "missing.raw";
  const std::string out = (dir.path() / "out" / "v.mp4").string();
  struct Case {
    const char* what;
    LumaVideoArgs args;
    std::string code;
    Params params;
  };
  // 4000×3000×179 is 2148000000, just above the signed 32-bit maximum of 2147483647, while 178
  // frames make 2136000000 and get as far as the file. With no frames or no width the empty file
  // would match the expected zero bytes, so the dimensions themselves must be refused. The blank
  // output comes with the overlong file and still reports the path, which is therefore checked
  // before the file's size.
  const std::vector<Case> cases = {
      {"too large for the bridge", {out, missing, 4000, 3000, 179}, "camera.luma_raw_buffer_too_large", {}},
      {"just small enough, so the file is read",
       {out, missing, 4000, 3000, 178},
       "camera.raw_frame_read_failed",
       {{"path", missing.string()}, {"error", "No such file or directory (os error 2)"}}},
      {"no frames", {out, dir.path() / "empty.raw", 4, 2, 0}, "camera.luma_raw_invalid_dimensions", {}},
      {"no width", {out, dir.path() / "empty.raw", 0, 2, 3}, "camera.luma_raw_invalid_dimensions", {}},
      {"beyond 64 bits",
       {out, missing, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
       "camera.luma_raw_buffer_size_overflow",
       {}},
      {"one byte more",
       {out, dir.path() / "long.raw", 4, 2, 3},
       "camera.raw_frame_size_mismatch",
       {{"path", (dir.path() / "long.raw").string()}, {"expected", "24"}, {"actual", "25"}}},
      {"blank output", {" \t", dir.path() / "long.raw", 4, 2, 3}, "app.output_path_empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(wait_on_plain_thread(runtime, c.args, fake.library()), c.code, c.params)) << c.what;
  }
  EXPECT_FALSE(fs::exists(missing));
  // Counted once after the loop, so it covers all the cases together.
  EXPECT_EQ(fake.calls("vrex_encode_luma_frame_video"), 0);
}

TEST(LumaVideo, BridgeFailuresCarryTheLastErrorOfTheEncodingThread) {
  TempDir dir;
  FakeBridge fake;
  vrex::framework::Runtime runtime;
  write_bytes(dir.path() / "frames.raw", raw_frames(4, 2, 3));
  // The file holds exactly 4×2×3 = 24 bytes, so the input checks pass and the call gets to the
  // bridge.
  const LumaVideoArgs args{(dir.path() / "v.mp4").string(), dir.path() / "frames.raw", 4, 2, 3};

  fake.set("LUMA_VIDEO_RC", "-4");
  fake.set("LUMA_VIDEO_ERROR", "Failed to initialize frame video encoder");
  EXPECT_TRUE(fails_with(wait_on_plain_thread(runtime, args, fake.library()), "bridge.call_failed_with_message",
                         {{"code", "-4"}, {"message", "Failed to initialize frame video encoder"}}));

  // The second failure carries its code alone, which shows that the first call's message does not
  // linger.
  fake.set("LUMA_VIDEO_RC", "-5");
  fake.set("LUMA_VIDEO_ERROR", "");
  EXPECT_TRUE(fails_with(wait_on_plain_thread(runtime, args, fake.library()), "bridge.call_failed", {{"code", "-5"}}));
  EXPECT_EQ(fake.calls("vrex_encode_luma_frame_video"), 2);
}

TEST(LumaVideo, ARelativeOutputLiesBelowTheProgramsFolder) {
  FakeBridge fake;
  vrex::framework::Runtime runtime;
  TempDir dir;
  write_bytes(dir.path() / "frames.raw", raw_frames(4, 2, 1));
  // The folder lies beside the program, where runs may overlap; the process id keeps their names
  // apart.
  const std::string folder = "luma_video_test_" + std::to_string(::getpid());
  auto encoded =
      wait_on_plain_thread(runtime, {folder + "/sub/v.mp4", dir.path() / "frames.raw", 4, 2, 1}, fake.library());
  const fs::path expected = exe_dir().value() / folder / "sub" / "v.mp4";
  // Noted before the clean-up removes the folder, and the clean-up comes before the ASSERT, which
  // would otherwise return early and leave the folder behind.
  const bool created = fs::is_directory(expected.parent_path());
  fs::remove_all(exe_dir().value() / folder);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  EXPECT_EQ(encoded.value(), expected.string());
  EXPECT_TRUE(created);
}

TEST(LumaVideo, AWaitOnAStoppedRuntimeGivesTheRuntimesText) {
  FakeBridge fake;
  vrex::framework::Runtime runtime;
  // Stopped before the encode is submitted, so the wait has to end with an error instead of
  // blocking for a task that will not run.
  runtime.shutdown();
  auto encoded = wait_on_plain_thread(runtime, {"/tmp/never.mp4", "/tmp/never.raw", 4, 2, 1}, fake.library());
  ASSERT_FALSE(encoded.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The task's number and the rest of the text are left open.
  EXPECT_EQ(encoded.error().rfind("task ", 0), 0u) << encoded.error();
  EXPECT_NE(encoded.error().find(" was cancelled"), std::string::npos) << encoded.error();
}

}  // namespace
