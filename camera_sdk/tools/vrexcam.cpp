// vrexcam: a small command-line tool over the camera SDK core, for operators and tests. Standard
// output carries the results alone; the SDK's log goes to standard error.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vrex_camera/CameraFactory.h"
#include "vrex_camera/FFmpegVideoEncoder.h"
#include "vrex_camera/SequenceFrameEncoder.h"

#include "OutputFiles.h"
#include "ResultsOutput.h"

namespace {

// Runs one command per process: main matches the command and its argument count, parses any
// options and returns the command function's result as the exit status. The camera commands share
// openCamera, which prints its own error and returns null; encode-test drives an encoder directly
// and needs no camera. Bad option values are thrown as UsageError and caught in main, which prints
// the usage text and returns 2, while failures at run time return 1. Results are written to the
// shared stream `results`, which main must set before a command prints, and errors go to standard
// error.
constexpr auto kPreviewPollInterval = std::chrono::milliseconds(100);
constexpr double kDefaultPreviewSeconds = 3.0;

// Where the results go: the standard output the tool was started with (main).
std::FILE* results = stdout;

// Returns 2 so that a caller can tell a wrong command line from a failed operation, which returns
// 1.
int usage() {
    std::fprintf(stderr,
                 "usage: vrexcam <command>\n"
                 "  version                          print the SDK version and the plug-in ABI version\n"
                 "  list                             list the cameras of every plug-in\n"
                 "  preview <device_id> [seconds]    print the latest frames for a few seconds (default 3)\n"
                 "  capture <device_id> <file>       save one frame as PGM (grey) or PPM (colour)\n"
                 "  record <device_id> <seconds> <path> [options]\n"
                 "                                   record a camera to a video file, or to a folder of images\n"
                 "      --encoder ffmpeg|sequence    video file (default) or numbered images in the folder <path>\n"
                 "      --codec h264|h265            --container mp4|avi|mkv\n"
                 "      --fps N                      output frame rate (default: the camera's)\n"
                 "      --bitrate KBPS               target bit rate (default: quality-driven)\n"
                 "      --hardware                   ask for hardware encoding\n"
                 "      --option NAME=VALUE          an encoder option (gop, crf, preset, format, ...), repeatable\n"
                 "  encode-test <output> [--width W] [--height H] [--channels 1|3|4] [--frames N] [options]\n"
                 "                                   encode synthetic moving frames (default 640x480 grey, 48 frames\n"
                 "                                   at 24 fps) with the record options above, --bitrate excepted\n");
    return 2;
}

// Returns 1 so that a command can report and leave in one statement. openCamera uses it for the
// message alone and ignores the result.
int fail(const std::string& what, const vrex::CameraError& error) {
    std::fprintf(stderr, "vrexcam: %s: %s (code %d, source %s, native %lld)\n", what.c_str(), error.message.c_str(),
                 static_cast<int>(error.code), error.source.c_str(), static_cast<long long>(error.native_code));
    return 1;
}

// A type of its own lets main answer a bad command line with the usage text and other exceptions
// with the message alone.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both limits are inclusive. Throws UsageError instead of returning a fallback, so callers can use
// the result directly.
int parseInt(const std::string& name, const std::string& text, int minimum, int maximum) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole text must be consumed: "12x" stops after 2 of 3 characters and is refused. A
    // failed conversion leaves used at 0, which differs from the length of any text but an empty
    // one, hence the separate test for that.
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
    // stod also accepts "inf" and "nan", which the finite test refuses. A fraction such as
    // "24000/1001" stops at the slash and fails the length test.
    if (used != text.size() || text.empty() || !std::isfinite(value) || value <= 0.0) {
        throw UsageError("--fps needs a positive number, got '" + text + "'");
    }
    return value;
}

// Reports a bad number by returning false, unlike the parsers above, and main then prints the
// usage text. The value is overwritten even on failure, so a default stored in it is lost.
bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    // end equals text when nothing was converted, as with an empty argument. The comparisons
    // refuse NaN, and the upper limit refuses infinity.
    return end != text && *end == '\0' && value > 0.0 && value < 1e6;
}

