// vrexcam's camera commands, run from a temporary installation whose plugins folder holds the
// fake-camera plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FakeCamera.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/FileSizeLimit.h"
#include "vrex_testing/NonRegularOutputs.h"

namespace fs = std::filesystem;
using vrex::testing::FakeCamera;
using vrex::testing::FakeFrameFormat;

namespace {

class FakeInstallation {
public:
    FakeInstallation() {
        fs::copy_file(VREX_CORE_LIBRARY, root() / fs::path(VREX_CORE_LIBRARY).filename());
        fs::copy_file(VREX_VREXCAM, root() / "vrexcam");
        fs::create_directories(root() / "plugins");
        fs::copy(fs::path(VREX_FIXTURE_PLUGIN_DIR) / "FakeCam", root() / "plugins" / "FakeCam",
                 fs::copy_options::recursive);
    }

    const fs::path& root() const { return dir_.path(); }

    ChildResult vrexcam(const std::vector<std::string>& args) { return runChild(root() / "vrexcam", args, root()); }
    ChildOutputs vrexcamApart(const std::vector<std::string>& args) {
        return runChildApart(root() / "vrexcam", args, root());
    }

private:
    TempDir dir_;
};

struct NetpbmCase {
    const char* device_id;
    FakeFrameFormat format;  // as the fake plug-in serves it
    const char* magic;
};

// The first frame a fake camera delivers is frame 0; colour frames are B,G,R(,A) and the file R,G,B.
TEST(Vrexcam, CaptureWritesOneFrameAsPgmOrPpm) {
    FakeInstallation install;
    const NetpbmCase cases[] = {
        {"fake-grey", {64, 48, 1, 0}, "P5"},
        {"fake-bgr", {32, 24, 3, 4}, "P6"},
        {"fake-bgra", {16, 8, 4, 0}, "P6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_id);
        const auto path = install.root() / (std::string(c.device_id) + ".pnm");
        const auto result = install.vrexcam({"capture", c.device_id, path.string()});
        ASSERT_EQ(result.exit_code, 0) << result.output;

        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, maxval = 0;
        in >> magic >> width >> height >> maxval;
        in.get();
        EXPECT_EQ(magic, c.magic);
        EXPECT_EQ(width, c.format.width);
        EXPECT_EQ(height, c.format.height);
        EXPECT_EQ(maxval, 255);
        const std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int out_channels = c.format.channels == 1 ? 1 : 3;
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width * height * out_channels));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int k = 0; k < out_channels; ++k) {
                    const int source_channel = out_channels == 1 ? 0 : 2 - k;
                    ASSERT_EQ(static_cast<std::uint8_t>(pixels[(y * width + x) * out_channels + k]),
                              FakeCamera::pixel(c.format, 0, x, y, source_channel))
                        << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

// Standard output holds the list alone, to be read by another program; the SDK's log goes to
// standard error.
TEST(Vrexcam, ListWritesOnlyTheCamerasOnStandardOutput) {
    FakeInstallation install;
    const auto result = install.vrexcamApart({"list"});
    ASSERT_EQ(result.exit_code, 0) << result.output << result.error_output;
    std::string expected;
    for (const std::string id : {"fake-grey", "fake-bgr", "fake-bgra", "fake-bars", "fake-dark"}) {
        expected += id + "\tFake camera " + id + "\tVrex tests\tFakeCam\tsw\t\n";
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_NE(result.error_output.find("Logger initialized."), std::string::npos) << result.error_output;
}

TEST(Vrexcam, PreviewPrintsTheLatestFrames) {
    FakeInstallation install;
    // Long enough for the stream's thread to start on a loaded machine (once 0.6 s was not).
    const auto result = install.vrexcam({"preview", "fake-bgr", "2"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("frame 1: 32x24 channels 3 stride 96 timestamp "), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("frame 2: 32x24 channels 3 stride 96 timestamp "), std::string::npos);
    EXPECT_NE(result.output.find(" new frames, "), std::string::npos);
}

// The frame count vrexcam reports, read from "recorded N frames".
long reportedFrames(const std::string& output) {
    const auto at = output.find("recorded ");
    return at == std::string::npos ? -1 : std::stol(output.substr(at + 9));
}

TEST(Vrexcam, RecordWritesAVideoOrAnImageSequence) {
    FakeInstallation install;
    const auto video = install.root() / "bars.mkv";
    // Windows long enough for a loaded machine (0.5 s once gave 8 frames, 0.3 s can give none).
    const auto recorded = install.vrexcam({"record", "fake-bars", "1.5", video.string(), "--container", "mkv", "--fps",
                                           "50", "--option", "preset=ultrafast"});
    ASSERT_EQ(recorded.exit_code, 0) << recorded.output;
    const long frames = reportedFrames(recorded.output);
    EXPECT_GT(frames, 10);
    const auto probe = runChild("/usr/bin/ffprobe",
                                {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", video.string()},
                                install.root());
    EXPECT_EQ(probe.output, "h264,256,64," + std::to_string(frames) + "\n");

    const auto folder = install.root() / "images";
    const auto sequence = install.vrexcam(
        {"record", "fake-bgr", "1", folder.string(), "--encoder", "sequence", "--option", "format=png"});
    ASSERT_EQ(sequence.exit_code, 0) << sequence.output;
    const auto images = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    EXPECT_EQ(images, reportedFrames(sequence.output));
    EXPECT_TRUE(fs::exists(folder / "frame_000000.png"));
}

// A camera that delivers nothing: the encoder never opens its file, so the tool names none on
// standard output and says on standard error why there is none.
TEST(Vrexcam, RecordThatGotNoFrameSaysSoAndNamesNoFile) {
    FakeInstallation install;
    const auto video = install.root() / "dark.mp4";
    const auto result = install.vrexcamApart({"record", "fake-dark", "0.5", video.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.error_output.find("vrexcam: the recording got no frame from fake-dark in 0.5 s; nothing was "
                                       "written to " +
                                       video.string() + " (the camera's last error: Fake camera delivers no frame)"),
              std::string::npos)
        << result.error_output;
    EXPECT_FALSE(fs::exists(video));
}

TEST(Vrexcam, RecordReportsAFailedWrite) {
    FakeInstallation install;
    ChildResult result;
    {
        // A disk that fills up: the video of two seconds outgrows the limit, vrexcam's output does not.
        vrex::testing::FileSizeLimit limit(8192);
        result = install.vrexcam({"record", "fake-grey", "2", (install.root() / "full.mp4").string()});
    }
    EXPECT_EQ(result.exit_code, 1);
    // The encoder's own reason, not a bare "failed to write".
    EXPECT_NE(result.output.find("vrexcam: recording failed: Failed to write packet: File too large"),
              std::string::npos)
        << result.output;

    // A folder that is not there is known before anything starts.
    const auto missing = install.root() / "missing";
    const auto refused = install.vrexcam({"record", "fake-grey", "2", (missing / "x.mp4").string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("vrexcam: cannot start recording: Output folder does not exist: " + missing.string()),
              std::string::npos)
        << refused.output;
}

// A frame goes only to a regular file: a FIFO, a folder or a link at the path is refused at once,
// without waiting for a reader or following the link, and left as it was.
TEST(Vrexcam, CaptureRefusesAnOutputThatIsNoRegularFile) {
    FakeInstallation install;
    const NonRegularOutputs at = makeNonRegularOutputs(install.root(), ".pgm");
    const std::pair<fs::path, std::string> outputs[] = {
        {at.fifo, "vrexcam: Output is not a regular file: " + at.fifo.string()},
        {at.folder, "vrexcam: Output is not a regular file: " + at.folder.string()},
        {at.link, "vrexcam: Output is a link: " + at.link.string()},
    };
    for (const auto& [path, refusal] : outputs) {
        SCOPED_TRACE(path);
        const auto result = runChild(install.root() / "vrexcam", {"capture", "fake-grey", path.string()},
                                     install.root(), {}, std::chrono::seconds(20));
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find(refusal), std::string::npos) << result.output;
    }
    EXPECT_EQ(readFile(at.target), "kept");
}

TEST(Vrexcam, CameraCommandsReportBadInput) {
    FakeInstallation install;
    const auto unknown = install.vrexcam({"capture", "no-such-camera", (install.root() / "x.pgm").string()});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.output.find("cannot create camera: Failed to create camera: no-such-camera (code 4"),
              std::string::npos)
        << unknown.output;
    EXPECT_FALSE(fs::exists(install.root() / "x.pgm"));

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"preview", "fake-grey", "-1"},
             {"preview", "fake-grey", "abc"},
             {"capture", "fake-grey"},
             {"record", "fake-grey", "0", "x.mp4"},
             {"record", "fake-grey", "1", "x.mp4", "--codec", "vp9"},
             {"record", "fake-grey", "1", "x.mp4", "--option", "=1"},
             {"record", "fake-grey", "1", "x.mp4", "--fps"}}) {
        const auto bad = install.vrexcam(args);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_NE(bad.output.find("usage: vrexcam"), std::string::npos);
    }
}

}  // namespace
