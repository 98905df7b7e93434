// SequenceFrameEncoder: file names, formats and the pixels that land in the images, read back
// with stb_image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
// Behind the test programs' precompiled header, unoptimised, stb's SSE2 paths do not compile; the
// plain C paths decode the same.
#define STBI_NO_SIMD
#include <stb/stb_image.h>

#include "encoder_test_support.h"
#include "vrex_camera/SequenceFrameEncoder.h"
#include "vrex_testing/FileSizeLimit.h"

using namespace encoder_test;
using vrex::ImageData;
using vrex::RecordingStatus;
using vrex::SequenceFrameEncoder;
using vrex::VideoRecordingParams;

namespace {

// Drives the image-sequence encoder through initialize, writeFrame and finalize in a temporary
// folder, then compares what getInfo and the log report with the files on disk. sequenceParams
// turns a path and string options into recording parameters. patternFrame fills frames with bytes
// that framePixel can compute again, and loadImage decodes a written file so that the two can be
// compared pixel by pixel. Where messages are checked, a LogCapture is created before the encoder
// so that its output from initialize onwards is caught.
VideoRecordingParams sequenceParams(const std::filesystem::path& path, std::map<std::string, std::string> options = {}) {
    VideoRecordingParams params;
    params.file_path = path.string();
    params.encoder_type = vrex::VideoEncoderType::ImageSequence;
    params.fps = 24.0;
    params.encoder_options = std::move(options);
    return params;
}

// Channel c of pixel (x, y) as the frame holds it (B, G, R, A order for colour frames).
std::uint8_t framePixel(int x, int y, int c) { return static_cast<std::uint8_t>(20 + 40 * c + 3 * y + (x / 8)); }

// A frame whose rows differ, so that a row read at the wrong offset shows; padding bytes are 0xEE.
ImageData patternFrame(int width, int height, int channels, int padding) {
    // The stride is the pixel bytes plus the padding, and the loops below overwrite pixel bytes
    // alone. With width 24, 3 channels and padding 5 the stride is 77, so row 1 starts at byte 77
    // and not at 72; an encoder that ignored the stride would read shifted rows.
    ImageData frame = makeFrame(width, height, std::vector<std::uint8_t>(channels, 0), width * channels + padding);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) frame.data[y * frame.stride + x * channels + c] = framePixel(x, y, c);
        }
    }
    return frame;
}

// An image decoded into memory that it owns, with rows packed without padding. When decoding
// fails, pixels stays empty, so check the size before indexing.
struct LoadedImage {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> pixels;
};

// The final 0 asks stb_image for the channel count stored in the file, without conversion, so
// channels describes the layout of pixels. The decoder's buffer is copied and then freed here; a
// file that cannot be opened gives width 0.
LoadedImage loadImage(const std::filesystem::path& path) {
    LoadedImage image;
    unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &image.channels, 0);
    if (data) {
        image.pixels.assign(data, data + image.width * image.height * image.channels);
        stbi_image_free(data);
    }
    return image;
}

class SequenceEncoderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files do not carry over between tests.
    // Cases looped over inside one test do share this folder.
    TempDir dir_;
};