int printVersion() {
    std::fprintf(results, "VrexCamera SDK version %s (plugin ABI %d)\n", vrex_camera_get_version(),
                 vrex_camera_get_plugin_abi_version());
    return 0;
}

int listCameras() {
    const auto cameras = vrex::CameraFactory::getInstance().enumerateDevices();
    // Finding no camera is a valid answer, so the status is 0.
    if (cameras.empty()) {
        std::fprintf(results, "No cameras found.\n");
        return 0;
    }
    for (const auto& camera : cameras) {
        // Six fields separated by tabs, one camera per line; a program reading the list depends on
        // their order.
        std::fprintf(results, "%s\t%s\t%s\t%s\t%s\t%s\n", camera.device_id.c_str(), camera.device_name.c_str(),
                     camera.manufacturer.c_str(), camera.plugin_id.c_str(), camera.bus_type.c_str(),
                     camera.device_path.c_str());
    }
    return 0;
}

// Lists the cameras (opening one needs a fresh listing), then creates and connects the camera.
std::shared_ptr<vrex::CameraAdapter> openCamera(const std::string& device_id) {
    auto& factory = vrex::CameraFactory::getInstance();
    factory.enumerateDevices();
    auto camera = factory.createCamera(device_id);
    if (!camera) {
        // The reason is printed here, so callers that get null just return 1.
        fail("cannot create camera", factory.getLastError());
        return nullptr;
    }
    if (!camera->connect()) {
        fail("cannot connect " + device_id, camera->getLastError());
        return nullptr;
    }
    return camera;
}

int preview(const std::string& device_id, double seconds) {
    auto camera = openCamera(device_id);
    if (!camera) return 1;
    // No callback is passed; the loop below polls for the latest frame instead.
    if (!camera->startPreview(nullptr)) return fail("cannot start preview", camera->getLastError());

    std::uint64_t polls = 0;
    std::uint64_t frames = 0;
    std::uint64_t unavailable = 0;
    std::int64_t last_timestamp = 0;
    // The steady clock keeps the length right even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Sleeping comes first, giving the camera time before the first poll. The last poll can
        // fall up to about one interval after the end; 3 seconds make roughly 30 polls.
        std::this_thread::sleep_for(kPreviewPollInterval);
        ++polls;
        vrex::ImageData frame;
        if (!camera->getLatestFrame(frame)) {
            ++unavailable;
            continue;
        }
        // A poll can return a frame already printed, and an equal timestamp marks it. The test on
        // frames lets the first frame through even if its timestamp is 0, the initial value of
        // last_timestamp.
        if (frames > 0 && frame.timestamp == last_timestamp) continue;  // the same frame again
        ++frames;
        std::fprintf(results, "frame %llu: %dx%d channels %d stride %d timestamp %lld us",
                     static_cast<unsigned long long>(frames), frame.width, frame.height, frame.channels, frame.stride,
                     static_cast<long long>(frame.timestamp));
        // The gap is measured from the last frame printed, so it also spans frames that came and
        // went between two polls. The first frame has nothing to compare with.
        if (frames > 1) std::fprintf(results, " (+%lld us)", static_cast<long long>(frame.timestamp - last_timestamp));
        std::fprintf(results, "\n");
        last_timestamp = frame.timestamp;
    }
    camera->stopPreview();
    camera->disconnect();
    std::fprintf(results, "preview: %llu polls, %llu new frames, %llu without a frame\n",
                 static_cast<unsigned long long>(polls), static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(unavailable));
    // A preview that ran its full time without a frame counts as failed, so scripts can use the
    // status as a check of the camera.
    return frames > 0 ? 0 : 1;
}

