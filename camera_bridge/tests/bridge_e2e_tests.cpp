// The vrex tool from the staged installation, with ffprobe as the judge of the videos it makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/NonRegularOutputs.h"
#include "vrex_testing/StageCopy.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Relative file names in the arguments, such as "out.mp4", land in the test's own temporary
// folder, which is why tests look for results under dir.path(). The map adds environment settings
// for the child; only the simulated camera tests fill it.
ChildResult vrex(const TempDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    return runChild(VREX_TOOL, args, dir.path(), env);
}

// The recording statistics line that vrex info and vrex record print (the SDK logs around it).
json recordingDocument(const std::string& output) {
    // The leading newline in the pattern makes the match begin at the start of a line, so the same
    // text in the middle of a log line is not taken. The + 1 below then skips that newline. If no
    // newline follows the document, the length computed from npos is huge and substr cuts it at
    // the end of the output.
    const auto start = output.find("\n{\"status\":");
    // The ASSERT_ macros return without a value, so they cannot be used in a function that returns
    // json. The failure is recorded here and the next line leaves by hand.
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
    // The whole output is parsed as JSON, so "-v error" is needed to keep the banner out of it.
    // "-count_frames" makes ffprobe decode the stream and fill in nb_read_frames, and
    // "frame=pict_type" adds a "frames" array with one entry per decoded frame.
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
    // In turn: no command, an unknown command, a zero width, a frame count with trailing letters,
    // a negative duration and a missing output name. Each must end in exit code 2 with the usage
    // text, while failures at work end in 1.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"nonsense"}, {"luma", "0", "480", "24", "x.mp4"}, {"luma", "640", "480", "2x", "x.mp4"},
        {"record", "cam", "-1", "x.mp4"}, {"capture", "cam"},
    };
    for (const auto& args : bad) {
        const auto result = vrex(dir, args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("usage: vrex"), std::string::npos);
    }
    // Sizes whose product wraps 64 bits, or exceeds the 2 GiB block in any one step.
    const std::vector<std::vector<std::string>> too_large = {
        {"luma", "2097152", "2097152", "4194304", "x.mp4"},
        {"luma", "65536", "65536", "1", "x.mp4"},
        {"luma", "1024", "1024", "4096", "x.mp4"},
    };
    for (const auto& args : too_large) {
        const auto result = vrex(dir, args);
        EXPECT_EQ(result.exit_code, 2) << args[1] << "x" << args[2] << "x" << args[3] << ": " << result.output;
        EXPECT_NE(result.output.find("exceed the 2 GiB limit"), std::string::npos) << result.output;
        // The refusal has to come before the output is created, or a rejected call would leave an
        // empty file behind.
        EXPECT_FALSE(fs::exists(dir.path() / "x.mp4"));
    }
}

TEST(VrexTool, PrintsTheVersion) {
    TempDir dir;
    const auto result = vrex(dir, {"version"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The comparison is exact, so this command may print nothing else, not even a log line, and
    // the text here has to change with either version number.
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
    // ffprobe writes this count as a JSON string, unlike width and height, so comparing it with
    // the number 24 would fail.
    EXPECT_EQ(stream["nb_read_frames"], "24");
    EXPECT_EQ(stream["r_frame_rate"], "24/1");
    EXPECT_EQ(stream["has_b_frames"], 0);
    // Without this check an empty frame list would pass the loop below, which would then have
    // nothing to compare.
    ASSERT_EQ(probe["frames"].size(), 24u);
    for (const auto& frame : probe["frames"]) EXPECT_NE(frame["pict_type"], "B");
}

TEST(VrexTool, LumaIntoAMissingFolderIsRefusedBeforeEncoding) {
    TempDir dir;
    const auto result = vrex(dir, {"luma", "32", "32", "2", "missing/out.mp4"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    // The folder appears in the message as it was given, relative and without the file name.
    EXPECT_NE(result.output.find("vrex_encode_luma_frame_video failed (-4): {\"kind\":\"bridge_error\","
                                 "\"message\":\"Output folder does not exist: missing\""),
              std::string::npos)
        << result.output;
}

// Simulated cameras of the real plug-ins: a USB webcam and a virtual camera on the root bus.
const char* kUsbScenario = R"({"devices": [
  {"id": "webcam", "name": "Bench \"HD\" Webcam",
   "path": "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#7&1&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global",
   "formats": [{"width": 320, "height": 240, "fps": 30}]},
  {"id": "virtual", "name": "Virtual Camera",
   "path": "\\\\?\\root#image#0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global",
   "formats": [{"width": 320, "height": 240, "fps": 30}]}]})";

// And an industrial GigE camera.
const char* kIndustrialScenario = R"({"cameras": [
  {"serial": "KB1", "transport": "gige", "model": "Bench GigE", "pixel_formats": ["BGR8"],
   "width": {"value": 320, "min": 64, "max": 640, "inc": 16},
   "height": {"value": 240, "min": 64, "max": 480, "inc": 2},
   "exposure_us": {"value": 10000, "min": 20, "max": 1000000}, "gain": {"value": 0, "min": 0, "max": 24},
   "frame_rate": {"value": 30, "min": 1, "max": 60}, "free_run_fps": 30, "scene_level": 10}]})";

