// FFmpegVideoEncoder against the real FFmpeg libraries, with ffprobe and ffmpeg as the oracle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "encoder_test_support.h"
#include "vrex_camera/FFmpegVideoEncoder.h"
#include "vrex_camera/SequenceFrameEncoder.h"
#include "vrex_testing/FifoRelease.h"
#include "vrex_testing/FileSizeLimit.h"

using namespace encoder_test;
using vrex::FFmpegVideoEncoder;
using vrex::ImageData;
using vrex::RecordingStatus;
using vrex::VideoCodec;
using vrex::VideoContainer;
using vrex::VideoRecordingParams;

// x264 and x265 keep a few allocations for the life of the process; the leak checker of the
// sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx264.so\nleak:libx265.so\n"; }

namespace {

// The settings the bridge uses for the luma videos of a capture.
VideoRecordingParams lumaParams(const std::filesystem::path& file) {
    VideoRecordingParams params;
    params.file_path = file.string();
    params.fps = 24.0;
    params.channels = 1;
    params.encoder_options = {{"crf", "12"},         {"gop", "24"},       {"bf", "0"},
                              {"preset", "slow"},    {"pix_fmt", "yuv420p"}, {"profile", "main"}};
    return params;
}

VideoRecordingParams fastParams(const std::filesystem::path& file, double fps = 30.0) {
    VideoRecordingParams params;
    params.file_path = file.string();
    params.fps = fps;
    params.encoder_options = {{"preset", "ultrafast"}};
    return params;
}

double meanOf(const std::string& bytes, std::size_t offset, std::size_t length, std::size_t step = 1,
              std::size_t phase = 0) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = offset + phase; i < offset + length; i += step, ++count) {
        sum += static_cast<unsigned char>(bytes[i]);
    }
    return count == 0 ? -1.0 : sum / static_cast<double>(count);
}

class FFmpegEncoderTest : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    // Encodes `frames` grey frames of the given size and levels 0, 1, 2, ... times `step`.
    void encodeGrey(FFmpegVideoEncoder& encoder, int count, int width = 64, int height = 48) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(width, height, static_cast<std::uint8_t>(i % 256))))
                << encoder.getInfo().error_message;
        }
    }

    TempDir dir_;
};

TEST_F(FFmpegEncoderTest, LumaSettingsRoundTripKeepsLevelsInOrder) {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr int kFrames = 24;
    const auto path = file("luma.mp4");
    FFmpegVideoEncoder encoder;
    ASSERT_TRUE(encoder.initialize(lumaParams(path)));
    std::vector<int> levels;
    for (int i = 0; i < kFrames; ++i) {
        levels.push_back(16 + i * 9);
        const auto timestamp = static_cast<std::int64_t>(1000000.0 / 24.0 * i);
        ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(kWidth, kHeight, static_cast<std::uint8_t>(levels.back()), timestamp)))
            << encoder.getInfo().error_message;
    }
    ASSERT_TRUE(encoder.finalize()) << encoder.getInfo().error_message;
    EXPECT_FALSE(encoder.isInitialized());

    const auto info = encoder.getInfo();
    EXPECT_EQ(info.status, RecordingStatus::Idle);
    EXPECT_EQ(info.frame_count, 24u);
    EXPECT_EQ(info.duration_ms, 1000u);
    EXPECT_EQ(info.dropped_frames, 0u);
    EXPECT_EQ(info.file_size_bytes, std::filesystem::file_size(path));
    EXPECT_NEAR(info.current_fps, 24.0, 0.01);
    EXPECT_TRUE(info.error_message.empty());
    EXPECT_EQ(encoder.getBackendName(), "x264 (CPU)");

    auto probed = probe(path);
    EXPECT_EQ(probed["codec_name"], "h264");
    EXPECT_EQ(probed["profile"], "Main");
    EXPECT_EQ(probed["pix_fmt"], "yuv420p");
    EXPECT_EQ(probed["nb_read_frames"], "24");
    EXPECT_EQ(probed["r_frame_rate"], "24/1");
    EXPECT_EQ(probed["has_b_frames"], "0");
    const std::string types = pictureTypes(path);
    EXPECT_EQ(types.size(), 24u);
    EXPECT_EQ(types.find('B'), std::string::npos) << types;
    EXPECT_EQ(types[0], 'I');

    const std::string raw = decodeRaw(path, "gray");
    const std::size_t frame_bytes = kWidth * kHeight;
    ASSERT_EQ(raw.size(), frame_bytes * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_NEAR(meanOf(raw, i * frame_bytes, frame_bytes), levels[i], 1.5) << "frame " << i;
    }
}

// Codec, container and input layout variants. Colour frames are B,G,R(,A): the decoded RGB
// shows each channel where it belongs.
struct VariantCase {
    const char* name;
    VideoCodec codec;
    VideoContainer container;
    std::vector<std::uint8_t> pixel;
    const char* codec_name;
    const char* format_name;
};

