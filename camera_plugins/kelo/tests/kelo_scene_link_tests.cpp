// The simulated industrial cameras lit by render-sim's scene file, seen through the SDK core: the
// projector's light lands in the camera's lit region only, scaled by exposure and gain, and a scene
// file that says nothing clear is no light.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vrex_camera/CameraFactory.h"
#include "vrex_mvs/SimulatorTesting.h"

namespace {

namespace fs = std::filesystem;

// The simulator reads the variable when it starts, so the path is fixed before any test runs.
const fs::path kSceneDir = [] {
    // The process id keeps test processes running at the same time out of each other's scene
    // files.
    const auto dir = fs::temp_directory_path() / ("vrex-scene-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("VREX_SIM_SCENE", (dir / "scene.json").c_str(), 1);
    ::unsetenv("VREX_MVS_SCENARIO");
    return dir;
}();
// Objects in one source file are initialised from top to bottom, so kSceneDir is ready here.
const fs::path kSceneFile = kSceneDir / "scene.json";
// Registered after kSceneDir was constructed, so the handler runs before that path is destroyed
// and can still use it. The error code keeps a failed removal from throwing during exit.
const int kRemoveSceneDirAtExit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(kSceneDir, ignored);
});

// Scene level 1 and a projector of 24: pattern i adds i + 1 grey levels per ms of exposure.
const char* kScenario = R"({"cameras": [{"serial": "SN1", "transport": "gige", "pixel_formats": ["Mono8"],
    "width": {"value": 64, "min": 16, "max": 256, "inc": 16}, "height": {"value": 48, "min": 16, "max": 256, "inc": 2},
    "exposure_us": {"value": 5000, "min": 20, "max": 1000000}, "free_run_fps": 100,
    "scene_level": 1, "projector_level": 24, "lit_region": {"x": 16, "y": 8, "width": 24, "height": 16}}]})";

// Edges of the scenario's lit region, right and bottom exclusive: 16 + 24 = 40 and 8 + 16 = 24.
constexpr int kLeft = 16, kTop = 8, kRight = 40, kBottom = 24;

// Written beside the file and renamed over it, as render-sim does.
void replaceScene(const std::string& text) {
    // The temporary file lies in the same folder because a rename is atomic within one file system
    // only. The inner scope closes the stream first, so the file is complete when it takes the
    // final name.
    const fs::path temporary = kSceneDir / "scene.json.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, kSceneFile);
}

// Written over the old content in place, keeping the inode.
void rewriteScene(const std::string& text) {
    std::ofstream out(kSceneFile, std::ios::binary | std::ios::trunc);
    out << text;
}

struct FrameLevels {
    int lit = -1;      // the one level of the lit region; -1 when it is not uniform
    int outside = -1;  // the one level of every other pixel (the frame number's bytes aside)
};

// Drives the camera through the core's factory and adapter rather than the plug-in's own classes.
// Each test starts without a scene file and with a freshly loaded scenario.
class SceneLink : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ignored;
        fs::remove_all(kSceneFile, ignored);
        vrex::mvs::testing::loadScenario(kScenario);
        auto& factory = vrex::CameraFactory::getInstance();
        factory.enumerateDevices();  // opening looks the id up in the listed cameras
        camera_ = factory.createCamera("kelo_SN1");
        ASSERT_NE(camera_, nullptr);
        ASSERT_TRUE(camera_->connect()) << camera_->getLastError().message;
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped early; TearDown runs even then.
        if (camera_) camera_->disconnect();
    }

    void set(double exposure_ms, double gain_db) {
        ASSERT_TRUE(camera_->setExposure(exposure_ms)) << camera_->getLastError().message;
        ASSERT_TRUE(camera_->setGain(gain_db)) << camera_->getLastError().message;
    }

    // Reduces a frame to two levels. One pixel from each area sets the expected value, and the
    // first pixel that differs turns it into -1, which no byte can equal, so it stays -1 for the
    // rest of the frame.
    FrameLevels grab() {
        vrex::ImageData frame;
        if (!camera_->captureFrame(frame)) {
            ADD_FAILURE() << camera_->getLastError().message;
            return {};
        }
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        EXPECT_EQ(frame.channels, 1);
        FrameLevels levels;
        levels.lit = frame.data[kTop * frame.stride + kLeft];
        levels.outside = frame.data[frame.stride * 47 + 63];
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                // The first eight bytes of row 0 hold the frame number instead of picture levels.
                if (y == 0 && x < 8) continue;
                const bool lit = x >= kLeft && x < kRight && y >= kTop && y < kBottom;
                int& expected = lit ? levels.lit : levels.outside;
                if (frame.data[y * frame.stride + x] != expected) expected = -1;
            }
        }
        return levels;
    }

    std::shared_ptr<vrex::CameraAdapter> camera_;
};