// Writes binary PGM for one channel and PPM for three or four (B,G,R(,A) become R,G,B).
bool writeNetpbm(const std::string& path, const vrex::ImageData& frame, std::string& error) {
    // Tested before the output is opened, so an unsupported frame leaves no file behind.
    if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4) {
        error = "frames with " + std::to_string(frame.channels) + " channels cannot be saved";
        return false;
    }
    const bool grey = frame.channels == 1;
    // The text header gives type, size and highest sample value. A 640x480 grey frame has a header
    // of 15 bytes and 307,200 bytes of pixels, 307,215 in all.
    std::string image = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(frame.width) + " " +
                        std::to_string(frame.height) + "\n255\n";
    for (int y = 0; y < frame.height; ++y) {
        // Rows are found by the stride, since a source row may be longer than its pixels; the
        // saved rows are packed.
        const std::uint8_t* source = frame.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride);
        for (int x = 0; x < frame.width; ++x) {
            const std::uint8_t* pixel = source + static_cast<std::size_t>(x) * static_cast<std::size_t>(frame.channels);
            if (grey) {
                image += static_cast<char>(pixel[0]);
            } else {
                // The format wants red first, so the three bytes are taken in reverse. A fourth
                // channel is skipped by the pixel step and not saved.
                image += {static_cast<char>(pixel[2]), static_cast<char>(pixel[1]), static_cast<char>(pixel[0])};
            }
        }
    }
    // Opened as the recordings' outputs are: a link or a FIFO at the path is refused, not followed
    // or waited on.
    const int fd = vrex::openOutputFile(path, error);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < image.size()) {
        // write may take fewer bytes than asked, so each pass continues from where the last one
        // ended.
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        // An interrupted call has written nothing and is repeated. Another error, or a zero
        // result, ends the loop with a short count, which is reported below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Closed before the result is judged, so the descriptor is released after a failed write too.
    // close can itself report a delayed write error, so its result counts.
    const bool closed = ::close(fd) == 0;
    if (written < image.size() || !closed) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

int capture(const std::string& device_id, const std::string& path) {
    auto camera = openCamera(device_id);
    if (!camera) return 1;
    vrex::ImageData frame;
    const bool captured = camera->captureFrame(frame);
    // Read before disconnecting, so that the message is about the capture and not about a later
    // call.
    const auto error = camera->getLastError();
    camera->disconnect();
    if (!captured) return fail("cannot capture a frame", error);
    std::string write_error;
    // This failure concerns the file and carries plain text instead of a CameraError, so it is
    // printed without fail().
    if (!writeNetpbm(path, frame, write_error)) {
        std::fprintf(stderr, "vrexcam: %s\n", write_error.c_str());
        return 1;
    }
    std::fprintf(results, "captured %dx%d channels %d timestamp %lld us to %s\n", frame.width, frame.height,
                 frame.channels, static_cast<long long>(frame.timestamp), path.c_str());
    return 0;
}

// Applies one of the encoding options that record and encode-test share; false when the flag is
// not one of them. A bad value is a usage error.
bool applyEncodingOption(const std::string& flag, const std::string& value, vrex::VideoRecordingParams& params) {
    // An unknown flag and a bad value end differently: the first returns false so that
    // parseOptions can offer the flag to the command, the second throws at once.
    if (flag == "--encoder") {
        if (value == "ffmpeg") params.encoder_type = vrex::VideoEncoderType::FFmpeg;
        else if (value == "sequence") params.encoder_type = vrex::VideoEncoderType::ImageSequence;
        else throw UsageError("--encoder is ffmpeg or sequence, got '" + value + "'");
    } else if (flag == "--codec") {
        if (value == "h264") params.codec = vrex::VideoCodec::H264;
        else if (value == "h265") params.codec = vrex::VideoCodec::H265;
        else throw UsageError("--codec is h264 or h265, got '" + value + "'");
    } else if (flag == "--container") {
        if (value == "mp4") params.container = vrex::VideoContainer::MP4;
        else if (value == "avi") params.container = vrex::VideoContainer::AVI;
        else if (value == "mkv") params.container = vrex::VideoContainer::MKV;
        else throw UsageError("--container is mp4, avi or mkv, got '" + value + "'");
    } else if (flag == "--fps") {
        params.fps = parseFps(value);
    } else if (flag == "--option") {
        const auto eq = value.find('=');
        // The first equals sign splits the text, so "a=b=c" sets a to "b=c" and "a=" sets an empty
        // value, while "=5" has no name and is refused. The names are not checked here.
        if (eq == std::string::npos || eq == 0) throw UsageError("--option needs key=value, got '" + value + "'");
        // Giving the same name again replaces the earlier value.
        params.encoder_options[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
        return false;
    }
    return true;
}

// Reads "--flag value" pairs (and the bare --hardware); `extra` takes the flags only one command
// knows and returns false for an unknown one.
template <typename Extra>
void parseOptions(const std::vector<std::string>& args, vrex::VideoRecordingParams& params, Extra extra) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Handled before the test for a following value, because this flag stands alone and may
        // come last.
        if (flag == "--hardware") {
            params.use_hardware_encoding = true;
            continue;
        }
        if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
        // The next argument is taken as the value whatever it looks like: in "--codec --hardware"
        // the codec is "--hardware", which is then refused as a bad value.
        const std::string& value = args[++i];
        // The shared options are tried first, so `extra` sees just the flags they do not claim.
        if (!applyEncodingOption(flag, value, params) && !extra(flag, value)) {
            throw UsageError("unknown option '" + flag + "'");
        }
    }
}