// Where the images go and what they are called.
TEST_F(SequenceEncoderTest, NamesFollowPathAndOptions) {
    // A path with an extension, or with a trailing dot, gives folder and name; one without is
    // itself the folder, and the name falls back to "frame" and the format to png. A trailing
    // number is cut from the name: "cap_12" with suffix "_cam1" becomes "cap_cam1_000000.jpg". The
    // options win over the path: "shot.png" with format "JPG" gives "shot_000000.JPG", case kept,
    // and an empty prefix stays empty instead of falling back to "frame".
    const struct {
        const char* path;
        std::map<std::string, std::string> options;
        const char* directory;
        const char* first;
        const char* second;
        const char* log_line;  // expected, or nullptr when neither quality line may appear
    } cases[] = {
        {"out/frame.png", {}, "out", "frame_000000.png", "frame_000001.png", "PNG compression: 3"},
        {"out/cap_12.jpg", {{"suffix", "_cam1"}}, "out", "cap_cam1_000000.jpg", "cap_cam1_000001.jpg", "JPEG quality: 95"},
        {"out/images", {}, "out/images", "frame_000000.png", "frame_000001.png", "PNG compression: 3"},
        {"out/shot.png", {{"format", "JPG"}}, "out", "shot_000000.JPG", "shot_000001.JPG", nullptr},
        {"deep/er/take.", {}, "deep/er", "take_000000.png", "take_000001.png", "PNG compression: 3"},
        {"out/run_a_b.tga", {{"prefix", "scan"}, {"suffix", "_L"}}, "out", "scan_L_000000.tga", "scan_L_000001.tga",
         nullptr},
        {"out/x.bmp", {{"prefix", ""}}, "out", "_000000.bmp", "_000001.bmp", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        SequenceFrameEncoder encoder;
        ASSERT_TRUE(encoder.initialize(sequenceParams(dir_.path() / c.path, c.options)));
        const auto directory = dir_.path() / c.directory;
        // The reported path is the folder that receives the images, not the path that was passed
        // in.
        EXPECT_EQ(encoder.getInfo().file_path, directory.string());
        EXPECT_EQ(encoder.getInfo().status, RecordingStatus::Recording);
        EXPECT_EQ(encoder.getInfo().current_fps, 24.0);
        ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(8, 8, 100)));
        ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(8, 8, 100)));
        EXPECT_TRUE(std::filesystem::is_regular_file(directory / c.first));
        EXPECT_TRUE(std::filesystem::is_regular_file(directory / c.second));
        EXPECT_EQ(loadImage(directory / c.first).width, 8);
        const std::string text = log.text();
        if (c.log_line) {
            EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("JPEG quality"), std::string::npos);
            EXPECT_EQ(text.find("PNG compression"), std::string::npos);
        }
        EXPECT_TRUE(encoder.finalize());
        EXPECT_EQ(encoder.getInfo().frame_count, 2u);
        // The size refresh counts files whose extension is the format, as written.
        EXPECT_EQ(encoder.getInfo().file_size_bytes,
                  std::filesystem::file_size(directory / c.first) + std::filesystem::file_size(directory / c.second));
        // Removes the topmost folder of the case, "deep" for "deep/er". Cases share dir_, and the
        // size sum takes in files already in the folder, so leftovers could upset a later case.
        std::filesystem::remove_all(dir_.path() / std::filesystem::path(c.directory).begin()->string());
    }
    SequenceFrameEncoder encoder;
    ASSERT_TRUE(encoder.initialize(sequenceParams(dir_.path() / "seq")));
    // Six digits are a minimum width: 1234567 keeps its seven digits. The path is available right
    // after initialize, before a frame has been written.
    EXPECT_EQ(encoder.generateFramePath(1234567), (dir_.path() / "seq" / "frame_1234567.png").string());
}