class SimulatedCameras : public ::testing::Test {
protected:
    void SetUp() override {
        // The scenario files must exist and their paths be in env_ before the tool starts. A test
        // that calls runChild directly instead of run() has to pass env_ itself, or the tool will
        // not get these scenarios.
        env_["VREX_DSHOW_SCENARIO"] = writeScenario("usb.json", kUsbScenario);
        env_["VREX_MVS_SCENARIO"] = writeScenario("industrial.json", kIndustrialScenario);
    }
    ChildResult run(const std::vector<std::string>& args) { return vrex(dir_, args, env_); }

    std::string writeScenario(const char* name, const char* text) {
        const fs::path path = dir_.path() / name;
        std::FILE* file = std::fopen(path.c_str(), "w");
        // A file that cannot be opened marks the test as failed, but the path is still returned,
        // since a function with a return value cannot use ASSERT_NE.
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fputs(text, file);
            std::fclose(file);
        }
        return path.string();
    }

    // The id the plug-ins gave the camera of that name.
    std::string deviceIdOf(const std::string& name);

    TempDir dir_;
    std::map<std::string, std::string> env_;
};

// The one line of the device list (the SDK logs around it).
json deviceList(const std::string& output) {
    // Searching for "[{" rather than a lone bracket keeps a log line that merely starts with "["
    // from being taken for the list. An empty list has no brace, so it needs the second search; it
    // parses to an empty array and is no failure.
    auto start = output.find("\n[{");
    if (start == std::string::npos) start = output.find("\n[]");
    EXPECT_NE(start, std::string::npos) << output;
    if (start == std::string::npos) return json::array();
    return json::parse(output.substr(start + 1, output.find('\n', start + 1) - start - 1));
}

// Defined outside the class because deviceList is declared only after it. Every call starts the
// tool once, and the id found is then handed to another run, so ids must stay the same between
// processes. With two cameras of one name the first listed wins. An unknown name gives an empty
// string, which callers check before going on.
std::string SimulatedCameras::deviceIdOf(const std::string& name) {
    for (const auto& device : deviceList(run({"list"}).output)) {
        if (device["device_name"] == name) return device["device_id"];
    }
    ADD_FAILURE() << "no camera named " << name;
    return "";
}

// Standard output holds the list alone, for another program to read (`vrex list | jq`); what the
// libraries log goes to standard error.
TEST_F(SimulatedCameras, ListShowsEveryCameraAsOneJsonArray) {
    const auto result = runChildApart(VREX_TOOL, {"list"}, dir_.path(), env_);
    ASSERT_EQ(result.exit_code, 0) << result.output << result.error_output;
    // Checked before parsing, so that a stray log line on standard output fails with the text
    // shown rather than with a parse exception.
    ASSERT_TRUE(json::accept(result.output)) << result.output;
    // This shows that the libraries did log during the run, so a clean standard output is not just
    // the result of silence.
    EXPECT_NE(result.error_output.find("Logger initialized."), std::string::npos) << result.error_output;
    const json devices = json::parse(result.output);
    std::map<std::string, json> by_name;
    for (const auto& device : devices) by_name[device["device_name"]] = device;
    // The count is checked first because operator[] on the map would insert a null entry for a
    // missing name and hide the real cause.
    ASSERT_EQ(by_name.count("Bench \"HD\" Webcam"), 1u) << devices.dump();
    ASSERT_EQ(by_name.count("Virtual Camera"), 1u) << devices.dump();
    const json& webcam = by_name["Bench \"HD\" Webcam"];
    EXPECT_EQ(webcam["plugin_id"], "Dunmore");
    EXPECT_EQ(webcam["bus_type"], "usb");
    EXPECT_EQ(webcam["is_virtual"], false);
    EXPECT_EQ(by_name["Virtual Camera"]["bus_type"], "root");
    EXPECT_EQ(by_name["Virtual Camera"]["is_virtual"], true);
    ASSERT_EQ(by_name.count("Kelo Camera KB1"), 1u) << devices.dump();
    EXPECT_EQ(by_name["Kelo Camera KB1"]["plugin_id"], "KeloCamera");
    EXPECT_EQ(by_name["Kelo Camera KB1"]["bus_type"], "gige");
    EXPECT_EQ(by_name["Kelo Camera KB1"]["is_virtual"], false);
    for (const auto& device : devices) {
        const std::string bus = device["bus_type"];
        // Ties the flag to the bus for whatever cameras are listed: root, swd and sw count as
        // virtual, every other bus does not.
        EXPECT_EQ(device["is_virtual"], bus == "root" || bus == "swd" || bus == "sw") << device.dump();
        // Adding a field to the listing, or dropping one, has to be matched here.
        EXPECT_EQ(device.size(), 7u);
    }
}