class FFmpegVariantTest : public FFmpegEncoderTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(FFmpegVariantTest, EncodesDecodableVideo) {
    const auto& c = GetParam();
    const auto path = file(std::string("variant.") + c.name);
    auto params = fastParams(path, 25.0);
    params.codec = c.codec;
    params.container = c.container;
    FFmpegVideoEncoder encoder;
    ASSERT_TRUE(encoder.initialize(params));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(encoder.writeFrame(makeFrame(64, 48, c.pixel))) << encoder.getInfo().error_message;
    }
    ASSERT_TRUE(encoder.finalize()) << encoder.getInfo().error_message;

    auto probed = probe(path);
    EXPECT_EQ(probed["codec_name"], c.codec_name);
    EXPECT_NE(probed["format_name"].find(c.format_name), std::string::npos) << probed["format_name"];
    EXPECT_EQ(probed["nb_read_frames"], "10");
    EXPECT_EQ(probed["width"], "64");

    const std::string rgb = decodeRaw(path, "rgb24");
    const std::size_t frame_bytes = 64 * 48 * 3;
    ASSERT_EQ(rgb.size(), frame_bytes * 10);
    const bool grey = c.pixel.size() == 1;
    const double expected_r = grey ? c.pixel[0] : c.pixel[2];
    const double expected_g = grey ? c.pixel[0] : c.pixel[1];
    const double expected_b = grey ? c.pixel[0] : c.pixel[0];
    const std::size_t last = 9 * frame_bytes;
    EXPECT_NEAR(meanOf(rgb, last, frame_bytes, 3, 0), expected_r, 8.0);
    EXPECT_NEAR(meanOf(rgb, last, frame_bytes, 3, 1), expected_g, 8.0);
    EXPECT_NEAR(meanOf(rgb, last, frame_bytes, 3, 2), expected_b, 8.0);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FFmpegVariantTest,
    ::testing::Values(VariantCase{"h265.mp4", VideoCodec::H265, VideoContainer::MP4, {90}, "hevc", "mp4"},
                      VariantCase{"h264.mkv", VideoCodec::H264, VideoContainer::MKV, {150}, "h264", "matroska"},
                      VariantCase{"h265.mkv", VideoCodec::H265, VideoContainer::MKV, {60}, "hevc", "matroska"},
                      VariantCase{"h264.avi", VideoCodec::H264, VideoContainer::AVI, {200}, "h264", "avi"},
                      VariantCase{"bgr.mp4", VideoCodec::H264, VideoContainer::MP4, {200, 120, 40}, "h264", "mp4"},
                      VariantCase{"bgra.mkv", VideoCodec::H264, VideoContainer::MKV, {30, 100, 220, 255}, "h264",
                                  "matroska"},
                      // An unknown container value falls back to MP4.
                      VariantCase{"other.mp4", VideoCodec::H264, static_cast<VideoContainer>(7), {128}, "h264",
                                  "mp4"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == '.') ch = '_';
        }
        return name;
    });

// Frame rates become an integer time base: rounded, at least 1, and clamped when absurd.
// Who may read a recording or an image sequence is the caller's choice: what the encoders create
// takes the modes the caller's umask leaves (files 0666, folders 0777 before it), and a file that is
// there keeps its mode when it is written again.
TEST_F(FFmpegEncoderTest, RecordingsAndImagesTakeTheModesTheirCallerChose) {
    const auto modeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    struct Row {
        const char* what;
        std::filesystem::path output;  // handed to the encoder
        std::filesystem::path written; // the file it makes first
        std::filesystem::path folder;  // made by the encoder, none when it makes none
    };
    const Row rows[] = {
        {"recording", file("recording.mp4"), file("recording.mp4"), {}},
        {"image sequence", file("seq/new/shot.png"), file("seq/new/shot_000000.png"), file("seq")},
    };
    struct UmaskGuard {  // the caller's umask comes back however the test ends
        mode_t saved;
        ~UmaskGuard() { ::umask(saved); }
    } umask_guard{::umask(027)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const bool earlier : {false, true}) {
            if (earlier) {
                ASSERT_EQ(::chmod(row.written.c_str(), 0664), 0);
            }
            std::unique_ptr<vrex::VideoEncoder> encoder;
            VideoRecordingParams params = fastParams(row.output);
            if (row.folder.empty()) {
                encoder = std::make_unique<FFmpegVideoEncoder>();
            } else {
                encoder = std::make_unique<vrex::SequenceFrameEncoder>();
                params.encoder_type = vrex::VideoEncoderType::ImageSequence;
            }
            ASSERT_TRUE(encoder->initialize(params));
            ASSERT_TRUE(encoder->writeFrame(makeGreyFrame(64, 48, 90))) << encoder->getInfo().error_message;
            ASSERT_TRUE(encoder->finalize());
            EXPECT_EQ(modeOf(row.written), earlier ? 0664u : 0640u);
            if (!row.folder.empty()) {
                EXPECT_EQ(modeOf(row.folder), 0750u);
                EXPECT_EQ(modeOf(row.written.parent_path()), 0750u);
            }
        }
    }
}

