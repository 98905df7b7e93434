// Captured media are the operator's alone: every kind of file the camera area writes itself is
// created readable and writable by its user only, in folders that only its user may enter. The
// luma video is written by the camera library, which creates it as the umask says and keeps the
// mode of a file that is there; the program's folders around it keep it private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "camera/frame_images.h"
#include "camera/luma_video.h"
#include "camera/stored_zip.h"
#include "camera_files_support.h"
#include "vrex_testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthore;
using namespace camera_files_test;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

LumaFrame grey_luma(std::uint32_t width, std::uint32_t height) {
  LumaFrame frame;
  frame.data.assign(std::size_t{width} * height, 90);
  frame.width = width;
  frame.height = height;
  return frame;
}

TEST(MediaModes, FilesAreTheUsersAloneInFoldersOnlyTheUserEnters) {
  TempDir dir;
  const fs::path source = dir.path() / "source.png";
  ASSERT_TRUE(camera_commands::write_frame_png({"cam", source, source.string(), grey_luma(16, 8)}).ok());
  vrex::framework::Runtime runtime;
  camera_bridge::BridgeLibrary bridge([] { return std::vector<fs::path>{VREX_STAGE_DIR}; });
  const fs::path raw = dir.path() / "frames.raw";
  write_bytes(raw, std::vector<std::uint8_t>(64 * 48 * 2, 90));

  struct Row {
    const char* what;
    const char* file;
    std::function<Result<std::string>(const fs::path&)> write;
    bool by_library = false;  // the file is the camera library's, made as the umask says
  };
  const std::vector<Row> rows = {
      {"saved frame", "frame.png",
       [](const fs::path& path) {
         return camera_commands::write_frame_png({"cam", path, path.string(), grey_luma(16, 8)});
       }},
      {"frame thumbnail", "thumb.jpg",
       [](const fs::path& path) {
         CapturedFrame frame;
         frame.width = 16;
         frame.height = 8;
         frame.channels = 3;
         frame.step = 48;
         frame.data.assign(16 * 8 * 3, 60);
         return camera_commands::write_frame_thumbnail(std::move(frame), path, 85);
       }},
      {"luma thumbnail", "thumb.jpg",
       [](const fs::path& path) {
         const LumaFrame luma = grey_luma(16, 8);
         return camera_commands::write_luma_thumbnail(luma.data, 16, 8, path.string(), 85);
       }},
      {"image thumbnail", "small.jpg",
       [&](const fs::path& path) { return camera_commands::make_image_thumbnail(path, source, 8, 4, 85); }},
      {"archive", "frames.zip",
       [&](const fs::path& path) { return camera_commands::write_stored_zip(path, {source.string()}); }},
      {"luma video", "video.mp4",
       [&](const fs::path& path) {
         Result<std::string> result = fail("not run");
         // Waited for from a plain thread, as the encode thread does.
         std::thread waiter([&] {
           result = camera_commands::wait_encode_luma_video(
               camera_commands::encode_luma_video_async(runtime, {path.string(), raw, 64, 48, 2}, bridge));
         });
         waiter.join();
         return result;
       },
       true},
  };
  struct UmaskGuard {  // the caller's umask comes back however the test ends
    mode_t saved;
    ~UmaskGuard() { ::umask(saved); }
  } umask_guard{::umask(027)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir.path() / row.what;
    const fs::path file = folder / "new" / row.file;
    const auto written = row.write(file);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(mode_of(file), row.by_library ? 0640u : 0600u);
    EXPECT_EQ(mode_of(folder / "new"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);

    // A file an earlier version left readable by others becomes the user's alone when the program
    // replaces it; the library leaves the mode as it found it.
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    const auto again = row.write(file);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(mode_of(file), row.by_library ? 0664u : 0600u);
  }

  // A folder that was there keeps its mode; only the ones made for the file are the user's alone.
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(rows[0].write(shared / "new" / "frame.png").ok());
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "new"), 0700u);
}

}  // namespace