TEST_F(SceneLink, ProjectorLightLandsInTheLitRegionScaledByExposureAndGain) {
    struct Case {
        const char* scene;
        double exposure_ms;
        double gain_db;
        int lit;
        int outside;
    };
    // The lit level is exposure times gain times (1 + 24 x brightness): 5 ms at 0.4 gives 5 x 10.6
    // = 53, and a null brightness counts as full. Pattern 9 gives 5 x (1 + 10) = 55. 6.0206 dB
    // doubles the signal, so 2.5 ms matches 5 ms. At 20 ms the sum of 500 is cut to 255. Outside,
    // the projector's part is left out.
    const Case cases[] = {
        {R"({"state": "idle", "brightness": null, "projector_id": null, "index": null})", 5, 0, 5, 5},
        {R"({"state": "black", "brightness": null, "projector_id": 1, "index": null})", 5, 0, 5, 5},
        {R"({"state": "white", "brightness": 1.0, "projector_id": 1, "index": null})", 5, 0, 125, 5},
        {R"({"state": "white", "brightness": 0.4, "projector_id": 2, "index": null})", 5, 0, 53, 5},
        {R"({"state": "white", "brightness": null, "projector_id": null, "index": null})", 5, 0, 125, 5},
        {R"({"state": "pattern", "brightness": null, "projector_id": 1, "index": 0})", 5, 0, 10, 5},
        {R"({"state": "pattern", "brightness": null, "projector_id": 1, "index": 9})", 5, 0, 55, 5},
        {R"({"state": "white", "brightness": 1.0})", 8, 0, 200, 8},
        {R"({"state": "white", "brightness": 0.4})", 2.5, 6.0206, 53, 5},
        {R"({"state": "white", "brightness": 1.0})", 20, 0, 255, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene + std::string(" at ") + std::to_string(c.exposure_ms) + " ms");
        set(c.exposure_ms, c.gain_db);
        replaceScene(c.scene);
        const auto levels = grab();
        EXPECT_EQ(levels.lit, c.lit);
        EXPECT_EQ(levels.outside, c.outside);
    }
}

// Both texts have the same length and the file keeps its inode, so neither size nor inode reveals
// the change. The levels are 5 x (1 + 12) = 65 for 0.5 and 5 x (1 + 14.4) = 77 for 0.6, the last
// one through a rename.
TEST_F(SceneLink, AFileRewrittenInPlaceAtTheSameSizeIsReadAgain) {
    set(5, 0);
    rewriteScene(R"({"state": "white", "brightness": 0.4})");
    EXPECT_EQ(grab().lit, 53);
    rewriteScene(R"({"state": "white", "brightness": 0.5})");
    EXPECT_EQ(grab().lit, 65);
    replaceScene(R"({"state": "white", "brightness": 0.6})");
    EXPECT_EQ(grab().lit, 77);
}

TEST_F(SceneLink, AMissingPartialOrMalformedSceneIsNoProjectorLight) {
    struct Case {
        const char* what;
        std::string content;  // ignored for the cases that make no file
    };
    // Correctly closed but 2000 levels deep, next to a case of 100000 brackets that are not
    // closed: a parser that recurses per level could exhaust its stack on such input.
    std::string nested(2000, '[');
    nested += std::string(2000, ']');
    // The binary text is given its length of 5 because it contains a zero byte that would
    // otherwise end it early. The "too large" case is valid JSON followed by 8000 spaces, so its
    // size is the reason it is refused.
    const Case cases[] = {
        {"missing", ""},
        {"empty", ""},
        {"cut short", R"({"state": "white", "bright)"},
        {"not JSON", "white"},
        {"binary", std::string("\xff\xfe\x00\x01\x80", 5)},
        {"an array", R"(["white", 1.0])"},
        {"nested without end", std::string(100000, '[')},
        {"nested deep", nested},
        {"state not text", R"({"state": 3})"},
        {"state unknown", R"({"state": "purple", "brightness": 1.0})"},
        {"brightness text", R"({"state": "white", "brightness": "high"})"},
        {"brightness negative", R"({"state": "white", "brightness": -0.5})"},
        {"pattern without index", R"({"state": "pattern"})"},
        {"pattern index negative", R"({"state": "pattern", "index": -1})"},
        {"pattern index fraction", R"({"state": "pattern", "index": 2.5})"},
        {"pattern index text", R"({"state": "pattern", "index": "3"})"},
        {"too large", R"({"state": "white", "brightness": 1.0})" + std::string(8000, ' ')},
        {"a folder", ""},
    };
    set(5, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lighting the region first shows that the bad scene really switches the light off and
        // that the last good one is not kept.
        replaceScene(R"({"state": "white", "brightness": 1.0})");
        ASSERT_EQ(grab().lit, 125) << "lit before the bad scene";
        const std::string what = c.what;
        if (what == "missing") {
            fs::remove(kSceneFile);
        } else if (what == "a folder") {
            fs::remove(kSceneFile);
            fs::create_directory(kSceneFile);
        } else {
            replaceScene(c.content);
        }
        const auto levels = grab();
        EXPECT_EQ(levels.lit, 5);
        EXPECT_EQ(levels.outside, 5);
        // A file cannot be renamed over a folder, so the folder has to go before the next
        // replaceScene().
        if (what == "a folder") fs::remove(kSceneFile);
    }
    // Pattern 23 adds 24 levels per millisecond, the same as full white: 5 x (1 + 24) = 125.
    replaceScene(R"({"state": "pattern", "index": 23})");
    EXPECT_EQ(grab().lit, 125) << "a good scene after the bad ones lights the region again";
}

}  // namespace