// An output replaced after the start, before the first frame reaches it (a FIFO with or without a
// reader, a link to another file): that frame fails at once with the reason, nothing waits for the
// FIFO's reader and nothing reaches the link's target. The next frame may try again.
TEST_F(FFmpegEncoderTest, AnOutputReplacedBeforeTheFirstFrameIsRefusedAtOnce) {
    const auto target = file("target.txt");
    { std::ofstream(target) << "kept"; }
    int reader = -1;  // holds the FIFO that has a reader open
    const struct {
        const char* what;
        std::function<bool(const std::filesystem::path&)> replace;
        std::string refusal;
    } replacements[] = {
        {"fifo", [](const auto& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, "Output is not a regular file: "},
        {"read fifo",
         [&](const auto& path) {
             if (::mkfifo(path.c_str(), 0600) != 0) return false;
             reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return reader >= 0;
         },
         "Output is not a regular file: "},
        {"link", [&](const auto& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }, "Output is a link: "},
    };
    for (const bool sequence : {false, true}) {
        for (const auto& r : replacements) {
            SCOPED_TRACE(std::string(sequence ? "image sequence, " : "video, ") + r.what);
            const std::string name = std::string(r.what) + (sequence ? "_seq" : "");
            std::unique_ptr<vrex::VideoEncoder> encoder;
            VideoRecordingParams params = fastParams(file(name + ".mp4"));
            std::filesystem::path output = params.file_path;
            if (sequence) {
                encoder = std::make_unique<vrex::SequenceFrameEncoder>();
                params.file_path = file(name + "_0.png").string();  // images name_000000.png and on
                params.encoder_type = vrex::VideoEncoderType::ImageSequence;
                output = file(name + "_000000.png");
            } else {
                encoder = std::make_unique<FFmpegVideoEncoder>();
            }
            LogCapture log;
            ASSERT_TRUE(encoder->initialize(params));
            ASSERT_TRUE(r.replace(output)) << std::strerror(errno);

            const auto written = vrex::testing::callReleasingFifo<bool>(
                output, [&] { return encoder->writeFrame(makeGreyFrame(64, 48, 90)); });
            EXPECT_TRUE(written.returned_in_time) << "the frame was not refused within 10 s";
            EXPECT_FALSE(written.value);
            const std::string refusal = r.refusal + output.string();
            if (sequence) {
                EXPECT_EQ(encoder->getInfo().dropped_frames, 1u);
                EXPECT_NE(log.text().find(refusal), std::string::npos) << log.text();
            } else {
                EXPECT_EQ(encoder->getInfo().error_message, "Failed to open output file: " + refusal);
            }
            EXPECT_TRUE(encoder->finalize());
            EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(output)));
            if (reader >= 0) ::close(std::exchange(reader, -1));
        }
    }
    EXPECT_EQ(readFile(target), "kept") << "nothing was written through a link";
}

TEST_F(FFmpegEncoderTest, FrameRateBecomesWholeTimeBase) {
    const struct {
        double fps;
        const char* rate;
    } cases[] = {{29.97, "30/1"}, {0.4, "1/1"}, {1e300, "1000/1"}, {std::numeric_limits<double>::infinity(), "1000/1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        const auto path = file("rate.mkv");
        auto params = fastParams(path, c.fps);
        params.container = VideoContainer::MKV;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        encodeGrey(encoder, 3);
        ASSERT_TRUE(encoder.finalize());
        EXPECT_EQ(probe(path)["r_frame_rate"], c.rate);
        const auto info = encoder.getInfo();
        EXPECT_GT(info.duration_ms, 0u);
        EXPECT_LT(info.duration_ms, 100000u);
    }
}

TEST_F(FFmpegEncoderTest, NonPositiveFrameRateIsRefused) {
    for (const double fps : {0.0, -5.0, std::nan("")}) {
        LogCapture log;
        FFmpegVideoEncoder encoder;
        EXPECT_FALSE(encoder.initialize(fastParams(file("x.mp4"), fps)));
        EXPECT_FALSE(encoder.isInitialized());
        EXPECT_NE(log.text().find("FPS is less than 0, cannot initialize"), std::string::npos);
        EXPECT_EQ(encoder.getInfo().status, RecordingStatus::Recording);
    }
}

TEST_F(FFmpegEncoderTest, SecondInitializeLeavesRunningRecordingAlone) {
    const auto path = file("first.mp4");
    FFmpegVideoEncoder encoder;
    ASSERT_TRUE(encoder.initialize(fastParams(path)));
    encodeGrey(encoder, 2);
    EXPECT_FALSE(encoder.initialize(fastParams(file("second.mp4"))));
    encodeGrey(encoder, 2);
    ASSERT_TRUE(encoder.finalize());
    EXPECT_EQ(encoder.getInfo().frame_count, 4u);
    EXPECT_EQ(encoder.getInfo().file_path, path.string());
    EXPECT_FALSE(std::filesystem::exists(file("second.mp4")));
    EXPECT_EQ(probe(path)["nb_read_frames"], "4");

    // A finalised encoder can be used again.
    ASSERT_TRUE(encoder.initialize(fastParams(file("second.mp4"))));
    encodeGrey(encoder, 1);
    ASSERT_TRUE(encoder.finalize());
    EXPECT_EQ(encoder.getInfo().frame_count, 1u);
}

TEST_F(FFmpegEncoderTest, FinalizeWithoutFramesWritesNoFileAndRepeats) {
    const auto path = file("empty.mp4");
    FFmpegVideoEncoder encoder;
    EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(16, 16, 1)));  // before initialize
    ASSERT_TRUE(encoder.initialize(fastParams(path)));
    EXPECT_FALSE(encoder.isHardwareEncodingActuallyUsed());
    EXPECT_TRUE(encoder.finalize());
    EXPECT_TRUE(encoder.finalize());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(encoder.getInfo().status, RecordingStatus::Idle);
    EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(16, 16, 1)));  // after finalize
}