// Every format and channel count, with padded rows: the pixels read back are the frame's, colour
// frames turned from B,G,R(,A) into the R,G,B(,A) of image files.
TEST_F(SequenceEncoderTest, PixelsSurviveInFileOrder) {
    const struct {
        const char* format;
        // Largest difference allowed for one channel byte. The lossless formats must match
        // exactly; JPEG is lossy and may be off by 12.
        int tolerance;
    } formats[] = {{"png", 0}, {"bmp", 0}, {"tga", 0}, {"jpg", 12}};
    constexpr int kWidth = 24;
    constexpr int kHeight = 16;
    for (const auto& f : formats) {
        for (const int channels : {1, 2, 3, 4}) {
            for (const int padding : {0, 5}) {
                SCOPED_TRACE(std::string(f.format) + " channels " + std::to_string(channels) + " padding " +
                             std::to_string(padding));
                // A folder per combination, such as "png3_5", because each run writes its single
                // image as frame_000000.
                const auto directory = dir_.path() / (std::string(f.format) + std::to_string(channels) + "_" +
                                                      std::to_string(padding));
                SequenceFrameEncoder encoder;
                ASSERT_TRUE(encoder.initialize(sequenceParams(directory, {{"format", f.format}})));
                ASSERT_TRUE(encoder.writeFrame(patternFrame(kWidth, kHeight, channels, padding)));
                ASSERT_TRUE(encoder.finalize());

                const LoadedImage image = loadImage(directory / (std::string("frame_000000.") + f.format));
                ASSERT_EQ(image.width, kWidth);
                ASSERT_EQ(image.height, kHeight);
                // The file may hold a different number of channels than the frame, as JPEG has no
                // alpha. This lower bound keeps the reads through got inside the pixel: three
                // values are compared for colour frames, and a further one only when the file has
                // room for it.
                ASSERT_GE(image.channels, channels >= 3 ? 3 : 1);
                int worst = 0;
                for (int y = 0; y < kHeight; ++y) {
                    for (int x = 0; x < kWidth; ++x) {
                        const std::uint8_t* got = &image.pixels[(y * kWidth + x) * image.channels];
                        // Expected values in file order.
                        std::vector<int> expected;
                        if (channels <= 2) {
                            expected.push_back(framePixel(x, y, 0));
                            // The second channel of a two-channel frame is compared only if the
                            // format kept it; otherwise the first channel alone decides.
                            if (image.channels == 2) expected.push_back(framePixel(x, y, 1));
                        } else {
                            // At pixel (0, 0) the frame holds B 20, G 60, R 100 and A 140, so the
                            // file must read 100, 60, 20 and, where alpha is stored, 140.
                            expected = {framePixel(x, y, 2), framePixel(x, y, 1), framePixel(x, y, 0)};
                            if (image.channels == 4) expected.push_back(framePixel(x, y, 3));
                        }
                        for (std::size_t c = 0; c < expected.size(); ++c) {
                            worst = std::max(worst, std::abs(static_cast<int>(got[c]) - expected[c]));
                        }
                    }
                }
                EXPECT_LE(worst, f.tolerance);
            }
        }
    }
}

