// frame_path_benchmark: measures the latest-frame path as the program uses it, through the real
// core, the bridge and the industrial plug-in on simulated cameras (1280x1024 and 1920x1080 grey
// at 30 fps), and the cost of the encoder's per-frame statistics early and late in a recording.
// A measurement, not a test: the numbers depend on the machine and on what else runs on it.
// Standard output carries the report alone; the SDK's log goes to standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VrexCameraBridge.h"
#include "vrex_camera/FrameIntervalStatistics.h"

#include "ResultsOutput.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr std::size_t kFrameBufferBytes = 64u << 20;  // the program's frame buffer
constexpr double kCameraFps = 30.0;

struct CameraSpec {
    const char* serial;
    int width;
    int height;
};
constexpr CameraSpec kCameras[] = {{"FP1280", 1280, 1024}, {"FP1920", 1920, 1080}};

struct PathFigures {
    double camera_fps = 0.0;
    double delivered_fps = 0.0;
    std::uint64_t skipped = 0;
    std::uint64_t late_polls = 0;  // polls more than one frame period after the previous one
    double call_us = 0.0;    // median vrex_get_latest_frame
    double memcpy_us = 0.0;       // median memcpy of the same bytes into the same buffer, source not cached
    double warm_memcpy_us = 0.0;  // the same with the source in the caches
    double faults_per_frame = 0.0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

std::string lastError() {
    char text[4096] = {};
    vrex_get_last_error(text, sizeof text);
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "frame_path_benchmark: %s: %s\n", what.c_str(), lastError().c_str());
    std::exit(1);
}

// The simulated camera writes its frame counter into the first eight bytes of every grey frame.
std::uint64_t frameNumber(const std::uint8_t* frame) {
    std::uint64_t number = 0;
    for (int i = 7; i >= 0; --i) number = number << 8 | frame[i];
    return number;
}

PathFigures measurePath(const CameraSpec& spec, double seconds, std::vector<std::uint8_t>& buffer) {
    const std::string id = std::string("kelo_") + spec.serial;
    std::int32_t handle = -1;
    if (vrex_open_camera(id.c_str(), &handle) != 0) fail("open " + id);
    if (vrex_connect(handle) != 0) fail("connect " + id);
    PathFigures figures;
    if (vrex_get_fps(handle, &figures.camera_fps) != 0) fail("get_fps " + id);
    if (vrex_start_preview(handle) != 0) fail("start_preview " + id);

    const auto buffer_length = static_cast<std::int32_t>(buffer.size());
    FrameInfo info{};
    const auto warm_up_end = Clock::now() + std::chrono::seconds(3);
    while (vrex_get_latest_frame(handle, buffer.data(), buffer_length, &info) != 0) {
        if (Clock::now() > warm_up_end) fail("no frame from " + id);
        std::this_thread::sleep_for(kPollInterval);
    }

    std::vector<double> call_costs;
    std::uint64_t first = frameNumber(buffer.data());
    std::uint64_t last = first;
    std::uint64_t distinct = 0;
    const long faults_before = minorFaults();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_poll = start;
    auto previous_poll = start;
    const auto frame_period = std::chrono::duration<double>(1.0 / figures.camera_fps);
    while (Clock::now() < end) {
        const auto before = Clock::now();
        // A poller kept off the processor for a whole frame period misses a frame however fast the
        // path is; counted so that a skip can be told from a fault of the path.
        if (before - previous_poll > frame_period) ++figures.late_polls;
        previous_poll = before;
        const std::int32_t rc = vrex_get_latest_frame(handle, buffer.data(), buffer_length, &info);
        const auto after = Clock::now();
        if (rc == 0) {
            call_costs.push_back(microseconds(after - before));
            const std::uint64_t number = frameNumber(buffer.data());
            if (number != last) {
                if (number > last + 1) figures.skipped += number - last - 1;
                ++distinct;
                last = number;
            }
        }
        next_poll += kPollInterval;
        std::this_thread::sleep_until(next_poll);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long faults = minorFaults() - faults_before;
    const std::uint64_t camera_frames = last > first ? last - first : 1;

    vrex_stop_preview(handle);
    vrex_close_camera(handle);

    // The same bytes copied into the same (already touched) buffer, for comparison. The frame the
    // bridge copies was just written by the stream thread and is not in this core's caches, so the
    // sources rotate through more memory than the caches hold.
    const std::size_t frame_bytes = static_cast<std::size_t>(info.data_size);
    const std::size_t source_count = std::max<std::size_t>(4, (std::size_t{256} << 20) / frame_bytes);
    std::vector<std::vector<std::uint8_t>> sources(
        source_count, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame_bytes)));
    std::vector<double> copy_costs;
    std::vector<double> warm_copy_costs;  // one source again and again, as hot as it gets
    for (std::size_t i = 0; i < std::max<std::size_t>(call_costs.size(), 2 * source_count); ++i) {
        const auto& source = sources[i % source_count];
        auto before = Clock::now();
        std::memcpy(buffer.data(), source.data(), frame_bytes);
        auto after = Clock::now();
        copy_costs.push_back(microseconds(after - before));
        before = Clock::now();
        std::memcpy(buffer.data(), sources[0].data(), frame_bytes);
        after = Clock::now();
        warm_copy_costs.push_back(microseconds(after - before));
    }
    figures.warm_memcpy_us = median(warm_copy_costs);

    figures.delivered_fps = static_cast<double>(distinct) / elapsed;
    figures.call_us = median(call_costs);
    figures.memcpy_us = median(copy_costs);
    figures.faults_per_frame = static_cast<double>(faults) / static_cast<double>(camera_frames);
    return figures;
}

