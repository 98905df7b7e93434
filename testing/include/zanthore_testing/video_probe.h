// ffprobe and ffmpeg as the judges of the luma-frame videos: a stream's properties, the frames
// decoded back to grey samples, and the check that a video has the pipeline's package settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "vrex_testing/ChildProcess.h"

namespace video_probe {

// ffprobe's "key=value" lines for the first video stream, frames counted, and its exit code.
inline std::map<std::string, std::string> probe_stream(const std::filesystem::path& file, const std::string& entries) {
  const auto result = runChild("/usr/bin/ffprobe",
                               {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=" + entries, "-of", "default=noprint_wrappers=1", file.string()},
                               file.parent_path());
  std::map<std::string, std::string> values{{"exit_code", std::to_string(result.exit_code)}};
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The video or image decoded by ffmpeg to 8-bit grey samples, written to `out` and read back.
inline std::string decode_grey(const std::filesystem::path& file, const std::filesystem::path& out) {
  const auto result = runChild("/usr/bin/ffmpeg",
                               {"-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray", out.string()},
                               out.parent_path());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return readFile(out);
}

// H.264 Main, yuv420p, no B-frames, 24 frames a second, of the given size and frame count.
inline void expect_package_video(const std::filesystem::path& video, int width, int height, int frames) {
  const auto stream =
      probe_stream(video, "codec_name,profile,pix_fmt,width,height,nb_read_frames,r_frame_rate,has_b_frames");
  EXPECT_EQ(stream.at("exit_code"), "0");
  EXPECT_EQ(stream.at("codec_name"), "h264");
  EXPECT_EQ(stream.at("profile"), "Main");
  EXPECT_EQ(stream.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(stream.at("width"), std::to_string(width));
  EXPECT_EQ(stream.at("height"), std::to_string(height));
  EXPECT_EQ(stream.at("nb_read_frames"), std::to_string(frames));
  EXPECT_EQ(stream.at("r_frame_rate"), "24/1");
  EXPECT_EQ(stream.at("has_b_frames"), "0");
}

}  // namespace video_probe