// Frames the set-up cannot take, or that differ from the first one, are refused without
// touching memory outside them; padded rows are read only as far as the image goes.
TEST_F(FFmpegEncoderTest, RefusesUnusableFramesAndReadsPaddedRows) {
    {
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(fastParams(file("odd.mp4"))));
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(63, 48, 9)));
        EXPECT_EQ(encoder.getInfo().error_message,
                  "Frame size 63x48 does not suit pixel format yuv420p: its sides must be multiples of 2x2");
        EXPECT_TRUE(encoder.finalize());
        EXPECT_FALSE(std::filesystem::exists(file("odd.mp4")));
    }
    {
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(fastParams(file("two.mp4"))));
        EXPECT_FALSE(encoder.writeFrame(makeFrame(64, 48, {1, 2})));
        EXPECT_EQ(encoder.getInfo().error_message, "Unsupported pixel format");
        // The next frame may still set the encoder up.
        EXPECT_TRUE(encoder.writeFrame(makeGreyFrame(64, 48, 9))) << encoder.getInfo().error_message;
        EXPECT_TRUE(encoder.finalize());
    }
    {
        const auto path = file("padded.mkv");
        auto params = fastParams(path);
        params.container = VideoContainer::MKV;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        ASSERT_TRUE(encoder.writeFrame(makeFrame(64, 48, {40, 80, 160}, 64 * 3 + 40)));
        ASSERT_TRUE(encoder.writeFrame(makeFrame(64, 48, {40, 80, 160}, 64 * 3)));
        EXPECT_FALSE(encoder.writeFrame(makeFrame(64, 32, {40, 80, 160})));
        EXPECT_NE(encoder.getInfo().error_message.find("differs from the first frame"), std::string::npos);
        EXPECT_FALSE(encoder.writeFrame(makeFrame(64, 48, {40})));
        ImageData short_rows = makeFrame(64, 48, {40, 80, 160});
        short_rows.stride = 64 * 2;
        EXPECT_FALSE(encoder.writeFrame(short_rows));
        ImageData empty;
        EXPECT_FALSE(encoder.writeFrame(empty));
        ASSERT_TRUE(encoder.finalize());
        EXPECT_EQ(encoder.getInfo().frame_count, 2u);
        const std::string rgb = decodeRaw(path, "rgb24");
        ASSERT_EQ(rgb.size(), 2u * 64 * 48 * 3);
        EXPECT_NEAR(meanOf(rgb, 0, 64 * 48 * 3, 3, 0), 160, 8.0);
        EXPECT_NEAR(meanOf(rgb, 0, 64 * 48 * 3, 3, 2), 40, 8.0);
    }
}