int record(const std::string& device_id, double seconds, const vrex::VideoRecordingParams& params) {
    auto camera = openCamera(device_id);
    if (!camera) return 1;
    // Set in the recording callback and read by the waiting loop; atomic so that this also holds
    // when the callback runs on another thread.
    std::atomic<bool> write_failed{false};
    camera->setRecordingCallback([&write_failed](vrex::RecordingStatus status, const vrex::RecordingInfo& info) {
        if (status == vrex::RecordingStatus::Error) {
            write_failed = true;
            std::fprintf(stderr, "vrexcam: recording failed: %s\n", info.error_message.c_str());
        }
    });
    if (!camera->startRecording(params)) return fail("cannot start recording", camera->getLastError());

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The camera does the recording while this loop waits. Looking at the flag every 50 ms ends a
    // failed recording early instead of after the full time.
    while (std::chrono::steady_clock::now() < end && !write_failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    camera->stopRecording();
    // Taken after stopping, so that an error from the stop is included, and before disconnecting,
    // which might replace it.
    const auto camera_error = camera->getLastError();
    camera->disconnect();
    const auto info = camera->getRecordingInfo();
    // The encoder writes its output with the first frame: without one there is no file to name.
    if (info.frame_count == 0 && !write_failed) {
        std::fprintf(stderr, "vrexcam: the recording got no frame from %s in %g s; nothing was written to %s",
                     device_id.c_str(), seconds, (info.file_path.empty() ? params.file_path : info.file_path).c_str());
        if (!camera_error.message.empty())
            std::fprintf(stderr, " (the camera's last error: %s)", camera_error.message.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    // Printed after a write error as well, to show how much was recorded before it; the status at
    // the end still says that the recording failed.
    std::fprintf(results, "recorded %llu frames in %llu ms (%.2f fps), dropped %u, %llu bytes, backend %s: %s\n",
                 static_cast<unsigned long long>(info.frame_count), static_cast<unsigned long long>(info.duration_ms),
                 info.current_fps, info.dropped_frames, static_cast<unsigned long long>(info.file_size_bytes),
                 info.encoding_backend.c_str(), info.file_path.c_str());
    if (!info.error_message.empty()) std::fprintf(results, "encoder message: %s\n", info.error_message.c_str());
    return write_failed ? 1 : 0;
}

// A frame that changes from one index to the next in every channel, so encoders have motion
// to work on and a decoded frame shows where it came from.
vrex::ImageData syntheticFrame(int width, int height, int channels, int index, double fps) {
    vrex::ImageData frame;
    frame.allocate(width, height, channels);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed by the stride that allocate set, which need not equal width times
        // channels.
        std::uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The diagonal gradient moves by 8 levels per frame and differs by 64 between
                // channels. At x 10, y 5, index 2, channel 1 the value is 15 + 16 + 64 = 95. The
                // mask wraps at 256, so the pattern repeats every 32 frames.
                row[x * channels + c] = static_cast<std::uint8_t>((x + y + index * 8 + c * 64) & 0xFF);
            }
        }
    }
    // Microseconds starting at 1, so the first frame does not carry a zero timestamp. At 24 fps,
    // index 24 gives 1,000,001.
    frame.timestamp = 1 + static_cast<std::int64_t>(1000000.0 / fps * index);
    return frame;
}