// Per-frame cost of the running statistics (add, then read every figure as the encoder does),
// averaged over 1,000 frames starting at `at`.
double statisticsCostNs(std::uint64_t at) {
    constexpr std::uint64_t kBatch = 1000;
    vrex::FrameIntervalStatistics statistics;
    const std::int64_t period_us = 33333;
    std::uint64_t n = 0;
    for (; n < at; ++n) statistics.add(1000 + static_cast<std::int64_t>(n) * period_us + static_cast<std::int64_t>(n % 7));
    volatile double sink = 0.0;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kBatch; ++i, ++n) {
        statistics.add(1000 + static_cast<std::int64_t>(n) * period_us + static_cast<std::int64_t>(n % 7));
        sink = sink + statistics.meanMs() + statistics.minMs() + statistics.maxMs() + statistics.stddevMs() +
               static_cast<double>(statistics.spanUs());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
}

int usage() {
    std::fprintf(stderr, "usage: frame_path_benchmark [--seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* const report = keepStandardOutputForResults();
    double seconds = 5.0;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag != "--seconds" || i + 1 >= argc) return usage();
        seconds = std::atof(argv[++i]);
    }
    if (!(seconds > 0.0)) return usage();

    char pattern[] = "/tmp/frame_path_benchmark_XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("frame_path_benchmark: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const auto scenario = dir / "cameras.json";
    {
        std::ofstream out(scenario);
        out << R"({"cameras": [)";
        for (const auto& camera : kCameras) {
            if (&camera != &kCameras[0]) out << ",";
            out << R"({"serial": ")" << camera.serial << R"(", "transport": "gige", "pixel_formats": ["Mono8"],)"
                << R"("width": {"value": )" << camera.width << R"(, "min": 16, "max": 4096, "inc": 16},)"
                << R"("height": {"value": )" << camera.height << R"(, "min": 16, "max": 4096, "inc": 2},)"
                << R"("frame_rate": {"value": )" << kCameraFps << R"(, "min": 1, "max": 120}, "free_run_fps": )"
                << kCameraFps << "}";
        }
        out << "]}";
    }
    setenv("VREX_MVS_SCENARIO", scenario.c_str(), 1);
    unsetenv("VREX_MVS_CONTROL");
    unsetenv("VREXCAMERA_DEBUG");

    std::vector<char> devices(1 << 20);
    if (vrex_list_devices_json(devices.data(), static_cast<std::int32_t>(devices.size())) != 0) fail("list devices");
    std::vector<std::uint8_t> buffer(kFrameBufferBytes);
    PathFigures figures[2];
    for (int i = 0; i < 2; ++i) figures[i] = measurePath(kCameras[i], seconds, buffer);
    std::filesystem::remove_all(dir);

    std::fprintf(report,
                 "latest-frame path, polled every 2 ms for %.1f s per camera (simulated industrial cameras, Mono8)\n",
                 seconds);
    std::fprintf(report, "%-44s %14s %14s   %s\n", "", "1280x1024", "1920x1080", "target");
    std::fprintf(report, "%-44s %14.2f %14.2f\n", "camera rate (fps)", figures[0].camera_fps, figures[1].camera_fps);
    std::fprintf(report, "%-44s %14.2f %14.2f\n", "frames delivered to the caller (fps)", figures[0].delivered_fps,
                 figures[1].delivered_fps);
    std::fprintf(report, "%-44s %14.3f %14.3f   0.99 or better\n", "delivered / camera rate",
                 figures[0].delivered_fps / figures[0].camera_fps, figures[1].delivered_fps / figures[1].camera_fps);
    std::fprintf(report, "%-44s %14ju %14ju   0\n", "frame numbers skipped",
                 static_cast<std::uintmax_t>(figures[0].skipped), static_cast<std::uintmax_t>(figures[1].skipped));
    std::fprintf(report, "%-44s %14ju %14ju\n", "polls later than one frame period",
                 static_cast<std::uintmax_t>(figures[0].late_polls),
                 static_cast<std::uintmax_t>(figures[1].late_polls));
    std::fprintf(report, "%-44s %14.1f %14.1f\n", "vrex_get_latest_frame, median (us)", figures[0].call_us,
                 figures[1].call_us);
    std::fprintf(report, "%-44s %14.1f %14.1f\n", "memcpy, source not in the caches, median (us)", figures[0].memcpy_us,
                 figures[1].memcpy_us);
    std::fprintf(report, "%-44s %14.1f %14.1f\n", "memcpy, source in the caches, median (us)",
                 figures[0].warm_memcpy_us, figures[1].warm_memcpy_us);
    std::fprintf(report, "%-44s %14.2f %14.2f   1.3 or less\n", "vrex_get_latest_frame / memcpy (not cached)",
                 figures[0].call_us / figures[0].memcpy_us, figures[1].call_us / figures[1].memcpy_us);
    std::fprintf(report, "%-44s %14.2f %14.2f\n", "vrex_get_latest_frame / memcpy (cached)",
                 figures[0].call_us / figures[0].warm_memcpy_us, figures[1].call_us / figures[1].warm_memcpy_us);
    std::fprintf(report, "%-44s %14.1f %14.1f   under 10\n", "minor page faults per camera frame",
                 figures[0].faults_per_frame, figures[1].faults_per_frame);

    const double early = statisticsCostNs(1000);
    const double late = statisticsCostNs(100000);
    std::fprintf(report,
                 "encoder statistics per frame: %.1f ns at frame 1,000, %.1f ns at frame 100,000 (ratio %.2f, "
                 "target equal within noise)\n",
                 early, late, late / early);
    return 0;
}