// The summary line shows what the option map did to the codec context.
TEST_F(FFmpegEncoderTest, OptionMapReachesTheEncoder) {
    const struct {
        std::map<std::string, std::string> options;
        int bitrate_kbps;
        const char* expected;
    } cases[] = {
        {{{"crf", "23"}, {"preset", "medium"}, {"gop", "250"}, {"bf", "2"}, {"pix_fmt", "yuv420p"}, {"profile", "main"}},
         0,
         "x264/x265: crf=23, preset=medium, tune=encoder-default, profile=main, pix_fmt=yuv420p, bitrate=0kbps, "
         "gop=250, bf=2"},
        {{{"bitrate_kbps", "4000"}, {"crf", "18"}}, 0, "crf=disabled-by-bitrate, preset=encoder-default"},
        {{{"crf", "18"}}, 2500, "crf=disabled-by-bitrate"},
        {{{"crf", "18"}, {"bitrate_kbps", "0"}}, 2500, "crf=18,"},
        {{}, 0, "crf=encoder-default, preset=encoder-default, tune=encoder-default, profile=encoder-default, "
                "pix_fmt=yuv420p, bitrate=0kbps, gop=-1, bf=-1"},
        {{{"gop", "letters"}, {"bf", "1x"}}, 0, "gop=0, bf=1"},
        {{{"gop", "99999999999"}}, 0, "gop=0,"},
        {{{"pix_fmt", "no-such-format"}, {"crf", ""}}, 0, "crf=encoder-default, preset=encoder-default"},
        {{{"pix_fmt", "yuv444p"}, {"tune", "film"}, {"zerolatency", "On"}}, 0, "tune=film, profile=encoder-default, "
                                                                              "pix_fmt=yuv444p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto path = file("options.mkv");
        auto params = fastParams(path);
        params.container = VideoContainer::MKV;
        params.encoder_options = c.options;
        params.bitrate_kbps = c.bitrate_kbps;
        LogCapture log;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        encodeGrey(encoder, 1);
        ASSERT_TRUE(encoder.finalize());
        EXPECT_NE(log.text().find(c.expected), std::string::npos) << log.text();
    }
    // The last case's pixel format really reached the file.
    EXPECT_EQ(probe(file("options.mkv"))["pix_fmt"], "yuv444p");
}

TEST(FFmpegEncoderOptions, IntegerAndBooleanReading) {
    const std::map<std::string, std::string> options = {
        {"plain", "42"},  {"blank", "  7"},         {"signed", "-3"}, {"plus", "+5"}, {"trailing", "12abc"},
        {"letters", "x"}, {"huge", "99999999999"}, {"empty", ""},    {"yes", "YES"}, {"on", "On"},
        {"true", "true"}, {"one", "1"},            {"lead", " yes"}, {"y", "y"},     {"no", "0"}};
    const struct {
        const char* key;
        int expected;
    } ints[] = {{"plain", 42},    {"blank", 7},  {"signed", -3}, {"plus", 5},   {"trailing", 12},
                {"letters", -1},  {"huge", -1},  {"empty", -1},  {"absent", -1}};
    for (const auto& c : ints) {
        EXPECT_EQ(FFmpegVideoEncoder::encoderIntOption(options, c.key, -1), c.expected) << c.key;
    }
    const struct {
        const char* key;
        bool expected;
    } bools[] = {{"yes", true}, {"on", true}, {"true", true}, {"one", true},       {"lead", false},
                 {"y", false},  {"no", false}, {"empty", false}, {"absent", false}};
    for (const auto& c : bools) {
        EXPECT_EQ(FFmpegVideoEncoder::encoderBoolOption(options, c.key, false), c.expected) << c.key;
    }
    EXPECT_TRUE(FFmpegVideoEncoder::encoderBoolOption(options, "absent", true));
}

// Timestamp gaps, intervals and rates as the statistics report them, at 30 frames per second.
TEST_F(FFmpegEncoderTest, StatisticsFollowTimestamps) {
    const struct {
        const char* name;
        std::vector<std::int64_t> timestamps;
        std::uint32_t dropped;
        int jump_warnings;
        double avg_ms, min_ms, max_ms, stddev_ms, fps;
    } cases[] = {
        {"gap of exactly 1.5 periods", {1000000, 1050000}, 0, 0, 50.0, 50.0, 50.0, 0.0, 20.0},
        {"gap of 2.4 periods", {1000000, 1080000}, 1, 1, 80.0, 80.0, 80.0, 0.0, 12.5},
        {"gap of 3 periods", {1000000, 1100000}, 2, 1, 100.0, 100.0, 100.0, 0.0, 10.0},
        {"steady 40 ms", {1000000, 1040000}, 0, 0, 40.0, 40.0, 40.0, 0.0, 25.0},
        {"uneven", {1000000, 1020000, 1060000}, 0, 0, 30.0, 20.0, 40.0, 10.0, 1000.0 / 30.0},
        // Frames without a timestamp take part in neither the gaps nor the intervals.
        {"untimed between", {1000000, 0, 0, 1033333}, 0, 0, 33.333, 33.333, 33.333, 0.0, 30.0},
        {"untimed only", {0, 0, 0}, 0, 0, 0.0, 0.0, 0.0, 0.0, 3.0 * 1000.0 / 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(fastParams(file("stats.mp4"))));
        for (const auto timestamp : c.timestamps) {
            ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 50, timestamp)));
        }
        const auto info = encoder.getInfo();
        EXPECT_EQ(info.frame_count, c.timestamps.size());
        EXPECT_EQ(info.dropped_frames, c.dropped);
        EXPECT_EQ(countOccurrences(log.text(), "Frame timestamp jump detected"), c.jump_warnings);
        EXPECT_NEAR(info.avg_frame_interval_ms, c.avg_ms, 0.001);
        EXPECT_NEAR(info.min_frame_interval_ms, c.min_ms, 0.001);
        EXPECT_NEAR(info.max_frame_interval_ms, c.max_ms, 0.001);
        EXPECT_NEAR(info.frame_interval_stddev_ms, c.stddev_ms, 0.001);
        EXPECT_NEAR(info.current_fps, c.fps, 0.01);
        EXPECT_TRUE(encoder.finalize());
    }
}

