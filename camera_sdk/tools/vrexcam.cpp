// vrexcam: a small command-line tool over the camera SDK core, for operators and tests.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrex_camera/CameraFactory.h"
#include "vrex_camera/FFmpegVideoEncoder.h"
#include "vrex_camera/SequenceFrameEncoder.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vrexcam <command>\n"
                 "  version   print the SDK version and the plug-in ABI version\n"
                 "  list      list the cameras of every plug-in\n"
                 "  encode-test <output> [--encoder ffmpeg|sequence] [--width W] [--height H]\n"
                 "              [--channels 1|3|4] [--fps F] [--frames N] [--codec h264|h265]\n"
                 "              [--container mp4|avi|mkv] [--hardware] [--option key=value]...\n"
                 "            encode synthetic moving frames to a video file or an image folder\n");
    return 2;
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int parseInt(const std::string& name, const std::string& text, int minimum, int maximum) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < minimum || value > maximum) {
        throw UsageError(name + " needs a whole number from " + std::to_string(minimum) + " to " +
                         std::to_string(maximum) + ", got '" + text + "'");
    }
    return value;
}

double parseFps(const std::string& text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || !std::isfinite(value) || value <= 0.0) {
        throw UsageError("--fps needs a positive number, got '" + text + "'");
    }
    return value;
}

// A frame that changes from one index to the next in every channel, so encoders have motion
// to work on and a decoded frame shows where it came from.
vrex::ImageData syntheticFrame(int width, int height, int channels, int index, double fps) {
    vrex::ImageData frame;
    frame.allocate(width, height, channels);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                row[x * channels + c] = static_cast<std::uint8_t>((x + y + index * 8 + c * 64) & 0xFF);
            }
        }
    }
    frame.timestamp = 1 + static_cast<std::int64_t>(1000000.0 / fps * index);
    return frame;
}

int encodeTest(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) throw UsageError("encode-test needs an output path first");
    vrex::VideoRecordingParams params;
    params.file_path = args[0];
    params.width = 640;
    params.height = 480;
    params.channels = 1;
    params.fps = 24.0;
    int frames = 48;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--hardware") {
            params.use_hardware_encoding = true;
            continue;
        }
        if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
        const std::string& value = args[++i];
        if (flag == "--encoder") {
            if (value == "ffmpeg") params.encoder_type = vrex::VideoEncoderType::FFmpeg;
            else if (value == "sequence") params.encoder_type = vrex::VideoEncoderType::ImageSequence;
            else throw UsageError("--encoder is ffmpeg or sequence, got '" + value + "'");
        } else if (flag == "--width") {
            params.width = parseInt(flag, value, 1, 16384);
        } else if (flag == "--height") {
            params.height = parseInt(flag, value, 1, 16384);
        } else if (flag == "--channels") {
            params.channels = parseInt(flag, value, 1, 4);
        } else if (flag == "--fps") {
            params.fps = parseFps(value);
        } else if (flag == "--frames") {
            frames = parseInt(flag, value, 1, 1000000);
        } else if (flag == "--codec") {
            if (value == "h264") params.codec = vrex::VideoCodec::H264;
            else if (value == "h265") params.codec = vrex::VideoCodec::H265;
            else throw UsageError("--codec is h264 or h265, got '" + value + "'");
        } else if (flag == "--container") {
            if (value == "mp4") params.container = vrex::VideoContainer::MP4;
            else if (value == "avi") params.container = vrex::VideoContainer::AVI;
            else if (value == "mkv") params.container = vrex::VideoContainer::MKV;
            else throw UsageError("--container is mp4, avi or mkv, got '" + value + "'");
        } else if (flag == "--option") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) throw UsageError("--option needs key=value, got '" + value + "'");
            params.encoder_options[value.substr(0, eq)] = value.substr(eq + 1);
        } else {
            throw UsageError("unknown option '" + flag + "'");
        }
    }

    std::unique_ptr<vrex::VideoEncoder> encoder;
    if (params.encoder_type == vrex::VideoEncoderType::FFmpeg) {
        encoder = std::make_unique<vrex::FFmpegVideoEncoder>();
    } else {
        encoder = std::make_unique<vrex::SequenceFrameEncoder>();
    }
    if (!encoder->initialize(params)) {
        std::fprintf(stderr, "vrexcam: the encoder refused the request: %s\n", encoder->getInfo().error_message.c_str());
        return 1;
    }
    int written = 0;
    for (; written < frames; ++written) {
        if (!encoder->writeFrame(syntheticFrame(params.width, params.height, params.channels, written, params.fps))) {
            break;
        }
    }
    const vrex::RecordingInfo failed_info = encoder->getInfo();
    const bool finalized = encoder->finalize();
    const vrex::RecordingInfo info = encoder->getInfo();
    std::printf("frames=%llu duration_ms=%llu file_size_bytes=%llu dropped_frames=%u backend=%s path=%s\n",
                static_cast<unsigned long long>(info.frame_count), static_cast<unsigned long long>(info.duration_ms),
                static_cast<unsigned long long>(info.file_size_bytes), info.dropped_frames,
                encoder->getBackendName().c_str(), info.file_path.c_str());
    if (written < frames) {
        std::fprintf(stderr, "vrexcam: frame %d failed: %s\n", written, failed_info.error_message.c_str());
        return 1;
    }
    if (!finalized) {
        std::fprintf(stderr, "vrexcam: finishing the output failed: %s\n", info.error_message.c_str());
        return 1;
    }
    return 0;
}

int printVersion() {
    std::printf("VrexCamera SDK version %s (plugin ABI %d)\n", vrex_camera_get_version(),
                vrex_camera_get_plugin_abi_version());
    return 0;
}

int listCameras() {
    const auto cameras = vrex::CameraFactory::getInstance().enumerateDevices();
    if (cameras.empty()) {
        std::printf("No cameras found.\n");
        return 0;
    }
    for (const auto& camera : cameras) {
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", camera.device_id.c_str(), camera.device_name.c_str(),
                    camera.manufacturer.c_str(), camera.plugin_id.c_str(), camera.bus_type.c_str(),
                    camera.device_path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "version" && argc == 2) return printVersion();
        if (command == "list" && argc == 2) return listCameras();
        if (command == "encode-test") return encodeTest(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vrexcam: %s\n", e.what());
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrexcam: %s\n", e.what());
        return 1;
    }
    return usage();
}
