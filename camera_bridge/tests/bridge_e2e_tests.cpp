// The vrex tool from the staged installation, with ffprobe as the judge of the videos it makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

ChildResult vrex(const TempDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    return runChild(VREX_TOOL, args, dir.path(), env);
}

// The video stream of a file as ffprobe sees it, every frame decoded and counted.
json probeVideo(const TempDir& dir, const fs::path& file) {
    const auto result = runChild("/usr/bin/ffprobe",
                                 {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                  "stream=codec_name,profile,pix_fmt,width,height,nb_read_frames,r_frame_rate,"
                                  "has_b_frames:frame=pict_type",
                                  "-of", "json", file.string()},
                                 dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return json::parse(result.output);
}

TEST(VrexTool, RefusesBadUsage) {
    TempDir dir;
    const std::vector<std::vector<std::string>> bad = {
        {}, {"nonsense"}, {"luma", "0", "480", "24", "x.mp4"}, {"luma", "640", "480", "2x", "x.mp4"},
        {"record", "cam", "-1", "x.mp4"}, {"capture", "cam"},
    };
    for (const auto& args : bad) {
        const auto result = vrex(dir, args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("usage: vrex"), std::string::npos);
    }
}

TEST(VrexTool, PrintsTheVersion) {
    TempDir dir;
    const auto result = vrex(dir, {"version"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "VrexCameraBridge/0.2.0 (VrexCamera SDK 2.0.1)\n");
}

TEST(VrexTool, LumaVideoHasTheProgramsEncoderSettings) {
    TempDir dir;
    const auto result = vrex(dir, {"luma", "640", "480", "24", "out.mp4"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const json probe = probeVideo(dir, dir.path() / "out.mp4");
    const json& stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["profile"], "Main");
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(stream["width"], 640);
    EXPECT_EQ(stream["height"], 480);
    EXPECT_EQ(stream["nb_read_frames"], "24");
    EXPECT_EQ(stream["r_frame_rate"], "24/1");
    EXPECT_EQ(stream["has_b_frames"], 0);
    ASSERT_EQ(probe["frames"].size(), 24u);
    for (const auto& frame : probe["frames"]) EXPECT_NE(frame["pict_type"], "B");
}

TEST(VrexTool, LumaIntoAMissingFolderFailsWithTheLastError) {
    TempDir dir;
    const auto result = vrex(dir, {"luma", "32", "32", "2", "missing/out.mp4"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("vrex_encode_luma_frame_video failed (-5): {\"kind\":\"bridge_error\""),
              std::string::npos)
        << result.output;
}

}  // namespace