TEST_F(FFmpegEncoderTest, DurationIsNominalAndStatsLineEveryHundredTimestamps) {
    LogCapture log;
    FFmpegVideoEncoder encoder;
    ASSERT_TRUE(encoder.initialize(fastParams(file("long.mp4"))));
    for (int i = 0; i < 300; ++i) {
        const std::int64_t timestamp = i < 101 ? 1000000 + i * 33333 : 0;
        ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 50, timestamp)));
        if (i == 98 || i == 99) {
            EXPECT_EQ(countOccurrences(log.text(), "Frame rate stats: "), i == 99 ? 1 : 0);
        }
    }
    EXPECT_EQ(countOccurrences(log.text(), "Frame rate stats: avg=33.33ms (30.0fps), min=33.33ms, max=33.33ms, jitter=0.00ms"),
              1);
    EXPECT_EQ(encoder.getInfo().duration_ms, 10000u);
    EXPECT_TRUE(encoder.finalize());
}

// With NVENC registered but no CUDA device here, the seam makes the probe answer yes so the
// hardware path is taken, and its failure must not fall back to the CPU encoder.
TEST_F(FFmpegEncoderTest, HardwarePathHasNoSoftwareFallback) {
    EXPECT_FALSE(FFmpegVideoEncoder::isHardwareEncodingSupported());
    {
        // Asked for but unavailable: the CPU encoder is chosen before anything starts.
        auto params = fastParams(file("soft.mp4"));
        params.use_hardware_encoding = true;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        encodeGrey(encoder, 2);
        EXPECT_FALSE(encoder.isHardwareEncodingActuallyUsed());
        EXPECT_EQ(encoder.getHardwareEncoderName(), "x264 (CPU)");
        ASSERT_TRUE(encoder.finalize());
    }

    FFmpegVideoEncoder::setCudaProbeForTesting([] { return true; });
    struct ProbeReset {
        ~ProbeReset() { FFmpegVideoEncoder::setCudaProbeForTesting(nullptr); }
    } reset;
    EXPECT_TRUE(FFmpegVideoEncoder::isHardwareEncodingSupported());
    for (const auto codec : {VideoCodec::H264, VideoCodec::H265}) {
        const auto path = file("hard.mp4");
        auto params = fastParams(path);
        params.codec = codec;
        params.use_hardware_encoding = true;
        LogCapture log;
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(64, 48, 10)));
        EXPECT_EQ(encoder.getInfo().error_message, "initHardwareDevice failed");
        EXPECT_NE(log.text().find("NVENC: preset=ultrafast, rc=encoder-default"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("av_hwdevice_ctx_create failed"), std::string::npos);
        EXPECT_FALSE(encoder.isHardwareEncodingActuallyUsed());
        EXPECT_EQ(encoder.getBackendName(), "x264 (CPU)");
        EXPECT_TRUE(encoder.finalize());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A full disk (a file size limit stands in for it) must surface as a failure of writeFrame or
// finalize, never as a finished video, in every container.
TEST_F(FFmpegEncoderTest, FullDiskFailsTheRecording) {
    for (const auto container : {VideoContainer::MP4, VideoContainer::MKV, VideoContainer::AVI}) {
        SCOPED_TRACE(static_cast<int>(container));
        auto params = lumaParams(file("full.video"));
        params.container = container;
        params.encoder_options["preset"] = "ultrafast";
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(params));
        bool all_written = true;
        bool finalized = true;
        {
            vrex::testing::FileSizeLimit limit(256);
            for (int i = 0; i < 10 && all_written; ++i) {
                all_written = encoder.writeFrame(makeGreyFrame(64, 48, static_cast<std::uint8_t>(i * 20)));
            }
            finalized = encoder.finalize();
        }
        EXPECT_FALSE(all_written && finalized);
        EXPECT_NE(encoder.getInfo().error_message.find("File too large"), std::string::npos)
            << encoder.getInfo().error_message;
        EXPECT_FALSE(encoder.isInitialized());
        EXPECT_TRUE(encoder.finalize());  // a second finalize has nothing left to do
    }
}

// The encoder failing while it hands out packets is a failure with its reason, not "no packet
// yet": the frame and the recording fail.
TEST_F(FFmpegEncoderTest, EncoderFailureWhileDrainingFailsTheRecording) {
    FFmpegVideoEncoder::setPacketReceiverForTesting([](AVCodecContext*, AVPacket*) { return AVERROR(EIO); });
    struct ReceiverReset {
        ~ReceiverReset() { FFmpegVideoEncoder::setPacketReceiverForTesting(nullptr); }
    } reset;
    LogCapture log;
    FFmpegVideoEncoder encoder;
    ASSERT_TRUE(encoder.initialize(fastParams(file("failing.mp4"))));
    EXPECT_FALSE(encoder.writeFrame(makeGreyFrame(64, 48, 10)));
    EXPECT_EQ(encoder.getInfo().error_message, "Failed to receive packet: Input/output error");
    EXPECT_NE(log.text().find("avcodec_receive_packet failed: Input/output error"), std::string::npos) << log.text();
    EXPECT_FALSE(encoder.finalize());  // the flush meets the same failure
    EXPECT_FALSE(encoder.isInitialized());
}