int encodeTest(const std::vector<std::string>& args) {
    // rfind with position 0 tests for a leading "--", so an option in the path's place is refused
    // instead of becoming a file name.
    if (args.empty() || args[0].rfind("--", 0) == 0) throw UsageError("encode-test needs an output path first");
    vrex::VideoRecordingParams params;
    params.file_path = args[0];
    params.width = 640;
    params.height = 480;
    params.channels = 1;
    params.fps = 24.0;
    int frames = 48;
    // The defaults above are set first, so that options can replace them. The lambda adds the
    // flags that belong to this command alone and writes through references to params and frames.
    parseOptions(std::vector<std::string>(args.begin() + 1, args.end()), params,
                 [&](const std::string& flag, const std::string& value) {
                     if (flag == "--width") params.width = parseInt(flag, value, 1, 16384);
                     else if (flag == "--height") params.height = parseInt(flag, value, 1, 16384);
                     else if (flag == "--channels") params.channels = parseInt(flag, value, 1, 4);
                     else if (flag == "--frames") frames = parseInt(flag, value, 1, 1000000);
                     else return false;
                     return true;
                 });

    // Held through the base class, so the rest of the function is the same for a video file and
    // for numbered images.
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
    // written counts the accepted frames. When the loop breaks it is also the zero-based index of
    // the refused frame, which the error message below uses.
    for (; written < frames; ++written) {
        if (!encoder->writeFrame(syntheticFrame(params.width, params.height, params.channels, written, params.fps))) {
            break;
        }
    }
    // Saved before finalize, which could change the message that explains a failed frame.
    const vrex::RecordingInfo failed_info = encoder->getInfo();
    // Called after a failed frame too, so the output is finished with what was accepted before it.
    const bool finalized = encoder->finalize();
    // Read again because the totals and any error from finishing are wanted as they stand after
    // finalize.
    const vrex::RecordingInfo info = encoder->getInfo();
    std::fprintf(results, "frames=%llu duration_ms=%llu file_size_bytes=%llu dropped_frames=%u backend=%s path=%s\n",
                 static_cast<unsigned long long>(info.frame_count), static_cast<unsigned long long>(info.duration_ms),
                 static_cast<unsigned long long>(info.file_size_bytes), info.dropped_frames,
                 encoder->getBackendName().c_str(), info.file_path.c_str());
    // A failed frame is reported ahead of a failed finish, since the second may follow from the
    // first.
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

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any call into the SDK, whose log lines would otherwise land among the
    // results.
    results = keepStandardOutputForResults();
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        // Each command tests its own argument count; one that does not fit falls through to the
        // usage text at the end.
        if (command == "version" && argc == 2) return printVersion();
        if (command == "list" && argc == 2) return listCameras();
        if (command == "preview" && (argc == 3 || argc == 4)) {
            double seconds = kDefaultPreviewSeconds;
            // The duration is optional, and the default stands when it is left out. A bad one ends
            // here, before a camera is opened.
            if (argc == 4 && !parsePositive(argv[3], seconds)) return usage();
            return preview(argv[2], seconds);
        }
        if (command == "capture" && argc == 4) return capture(argv[2], argv[3]);
        if (command == "record" && argc >= 5) {
            double seconds = 0;
            vrex::VideoRecordingParams params;
            params.file_path = argv[4];
            if (!parsePositive(argv[3], seconds)) return usage();
            // The options start after the command, device, duration and path. With none given both
            // pointers are equal and the list is empty.
            parseOptions(std::vector<std::string>(argv + 5, argv + argc), params,
                         [&](const std::string& flag, const std::string& value) {
                             // Returning false makes parseOptions report the flag as unknown. As
                             // --bitrate is accepted here and not among the shared options,
                             // encode-test refuses it.
                             if (flag != "--bitrate") return false;
                             params.bitrate_kbps = parseInt(flag, value, 1, 1000000);
                             return true;
                         });
            return record(argv[2], seconds, params);
        }
        if (command == "encode-test") return encodeTest(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vrexcam: %s\n", e.what());
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrexcam: %s\n", e.what());
        return 1;
    }
    // Reached by an unknown command, or a known one with the wrong number of arguments.
    return usage();
}
