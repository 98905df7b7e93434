// encoder_benchmark: encodes the same synthetic 1280x1024 grey frames with the luma-video
// settings (H.264, crf 12, gop 24, no B-frames, preset slow, yuv420p, main, 24 fps) through
// FFmpegVideoEncoder and through the ffmpeg command line reading raw frames, and prints both
// frame rates and their ratio: of the best runs, and the median of each round's paired ratio, the
// two sides taking turns at running first. A measurement, not a test: the numbers depend on the machine.
// Standard output carries the report alone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vrex_camera/FFmpegVideoEncoder.h"
#include "vrex_camera/Logger.h"

#include "ResultsOutput.h"

// Builds one block of synthetic grey frames, also writes it to a raw file in a new temporary
// directory, and times two encoders on the same pixels: the library takes them from memory, the
// ffmpeg child process from the file. Each round runs both sides, and main keeps the shortest time
// of each and the round's ratio. The encode functions return wall-clock seconds and end the
// process with status 1 on failure, so a failed run cannot reach the figures. The outputs reuse
// the same two names from round to round, and their sizes must be read before the directory is
// removed.
extern char** environ;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 1024;
constexpr double kFps = 24.0;

using Clock = std::chrono::steady_clock;

// Stripes of a different period in every frame, over a soft gradient with a little noise: close
// to the structured-light patterns the luma videos hold, and never trivially compressible.
std::vector<std::uint8_t> syntheticFrames(int count) {
    // The cast comes first so that the whole product is computed in size_t: one frame is 1,310,720
    // bytes, and the default 96 frames take 125,829,120.
    std::vector<std::uint8_t> frames(static_cast<std::size_t>(kWidth) * kHeight * count);
    // A fixed seed gives the same noise in every run. It must not be zero, since the shifts and
    // xors below would then yield zero for ever.
    std::uint32_t noise = 2463534242u;
    for (int i = 0; i < count; ++i) {
        // The period doubles from 4 to 512 pixels over eight frames, then starts again: frame 3
        // has 32, frame 8 has 4.
        const int period = 4 << (i % 8);
        std::uint8_t* frame = frames.data() + static_cast<std::size_t>(i) * kWidth * kHeight;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                // Adding i also moves the stripes one pixel left per frame. In frame 0, x 0 to 3
                // is bright (180), 4 to 7 dark (40).
                const int stripe = ((x + i) / period) % 2 == 0 ? 180 : 40;
                // The gradient adds 0 to 29 from top to bottom and the noise -3 to 3, so values
                // run from 37 to 212; the clamp matters if these constants change.
                const int value = stripe + (y * 30) / kHeight + static_cast<int>(noise % 7) - 3;
                frame[y * kWidth + x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return frames;
}

double encodeWithLibrary(const std::vector<std::uint8_t>& frames, int count, const std::filesystem::path& output) {
    vrex::VideoRecordingParams params;
    params.file_path = output.string();
    params.fps = kFps;
    params.channels = 1;
    params.encoder_options = {{"crf", "12"},      {"gop", "24"},          {"bf", "0"},
                              {"preset", "slow"}, {"pix_fmt", "yuv420p"}, {"profile", "main"}};
    // The clock starts before the encoder is constructed and stops after finalize, to match the
    // other side, where process start and exit are timed too.
    const auto start = Clock::now();
    vrex::FFmpegVideoEncoder encoder;
    if (!encoder.initialize(params)) {
        std::fprintf(stderr, "encoder_benchmark: initialize failed\n");
        std::exit(1);
    }
    for (int i = 0; i < count; ++i) {
        vrex::ImageData frame;  // borrows the block, as the bridge does
        // ImageData takes a pointer to mutable bytes, hence the cast. The block is shared by later
        // rounds, so it has to stay unchanged.
        frame.data = const_cast<std::uint8_t*>(frames.data()) + static_cast<std::size_t>(i) * kWidth * kHeight;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.channels = 1;
        // The grey rows are packed without padding, so the stride equals the width in bytes.
        frame.stride = kWidth;
        // Microseconds from the frame index: frame 1 is at 41,666 and frame 24 at 1,000,000.
        frame.timestamp = static_cast<std::int64_t>(1000000.0 / kFps * i);
        if (!encoder.writeFrame(frame)) {
            std::fprintf(stderr, "encoder_benchmark: frame %d failed: %s\n", i, encoder.getInfo().error_message.c_str());
            std::exit(1);
        }
    }
    if (!encoder.finalize()) {
        std::fprintf(stderr, "encoder_benchmark: finalize failed: %s\n", encoder.getInfo().error_message.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double encodeWithCommandLine(const std::string& ffmpeg, const std::filesystem::path& raw, int count,
                             const std::filesystem::path& output) {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Raw video has no header, so the format, size and rate before -i describe the input, while
    // the options after it apply to the output. Keep these settings equal to encoder_options
    // above, or the ratio compares different work. -y lets later rounds overwrite the file.
    std::vector<std::string> args = {ffmpeg,     "-v",        "error",   "-y",          "-f",     "rawvideo",
                                     "-pix_fmt", "gray",      "-s",      size,          "-r",     "24",
                                     "-i",       raw.string(), "-frames:v", std::to_string(count), "-c:v", "libx264",
                                     "-crf",     "12",        "-g",      "24",          "-bf",    "0",
                                     "-preset",  "slow",      "-pix_fmt", "yuv420p",    "-profile:v", "main",
                                     output.string()};
    // The spawn call wants mutable pointers ended by a null one. They point into args, which must
    // not change until the child has started.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    // A name without a slash is looked up in PATH. The child inherits the standard streams, and as
    // main has already moved standard output to standard error, its messages stay out of the
    // report.
    if (posix_spawnp(&pid, ffmpeg.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "encoder_benchmark: cannot start %s\n", ffmpeg.c_str());
        std::exit(1);
    }
    int status = 0;
    // Blocks until the child ends, so the time taken next covers its start-up, encoding and exit.
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The exit status has a meaning only after a normal exit, so that is tested first; death by a
    // signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "encoder_benchmark: %s failed\n", ffmpeg.c_str());
        std::exit(1);
    }
    return seconds;
}

int usage() {
    std::fprintf(stderr, "usage: encoder_benchmark [--frames N] [--rounds R] [--ffmpeg PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* const report = keepStandardOutputForResults();
    int count = 96;
    int rounds = 1;
    std::string ffmpeg = "ffmpeg";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Each flag takes a value, so a flag in last place is a usage error.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (flag == "--frames") {
            // Text that is not a number gives 0, which the range check after the loop turns into a
            // usage error.
            count = std::atoi(value.c_str());
        } else if (flag == "--rounds") {
            rounds = std::atoi(value.c_str());
        } else if (flag == "--ffmpeg") {
            ffmpeg = value;
        } else {
            return usage();
        }
    }
    if (count < 1 || rounds < 1) return usage();
    vrex::Logger::instance().setConsoleEnabled(false);  // keep the report readable

    char pattern[] = "/tmp/encoder_benchmark_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why pattern is a writable array.
    if (!mkdtemp(pattern)) {
        std::perror("encoder_benchmark: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const auto frames = syntheticFrames(count);
    const auto raw = dir / "frames.gray";
    {
        // The enclosing block closes the stream, so its buffer is flushed before ffmpeg opens the
        // file.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
        if (!out) {
            std::fprintf(stderr, "encoder_benchmark: cannot write %s\n", raw.c_str());
            return 1;
        }
    }

    std::fprintf(report,
                 "%d frames of %dx%d grey, H.264 crf 12, gop 24, bf 0, preset slow, yuv420p, main, 24 fps; %d rounds\n",
                 count, kWidth, kHeight, rounds);
    // Larger than any real run, so the first round replaces it.
    double library_best = 1e300;
    double command_best = 1e300;
    // The side that runs second finds a warmer machine (caches, clock), so the order alternates from
    // round to round, and each round's two runs give one ratio.
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double library_seconds = 0.0;
        double command_seconds = 0.0;
        if (round % 2 == 0) {
            command_seconds = encodeWithCommandLine(ffmpeg, raw, count, dir / "command_line.mp4");
            library_seconds = encodeWithLibrary(frames, count, dir / "library.mp4");
        } else {
            library_seconds = encodeWithLibrary(frames, count, dir / "library.mp4");
            command_seconds = encodeWithCommandLine(ffmpeg, raw, count, dir / "command_line.mp4");
        }
        command_best = std::min(command_best, command_seconds);
        library_best = std::min(library_best, library_seconds);
        // The frame count is the same on both sides and cancels out: 4 s for the command line
        // against 5 s for the library gives 0.80.
        ratios.push_back(command_seconds / library_seconds);  // encoder fps / command-line fps
    }
    std::sort(ratios.begin(), ratios.end());
    // With 3 ratios the median is index 1; with 4 it is the mean of indexes 1 and 2. At least one
    // round has run, so the list is not empty.
    const std::size_t middle = ratios.size() / 2;
    const double median_ratio =
        ratios.size() % 2 == 1 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2.0;
    const double library_fps = count / library_best;
    const double command_fps = count / command_best;
    // The time is from the best round, but the size is that of the file left after the last one.
    std::fprintf(report, "FFmpegVideoEncoder:    %7.2f fps  (%.2f s, %ju bytes)\n", library_fps, library_best,
                 static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "library.mp4")));
    std::fprintf(report, "ffmpeg command line:   %7.2f fps  (%.2f s, %ju bytes)\n", command_fps, command_best,
                 static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "command_line.mp4")));
    std::fprintf(
        report,
        "ratio (encoder / command line): best %.2f, median of %zu paired rounds %.2f  (target 0.90 or better)\n",
        library_fps / command_fps, ratios.size(), median_ratio);
    std::filesystem::remove_all(dir);
    return 0;
}