// Three independent blocks, each with its own log and encoder. They also pin down what counts as
// dropped: an unsupported format and a failed save do, while an invalid frame or channel count is
// refused without touching the counter.
TEST_F(SequenceEncoderTest, RefusedFramesAndFailedWrites) {
    const auto directory = dir_.path() / "out";
    {
        LogCapture log;
        SequenceFrameEncoder encoder;
        // An unknown format passes initialize and shows up at writeFrame, which logs and counts it
        // again for each frame.
        ASSERT_TRUE(encoder.initialize(sequenceParams(directory, {{"format", "gif"}})));
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(8, 8, 1)));
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(8, 8, 1)));
        EXPECT_EQ(encoder.getInfo().dropped_frames, 2u);
        EXPECT_EQ(countOccurrences(log.text(), "Unsupported image format: gif"), 2);
        encoder.finalize();
    }
    {
        LogCapture log;
        SequenceFrameEncoder encoder;
        ASSERT_TRUE(encoder.initialize(sequenceParams(directory)));
        // Pixel data is present here and only the width is wrong, whereas the default-constructed
        // frame below has nothing set.
        ImageData no_width = makeGreyFrame(8, 8, 1);
        no_width.width = 0;
        EXPECT_FALSE(encoder.writeFrame(no_width));
        ImageData nothing;
        EXPECT_FALSE(encoder.writeFrame(nothing));
        EXPECT_EQ(countOccurrences(log.text(), "Invalid ImageData received, skipping"), 2);
        // The image writer takes 1 to 4 channels; anything else is refused before it.
        EXPECT_FALSE(encoder.writeFrame(makeFrame(8, 8, {1, 2, 3, 4, 5})));
        EXPECT_NE(log.text().find("Unsupported channel count: 5"), std::string::npos);
        EXPECT_EQ(encoder.getInfo().dropped_frames, 0u);
        EXPECT_FALSE(std::filesystem::exists(directory / "frame_000000.png"));

        // A file that cannot be created is dropped and its number used again by the next frame.
        std::filesystem::create_directories(directory / "frame_000000.png");
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(8, 8, 1)));
        EXPECT_NE(log.text().find("Failed to save frame: " + (directory / "frame_000000.png").string()),
                  std::string::npos);
        EXPECT_EQ(encoder.getInfo().dropped_frames, 1u);
        // The folder is empty, so a plain remove is enough to free the name for the retry.
        std::filesystem::remove(directory / "frame_000000.png");
        EXPECT_TRUE(encoder.writeFrame(makeGreyFrame(8, 8, 1)));
        EXPECT_TRUE(std::filesystem::is_regular_file(directory / "frame_000000.png"));
        EXPECT_EQ(encoder.getInfo().frame_count, 1u);
        encoder.finalize();
    }
    {
        LogCapture log;
        SequenceFrameEncoder encoder;
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(8, 8, 1)));
        EXPECT_NE(log.text().find("Sequence frame encoder not initialized"), std::string::npos);
        EXPECT_FALSE(encoder.initialize(sequenceParams("")));
        EXPECT_NE(log.text().find("Output path is empty"), std::string::npos);
        // A regular file where the folder should be.
        const auto blocker = dir_.path() / "blocker";
        std::filesystem::create_directories(dir_.path());
        { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
        // The same encoder has already failed one initialize. Reaching the folder error shows that
        // a failed attempt does not leave it counted as initialized.
        EXPECT_FALSE(encoder.initialize(sequenceParams(blocker / "sub" / "a.png")));
        EXPECT_NE(log.text().find("Failed to create output directory: "), std::string::npos);
        EXPECT_FALSE(encoder.isInitialized());
    }
}

// A full disk (a file size limit stands in for it) is a failed save, not a saved image.
TEST_F(SequenceEncoderTest, FullDiskIsAFailedSave) {
    SequenceFrameEncoder encoder;
    ASSERT_TRUE(encoder.initialize(sequenceParams(dir_.path())));
    {
        // A PNG needs 33 bytes for its signature and header chunk alone, so 16 cannot hold one.
        // The limit ends with this block, before the write that must succeed.
        vrex::testing::FileSizeLimit limit(16);
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(64, 64, 7)));
    }
    EXPECT_EQ(encoder.getInfo().dropped_frames, 1u);
    EXPECT_EQ(encoder.getInfo().frame_count, 0u);
    EXPECT_TRUE(encoder.writeFrame(makeGreyFrame(64, 64, 7))) << "the next frame takes the same number";
    EXPECT_GT(std::filesystem::file_size(dir_.path() / "frame_000000.png"), 16u);
    encoder.finalize();
}