// A disk that fills up in the middle of a recording (a file size limit stands in for it): the
// child reports through its exit code whether the failure was noticed.
TEST_F(FFmpegEncoderTest, DiskFillingUpMidwayFailsTheRecording) {
    const auto path = file("limited.mp4");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto params = lumaParams(path);
        params.encoder_options["preset"] = "ultrafast";
        FFmpegVideoEncoder encoder;
        if (!encoder.initialize(params)) _exit(10);
        int written = 0;
        for (int i = 0; i < 60; ++i) {
            // Noise keeps the frames large, so the limit is reached after a few of them.
            ImageData frame = makeGreyFrame(320, 240, 0);
            std::uint32_t state = 12345u + static_cast<std::uint32_t>(i);
            for (int p = 0; p < 320 * 240; ++p) {
                state = state * 1664525u + 1013904223u;
                frame.data[p] = static_cast<std::uint8_t>(state >> 24);
            }
            if (!encoder.writeFrame(frame)) break;
            ++written;
        }
        const bool finalized = encoder.finalize();
        if (written == 0) _exit(11);                       // should have got past the first frames
        if (written == 60 && finalized) _exit(12);         // failure reported as success
        if (encoder.getInfo().error_message.empty()) _exit(13);
        _exit(0);
    }
    int status = 0;
    const bool ended = waitForChild(child, status, std::chrono::seconds(120));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the encoding child did not end within 120 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST(VrexcamEncodeTest, EncodesSyntheticFramesWithEitherEncoder) {
    TempDir dir;
    const auto video = dir.path() / "synthetic.mkv";
    ChildResult result = runChild(VREX_VREXCAM,
                                  {"encode-test", video.string(), "--width", "96", "--height", "64", "--channels", "3",
                                   "--fps", "30", "--frames", "12", "--codec", "h264", "--container", "mkv",
                                   "--option", "preset=ultrafast"},
                                  dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("frames=12 duration_ms=400"), std::string::npos) << result.output;
    auto probed = probe(video);
    EXPECT_EQ(probed["codec_name"], "h264");
    EXPECT_EQ(probed["nb_read_frames"], "12");
    EXPECT_EQ(probed["width"], "96");
    EXPECT_EQ(probed["r_frame_rate"], "30/1");

    result = runChild(VREX_VREXCAM,
                      {"encode-test", (dir.path() / "images" / "shot_1.bmp").string(), "--encoder", "sequence",
                       "--width", "32", "--height", "16", "--channels", "4", "--frames", "3"},
                      dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("backend=Sequence Frames"), std::string::npos) << result.output;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "images" / "shot_000002.bmp"));

    // Failures and bad arguments are reported, not hidden.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } failures[] = {
        {{"encode-test", "odd.mp4", "--width", "63", "--frames", "2"}, 1,
         "Frame size 63x480 does not suit pixel format yuv420p: its sides must be multiples of 2x2"},
        {{"encode-test", "odd444.mp4", "--width", "63", "--frames", "2", "--option", "pix_fmt=yuv444p"}, 0, ""},
        {{"encode-test", "/dev/full", "--frames", "2", "--container", "mkv"}, 1,
         "Output is not a regular file: /dev/full"},
        {{"encode-test", "x.mp4", "--width", "abc"}, 2, "--width needs a whole number"},
        {{"encode-test", "x.mp4", "--channels", "5"}, 2, "--channels needs a whole number from 1 to 4"},
        {{"encode-test", "x.mp4", "--fps", "-1"}, 2, "--fps needs a positive number"},
        {{"encode-test", "x.mp4", "--container", "mov"}, 2, "--container is mp4, avi or mkv"},
        {{"encode-test", "x.mp4", "--option", "crf"}, 2, "--option needs key=value"},
        {{"encode-test", "x.mp4", "--frames"}, 2, "--frames needs a value"},
        {{"encode-test"}, 2, "needs an output path"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        result = runChild(VREX_VREXCAM, f.args, dir.path());
        EXPECT_EQ(result.exit_code, f.exit_code) << result.output;
        EXPECT_NE(result.output.find(f.message), std::string::npos) << result.output;
    }
}

}  // namespace

namespace {

// The recording thread writes while other threads read the statistics; the encoders guard them.
TEST(EncoderThreads, StatisticsReadableWhileWriting) {
    TempDir dir;
    std::vector<std::unique_ptr<vrex::VideoEncoder>> encoders;
    encoders.push_back(std::make_unique<FFmpegVideoEncoder>());
    encoders.push_back(std::make_unique<vrex::SequenceFrameEncoder>());
    const std::filesystem::path outputs[] = {dir.path() / "threads.mp4", dir.path() / "threads"};
    for (std::size_t e = 0; e < encoders.size(); ++e) {
        auto& encoder = *encoders[e];
        VideoRecordingParams params;
        params.file_path = outputs[e].string();
        params.fps = 30.0;
        params.encoder_options = {{"preset", "ultrafast"}};
        ASSERT_TRUE(encoder.initialize(params));
        std::atomic<bool> done{false};
        std::uint64_t last_seen = 0;
        bool monotonic = true;
        std::thread reader([&] {
            while (!done) {
                const auto info = encoder.getInfo();
                if (info.frame_count < last_seen) monotonic = false;
                last_seen = info.frame_count;
                (void)encoder.isInitialized();
                (void)encoder.getBackendName();
            }
        });
        for (int i = 0; i < 30; ++i) {
            EXPECT_TRUE(encoder.writeFrame(makeGreyFrame(32, 32, static_cast<std::uint8_t>(i), 1000000 + i * 33333)));
        }
        EXPECT_TRUE(encoder.finalize());
        done = true;
        reader.join();
        EXPECT_TRUE(monotonic);
        EXPECT_EQ(encoder.getInfo().frame_count, 30u);
    }
}

}  // namespace

