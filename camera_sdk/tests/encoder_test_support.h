// Helpers shared by the encoder tests: synthetic frames, a capture of the SDK log, and FFmpeg's
// own command-line tools as the oracle for what a video file holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_camera/Logger.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/LogCapture.h"

namespace encoder_test {

// A frame whose every pixel is `pixel` (1 to 4 bytes); rows are padded when stride exceeds the
// packed row, and the padding is filled with 0xEE so that reading it shows.
inline vrex::ImageData makeFrame(int width, int height, const std::vector<std::uint8_t>& pixel, int stride = 0,
                                 std::int64_t timestamp = 0) {
    const int channels = static_cast<int>(pixel.size());
    vrex::ImageData frame;
    if (stride == 0) stride = width * channels;
    frame.allocate(stride, height, 1);
    frame.width = width;
    frame.channels = channels;
    frame.stride = stride;
    frame.timestamp = timestamp;
    for (int row = 0; row < height; ++row) {
        std::uint8_t* line = frame.data + static_cast<std::ptrdiff_t>(row) * stride;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) line[x * channels + c] = pixel[c];
        }
        for (int b = width * channels; b < stride; ++b) line[b] = 0xEE;
    }
    return frame;
}

inline vrex::ImageData makeGreyFrame(int width, int height, std::uint8_t level, std::int64_t timestamp = 0) {
    return makeFrame(width, height, {level}, 0, timestamp);
}

// Collects everything the SDK logger writes while the object lives.
class LogCapture : public vrex::testing::LogCapture {
public:
    LogCapture() : vrex::testing::LogCapture(vrex::Logger::instance().get()) {}
};

// ffprobe's "key=value" lines for the given entries of the first video stream and the container.
inline std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    const ChildResult result =
        runChild("/usr/bin/ffprobe",
                 {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,pix_fmt,nb_read_frames,r_frame_rate,has_b_frames,width,height:"
                  "format=format_name",
                  "-of", "default=noprint_wrappers=1", file.string()},
                 file.parent_path());
    std::map<std::string, std::string> values;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    values["exit_code"] = std::to_string(result.exit_code);
    return values;
}

// Picture types of every frame, in order ("IPPP...").
inline std::string pictureTypes(const std::filesystem::path& file) {
    const ChildResult result = runChild("/usr/bin/ffprobe",
                                        {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pict_type",
                                         "-of", "csv=p=0", file.string()},
                                        file.parent_path());
    std::string types;
    for (char c : result.output) {
        if (c == 'I' || c == 'P' || c == 'B') types += c;
    }
    return types;
}

// Every frame decoded to raw pixels in the given FFmpeg pixel format ("gray", "rgb24").
inline std::string decodeRaw(const std::filesystem::path& file, const std::string& pix_fmt) {
    const auto raw = file.parent_path() / (file.filename().string() + "." + pix_fmt + ".raw");
    const ChildResult result = runChild("/usr/bin/ffmpeg",
                                        {"-v", "error", "-y", "-i", file.string(), "-f", "rawvideo", "-pix_fmt",
                                         pix_fmt, raw.string()},
                                        file.parent_path());
    if (result.exit_code != 0) return {};
    return readFile(raw);
}

}  // namespace encoder_test