TEST_F(SequenceEncoderTest, QualityOptions) {
    // Values outside the range fall back to the default and are not clamped: quality "101" gives
    // 95, not 100, and compression "10" gives 3, not 9. Compression accepts 0, quality does not.
    // Text that is not a number also gives the default, while " 50abc" is read as 50.
    const struct {
        std::map<std::string, std::string> options;
        int quality;
        int compression;
    } cases[] = {
        {{}, 95, 3},
        {{{"quality", "80"}, {"compression", "9"}}, 80, 9},
        {{{"quality", "0"}, {"compression", "10"}}, 95, 3},
        {{{"quality", "101"}, {"compression", "-1"}}, 95, 3},
        {{{"quality", "high"}, {"compression", "0"}}, 95, 0},
        {{{"quality", " 50abc"}}, 50, 3},
    };
    for (const auto& c : cases) {
        SequenceFrameEncoder encoder;
        ASSERT_TRUE(encoder.initialize(sequenceParams(dir_.path() / "q" / "a.jpg", c.options)));
        EXPECT_EQ(encoder.jpegQuality(), c.quality);
        EXPECT_EQ(encoder.pngCompression(), c.compression);
        encoder.finalize();
    }
    // Lower quality gives a smaller JPEG of the same frame.
    std::uintmax_t sizes[2] = {};
    const char* qualities[2] = {"10", "100"};
    for (int i = 0; i < 2; ++i) {
        const auto directory = dir_.path() / ("quality" + std::to_string(i));
        SequenceFrameEncoder encoder;
        ASSERT_TRUE(encoder.initialize(sequenceParams(directory / "a.jpg", {{"quality", qualities[i]}})));
        // At this size framePixel can pass 255 and wrap: 20 + 80 + 189 + 7 = 296 is stored as 40.
        // That does no harm, since only file sizes are compared.
        ASSERT_TRUE(encoder.writeFrame(patternFrame(64, 64, 3, 0)));
        encoder.finalize();
        sizes[i] = std::filesystem::file_size(directory / "a_000000.jpg");
    }
    EXPECT_LT(sizes[0], sizes[1]);
}

TEST_F(SequenceEncoderTest, SizeRefreshEveryTenthImageAndFinalizeOnce) {
    // The folder starts with a 5-byte png and a 3-byte txt. The png belongs in the size sum
    // because its extension is the recording's format; the txt must stay out of it.
    const auto directory = dir_.path() / "sized";
    std::filesystem::create_directories(directory);
    { std::FILE* f = std::fopen((directory / "old.png").c_str(), "w"); std::fputs("12345", f); std::fclose(f); }
    { std::FILE* f = std::fopen((directory / "other.txt").c_str(), "w"); std::fputs("123", f); std::fclose(f); }
    LogCapture log;
    SequenceFrameEncoder encoder;
    ASSERT_TRUE(encoder.initialize(sequenceParams(directory)));
    // A second initialize is refused while recording, and the recording already running goes on
    // unharmed, as the writes below show.
    EXPECT_FALSE(encoder.initialize(sequenceParams(directory)));
    EXPECT_NE(log.text().find("Sequence frame encoder already initialized"), std::string::npos);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 10)));
    // Still 0 after nine images, although old.png was there from the start: the sum is first taken
    // with the tenth image.
    EXPECT_EQ(encoder.getInfo().file_size_bytes, 0u);
    ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 10)));
    std::uintmax_t expected = 5;  // files left by an earlier recording count too
    for (int i = 0; i < 10; ++i) expected += std::filesystem::file_size(encoder.generateFramePath(i));
    EXPECT_EQ(encoder.getInfo().file_size_bytes, expected);
    ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 10)));
    // The eleventh image leaves the size as it was, so between refreshes the reported size lags
    // behind the disk.
    EXPECT_EQ(encoder.getInfo().file_size_bytes, expected);

    EXPECT_TRUE(encoder.finalize());
    // Finalizing again succeeds but does nothing more, which is why the closing log lines are
    // expected once.
    EXPECT_TRUE(encoder.finalize());
    EXPECT_EQ(countOccurrences(log.text(), "Sequence frame encoder finalized"), 1);
    EXPECT_EQ(countOccurrences(log.text(), "Total frames saved: 11"), 1);
    const auto info = encoder.getInfo();
    EXPECT_EQ(info.status, RecordingStatus::Idle);
    EXPECT_EQ(info.frame_count, 11u);
    // finalize refreshes the size itself, which brings in image 10, the one written after the last
    // refresh.
    EXPECT_EQ(info.file_size_bytes, expected + std::filesystem::file_size(encoder.generateFramePath(10)));
    EXPECT_TRUE(info.encoding_backend.empty());

    // A new recording numbers from 0 again.
    ASSERT_TRUE(encoder.initialize(sequenceParams(directory / "again_1.png")));
    ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 10)));
    EXPECT_TRUE(std::filesystem::exists(directory / "again_000000.png"));
}

}  // namespace