namespace {

// The recording figures as they were computed before the running statistics: every stored
// timestamp rescanned after each frame. The oracle the running figures must agree with.
struct RescannedFigures {
    double current_fps = 0.0;
    double avg = 0.0;
    double min = 0.0;
    double max = 0.0;
    double stddev = 0.0;
};

RescannedFigures rescan(const std::vector<std::int64_t>& timestamps) {
    RescannedFigures figures;
    if (timestamps.size() < 2) return figures;
    figures.current_fps = static_cast<double>(timestamps.size() - 1) * 1000000.0 /
                          static_cast<double>(timestamps.back() - timestamps.front());
    double sum = 0.0;
    figures.min = std::numeric_limits<double>::max();
    figures.max = std::numeric_limits<double>::lowest();
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const double interval = static_cast<double>(timestamps[i] - timestamps[i - 1]) / 1000.0;
        sum += interval;
        figures.min = std::min(figures.min, interval);
        figures.max = std::max(figures.max, interval);
    }
    const double intervals = static_cast<double>(timestamps.size() - 1);
    figures.avg = sum / intervals;
    double squares = 0.0;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const double interval = static_cast<double>(timestamps[i] - timestamps[i - 1]) / 1000.0;
        squares += (interval - figures.avg) * (interval - figures.avg);
    }
    figures.stddev = std::sqrt(squares / intervals);
    return figures;
}

std::vector<std::int64_t> steadyTimestamps(int count, std::int64_t first, std::int64_t step) {
    std::vector<std::int64_t> timestamps;
    for (int i = 0; i < count; ++i) timestamps.push_back(first + step * i);
    return timestamps;
}

}  // namespace

// The figures are kept as running sums now; for the same timestamps they must be what the full
// rescan gave, after every frame.
TEST_F(FFmpegEncoderTest, RunningStatisticsEqualTheRescannedOnes) {
    std::vector<std::int64_t> jittered;
    std::uint32_t noise = 12345;
    for (int i = 0; i < 150; ++i) {
        noise = noise * 1103515245u + 12345u;
        jittered.push_back(5'000'000 + 33'333LL * i + static_cast<std::int64_t>(noise >> 16) % 6001 - 3000);
    }
    std::vector<std::int64_t> gap = steadyTimestamps(60, 1'000'000, 33'333);
    for (const auto t : steadyTimestamps(60, gap.back() + 500'000, 33'333)) gap.push_back(t);
    const struct {
        const char* name;
        std::vector<std::int64_t> timestamps;
    } cases[] = {
        {"steady", steadyTimestamps(120, 1'000'000, 33'333)},
        {"jittered", jittered},
        {"a gap", gap},
        {"one frame", {2'000'000}},
        {"late in a long run, 60 fps", steadyTimestamps(250, 7'000'000'000LL, 16'667)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FFmpegVideoEncoder encoder;
        ASSERT_TRUE(encoder.initialize(fastParams(file("stats.mp4"))));
        std::vector<std::int64_t> seen;
        for (const auto timestamp : c.timestamps) {
            ASSERT_TRUE(encoder.writeFrame(makeGreyFrame(16, 16, 90, timestamp)));
            seen.push_back(timestamp);
            const vrex::RecordingInfo info = encoder.getInfo();
            const RescannedFigures expected = rescan(seen);
            if (seen.size() >= 2) {
                ASSERT_DOUBLE_EQ(info.current_fps, expected.current_fps) << "after " << seen.size();
            }
            ASSERT_DOUBLE_EQ(info.avg_frame_interval_ms, expected.avg) << "after " << seen.size();
            ASSERT_DOUBLE_EQ(info.min_frame_interval_ms, expected.min) << "after " << seen.size();
            ASSERT_DOUBLE_EQ(info.max_frame_interval_ms, expected.max) << "after " << seen.size();
            ASSERT_NEAR(info.frame_interval_stddev_ms, expected.stddev, 1e-9 * std::max(1.0, expected.stddev))
                << "after " << seen.size();
        }
        const vrex::RecordingInfo last = encoder.getInfo();
        if (c.timestamps.size() == 1) {
            EXPECT_DOUBLE_EQ(last.current_fps, 1.0 * 1000.0 / static_cast<double>(last.duration_ms));
        }
        EXPECT_TRUE(encoder.finalize());
    }
}
