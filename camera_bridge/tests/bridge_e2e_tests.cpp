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

// The recording statistics line that vrex info and vrex record print (the SDK logs around it).
json recordingDocument(const std::string& output) {
    const auto start = output.find("\n{\"status\":");
    EXPECT_NE(start, std::string::npos) << output;
    if (start == std::string::npos) return json::object();
    return json::parse(output.substr(start + 1, output.find('\n', start + 1) - start - 1));
}

// The same tool in the bridge's test installation, whose only plug-in is the test plug-in.
ChildResult fixtureVrex(const TempDir& dir, const std::vector<std::string>& args) {
    return runChild(VREX_FIXTURE_TOOL, args, dir.path());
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

TEST(VrexTool, CaptureWritesTheFrameAsAPortablePixmap) {
    TempDir dir;
    const auto result = fixtureVrex(dir, {"capture", "fixture-ok", "frame.ppm"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("width=64 height=48 channels=3 stride=196"), std::string::npos) << result.output;
    const std::string image = readFile(dir.path() / "frame.ppm");
    const std::string header = "P6\n64 48\n255\n";
    ASSERT_EQ(image.size(), header.size() + 64 * 48 * 3);
    EXPECT_EQ(image.substr(0, header.size()), header);
    EXPECT_EQ(image.find('\xAB', header.size()), std::string::npos) << "row padding is not part of the image";
}

TEST(VrexTool, CameraFailuresPrintTheLastError) {
    TempDir dir;
    const auto unknown = fixtureVrex(dir, {"capture", "no-such-camera", "frame.ppm"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.output.find("vrex_open_camera failed (-2): {\"kind\":\"bridge_error\",\"message\":\"Failed "
                                  "to create camera\""),
              std::string::npos)
        << unknown.output;
    const auto mute = fixtureVrex(dir, {"info", "fixture-mute"});
    EXPECT_EQ(mute.exit_code, 1);
    EXPECT_NE(mute.output.find("vrex_connect failed (-1): {\"kind\":\"camera_error\""), std::string::npos)
        << mute.output;
}

TEST(VrexTool, InfoShowsSettingsAndRecordingStatistics) {
    TempDir dir;
    const auto result = fixtureVrex(dir, {"info", "fixture-ok"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("device=fixture-ok width=64 height=48 fps=100 exposure_ms=10 gain=1\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(recordingDocument(result.output)["frame_count"], 0);
}

}  // namespace