// A FIFO where a plug-in's library would be is no library: the listing is not held by it, and the
// cameras of the other plug-ins are listed.
TEST_F(SimulatedCameras, AFifoAtAPluginsFileNameHoldsNoListing) {
    const fs::path install = dir_.path() / "install";
    // A private copy of the installation lets the test add to the plug-in folder without changing
    // the stage that other tests run from. The copied tool is the one started below.
    copyStaged(VREX_STAGE_DIR, install, {"bin", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"});
    fs::create_directories(install / "plugins" / "Aaa");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The limit of 20 seconds on the run turns such a hang into a failure.
    ASSERT_EQ(::mkfifo((install / "plugins" / "Aaa" / "AaaPlugin.so").c_str(), 0600), 0);
    const auto result = runChild(install / "bin" / "vrex", {"list"}, dir_.path(), env_, std::chrono::seconds(20));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    bool industrial = false;
    for (const auto& device : deviceList(result.output))
        industrial = industrial || device["device_name"] == "Kelo Camera KB1";
    EXPECT_TRUE(industrial) << result.output;
}

TEST_F(SimulatedCameras, RecordingFrameCountMatchesTheVideo) {
    // Both rounds write rec.mp4 in the same folder, so the second recording also has to replace an
    // existing file. Both scenarios use 320x240, which lets one set of size checks serve for both.
    for (const char* name : {"Bench \"HD\" Webcam", "Kelo Camera KB1"}) {
        SCOPED_TRACE(name);
        const std::string id = deviceIdOf(name);
        ASSERT_FALSE(id.empty());
        const auto result = run({"record", id, "1", "rec.mp4"});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const json info = recordingDocument(result.output);
        EXPECT_EQ(info["status"], 0);
        EXPECT_EQ(info["file_path"], "rec.mp4");
        const std::uint64_t frames = info["frame_count"];
        // Both cameras are set to 30 frames per second, so a bound of 10 leaves ample room for a
        // slow start while still catching a recording that stalls.
        EXPECT_GT(frames, 10u);
        const json probe = probeVideo(dir_, dir_.path() / "rec.mp4");
        const json& stream = probe["streams"][0];
        EXPECT_EQ(stream["codec_name"], "h264");
        EXPECT_EQ(stream["width"], 320);
        EXPECT_EQ(stream["height"], 240);
        // The count the tool reports must equal the frames ffprobe decodes, so a frame that is
        // counted but never reaches the file shows up here.
        EXPECT_EQ(stream["nb_read_frames"], std::to_string(frames));
    }
}

// A recording of no time at all: either a frame made it and the file is there, or the tool fails
// and says why; never success without the file its info names.
TEST_F(SimulatedCameras, ARecordingOfNoTimeEndsInAFileOrAFailure) {
    const std::string id = deviceIdOf("Kelo Camera KB1");
    ASSERT_FALSE(id.empty());
    const auto result = run({"record", id, "0", "none.mp4"});
    // Which branch runs depends on whether a frame arrives before the stop, so the test accepts
    // both outcomes and holds each to its own rules.
    if (result.exit_code == 0) {
        EXPECT_TRUE(fs::is_regular_file(dir_.path() / "none.mp4")) << result.output;
        EXPECT_GT(recordingDocument(result.output)["frame_count"].get<std::uint64_t>(), 0u) << result.output;
    } else {
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(
            result.output.find("vrex_stop_recording failed (-1): {\"kind\":\"bridge_error\",\"message\":\"Recording "
                               "stopped before its first frame"),
            std::string::npos)
            << result.output;
        EXPECT_FALSE(fs::exists(dir_.path() / "none.mp4"));
    }
}

TEST(VrexTool, CaptureWritesTheFrameAsAPortablePixmap) {
    TempDir dir;
    const auto result = fixtureVrex(dir, {"capture", "fixture-ok", "frame.ppm"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // A row has 64 * 3 = 192 bytes of pixels, so a stride of 196 means 4 bytes of padding per row,
    // which the writer has to skip.
    EXPECT_NE(result.output.find("width=64 height=48 channels=3 stride=196"), std::string::npos) << result.output;
    const std::string image = readFile(dir.path() / "frame.ppm");
    const std::string header = "P6\n64 48\n255\n";
    // The header is 13 bytes and the pixels 64 * 48 * 3 = 9216, 9229 in all. Writing whole strides
    // would give 196 * 48 = 9408 bytes of image instead.
    ASSERT_EQ(image.size(), header.size() + 64 * 48 * 3);
    EXPECT_EQ(image.substr(0, header.size()), header);
    // The search starts behind the header and looks for the padding's byte value. It relies on no
    // pixel of the test frame having that value.
    EXPECT_EQ(image.find('\xAB', header.size()), std::string::npos) << "row padding is not part of the image";
}

// A frame goes only to a regular file, opened as the bridge opens a recording's output: a FIFO, a
// folder, a link or a device at the path is refused at once, before the camera takes a frame, and
// left as it was.
TEST(VrexTool, CaptureRefusesAnOutputThatIsNoRegularFile) {
    TempDir dir;
    const NonRegularOutputs at = makeNonRegularOutputs(dir.path(), ".ppm");
    const std::pair<fs::path, std::string> outputs[] = {
        {at.fifo, "vrex: Output is not a regular file: " + at.fifo.string()},
        {at.folder, "vrex: Output is not a regular file: " + at.folder.string()},
        {at.link, "vrex: Output is a link: " + at.link.string()},
        {"/dev/null", "vrex: Output is not a regular file: /dev/null"},
    };
    for (const auto& [path, refusal] : outputs) {
        SCOPED_TRACE(path);
        // Opening a FIFO for writing can block for want of a reader, so the time limit makes a
        // hang fail the test.
        const auto result = runChild(VREX_FIXTURE_TOOL, {"capture", "fixture-ok", path.string()}, dir.path(), {},
                                     std::chrono::seconds(20));
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find(refusal), std::string::npos) << result.output;
        // A successful capture prints its "width=" line, so the absence of that text shows that no
        // frame was taken.
        EXPECT_EQ(result.output.find("width="), std::string::npos) << "a frame was taken: " << result.output;
    }
    // The link's target must still have its old content, which shows that the tool did not write
    // through the link.
    EXPECT_EQ(readFile(at.target), "kept");
}

TEST(VrexTool, CameraFailuresPrintTheLastError) {
    TempDir dir;
    const auto unknown = fixtureVrex(dir, {"capture", "no-such-camera", "frame.ppm"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.output.find("vrex_open_camera failed (-2): {\"kind\":\"bridge_error\",\"message\":\"Failed "
                                  "to create camera\""),
              std::string::npos)
        << unknown.output;
    // The output, opened before the camera, is not left behind empty; one that was there is kept.
    EXPECT_FALSE(fs::exists(dir.path() / "frame.ppm"));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool runs.
    std::ofstream(dir.path() / "earlier.ppm") << "an earlier frame";
    EXPECT_EQ(fixtureVrex(dir, {"capture", "no-such-camera", "earlier.ppm"}).exit_code, 1);
    // The output is opened before the camera, so opening it must not empty an existing file; its
    // content may be replaced only once there is a frame to write.
    EXPECT_EQ(readFile(dir.path() / "earlier.ppm"), "an earlier frame");
    const auto mute = fixtureVrex(dir, {"info", "fixture-mute"});
    EXPECT_EQ(mute.exit_code, 1);
    // The kind differs from the case above: a camera that opens but fails to connect reports
    // "camera_error", while an id that cannot be opened reports "bridge_error".
    EXPECT_NE(mute.output.find("vrex_connect failed (-1): {\"kind\":\"camera_error\""), std::string::npos)
        << mute.output;
}

TEST(VrexTool, InfoShowsSettingsAndRecordingStatistics) {
    TempDir dir;
    const auto result = fixtureVrex(dir, {"info", "fixture-ok"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // The newline at the end of the pattern fixes gain as the last item, so a setting appended to
    // this line would fail the test.
    EXPECT_NE(result.output.find("device=fixture-ok width=64 height=48 fps=100 exposure_ms=10 gain=1\n"),
              std::string::npos)
        << result.output;
    // Nothing has been recorded in this run, yet the statistics document must still be printed,
    // with a count of zero.
    EXPECT_EQ(recordingDocument(result.output)["frame_count"], 0);
}

}  // namespace
