// preview_benchmark: measures the live preview on a simulated 1920x1080 BGR camera at 30 fps
// through the staged bridge, core and industrial plug-in: the capture worker's cycle (latest frame
// into the buffer, JPEG, into the frame slot) against its 33 ms budget, once with the reused
// buffer and once with a fresh zeroed one per cycle, and the parts per second a client reading
// the MJPEG server gets against the camera's rate. A measurement, not a test: the numbers depend
// on the machine and on what else runs on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_bridge.h"
#include "camera/camera_devices.h"
#include "camera/camera_manager.h"
#include "camera/leased_capture.h"
#include "preview_stream/mjpeg_server.h"
#include "preview_stream/preview_frame_slot.h"
#include "preview_stream/preview_jpeg.h"
#include "preview_stream/preview_stream.h"

namespace {

using namespace zanthore;
using Clock = std::chrono::steady_clock;

constexpr char kSerial[] = "PB1920";
constexpr char kDeviceId[] = "kelo_PB1920";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kCameraFps = 30.0;

[[noreturn]] void fail(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "preview_benchmark: %s: %s\n", what.c_str(), error.c_str());
  std::exit(1);
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct CycleFigures {
  double median_ms = 0.0;
  double p95_ms = 0.0;
  int channels = 0;
  std::size_t jpeg_bytes = 0;
  double new_frames_per_second = 0.0;  // distinct camera frames (capture times) turned into JPEGs
};

// The worker's cycle as run_capture_worker does it, paced at its 33 ms; `fresh_buffer` allocates
// and zeroes the 64 MiB buffer inside every cycle instead of reusing one.
CycleFigures measure_cycle(const CameraLease& lease, int cycles, bool fresh_buffer) {
  if (auto started = lease.start_preview(); !started) fail("start preview", started.error());
  PreviewFrameSlot slot;
  FrameBytes reused(camera_bridge::kFrameBufferBytes);
  std::vector<double> times;
  CycleFigures figures;
  std::int64_t last_timestamp = -1;
  std::uint64_t new_frames = 0;
  Clock::time_point counted_from{};
  // The first frames wait for the stream to start; they are not part of the steady state.
  for (int cycle = -5; cycle < cycles; ++cycle) {
    const auto start = Clock::now();
    std::vector<std::uint8_t> fresh;
    std::uint8_t* buffer = reused.data();
    if (fresh_buffer) {
      fresh.assign(static_cast<std::size_t>(camera_bridge::kFrameBufferBytes), 0);
      buffer = fresh.data();
    }
    auto info = lease.get_latest_frame(buffer, camera_bridge::kFrameBufferBytes);
    if (info) {
      auto jpeg = preview_stream::frame_to_jpeg(std::span<const std::uint8_t>(buffer, info->data_size),
                                                {info->width, info->height, info->channels, info->stride});
      if (!jpeg) fail("jpeg", jpeg.error());
      figures.channels = info->channels;
      figures.jpeg_bytes = jpeg->size();
      preview_stream::store_frame(slot, std::move(jpeg).value());
      if (cycle == 0) counted_from = start;
      if (cycle >= 0 && info->timestamp != last_timestamp) ++new_frames;
      last_timestamp = info->timestamp;
    }
    fresh = {};
    const auto spent = Clock::now() - start;
    if (cycle >= 0 && info) times.push_back(milliseconds(spent));
    if (spent < preview_stream::kWorkerCycle) std::this_thread::sleep_for(preview_stream::kWorkerCycle - spent);
  }
  figures.new_frames_per_second =
      static_cast<double>(new_frames) / std::chrono::duration<double>(Clock::now() - counted_from).count();
  if (auto stopped = lease.stop_preview(); !stopped) fail("stop preview", stopped.error());
  if (times.empty()) fail("cycle", "no frame arrived");
  figures.median_ms = percentile(times, 0.5);
  figures.p95_ms = percentile(times, 0.95);
  return figures;
}

struct ClientFigures {
  double parts_per_second = 0.0;
  std::uint64_t parts = 0;
  std::uint64_t bytes = 0;
};

// The real worker and server threads on the lease; a client on a plain socket reads the stream
// for `seconds` and counts the parts.
ClientFigures measure_client(const CameraLease& lease, double seconds) {
  auto slot = std::make_shared<PreviewFrameSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto listener = preview_stream::open_preview_listener();
  if (!listener) fail("listener", listener.error());
  const std::uint16_t port = listener->port;
  std::thread worker([lease, slot, stop] { preview_stream::run_capture_worker(lease, slot, stop); });
  if (!preview_stream::wait_for_frame(*slot, std::chrono::seconds(5))) fail("first frame", "none in 5 s");
  const std::string path = preview_stream::stream_path(preview_stream::new_stream_key().value());
  std::thread server([socket = std::move(listener->socket), slot, stop, path]() mutable {
    preview_stream::run_http_server(std::move(socket), slot, stop, path);
  });

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect", std::strerror(errno));
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);

  // The server sends each new image once (and the last one again once a second while nothing newer
  // comes); whole parts are counted.
  std::string pending;
  std::vector<char> chunk(1 << 20);
  ClientFigures figures;
  std::uint64_t first_parts = 0;
  Clock::time_point measured_from{};
  const auto begin = Clock::now();
  const auto read_for = std::chrono::duration<double>(seconds + 1.0);
  while (Clock::now() - begin < read_for) {
    const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
    if (got <= 0) fail("read stream", got == 0 ? "closed" : std::strerror(errno));
    figures.bytes += static_cast<std::uint64_t>(got);
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t length_at = pending.find("Content-Length: ");
      if (length_at == std::string::npos) break;
      const std::size_t head_end = pending.find("\r\n\r\n", length_at);
      if (head_end == std::string::npos) break;
      const std::size_t length = std::stoul(pending.substr(length_at + 16, head_end - length_at - 16));
      const std::size_t body_at = head_end + 4;
      if (pending.size() < body_at + length) break;
      ++figures.parts;
      pending.erase(0, body_at + length);
    }
    // The first second is the ramp-up; the rates are taken over the rest.
    if (measured_from == Clock::time_point{} && Clock::now() - begin >= std::chrono::seconds(1)) {
      measured_from = Clock::now();
      first_parts = figures.parts;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - measured_from).count();
  figures.parts_per_second = static_cast<double>(figures.parts - first_parts) / elapsed;
  ::close(client);

  stop->store(true);
  preview_stream::wake_preview_server(port);
  server.join();
  worker.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  int cycles = 150;
  int fresh_cycles = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (arg == "--fresh-cycles" && i + 1 < argc) {
      fresh_cycles = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: preview_benchmark [--seconds S] [--cycles N] [--fresh-cycles N]\n");
      return 2;
    }
  }
  if (seconds <= 0 || cycles <= 0 || fresh_cycles <= 0) {
    std::fprintf(stderr, "preview_benchmark: --seconds, --cycles and --fresh-cycles must be positive\n");
    return 2;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("preview_benchmark." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scenario = dir / "cameras.json";
  {
    std::ofstream out(scenario);
    out << R"({"cameras": [{"serial": ")" << kSerial << R"(", "transport": "gige", "pixel_formats": ["BGR8"],)"
        << R"("width": {"value": )" << kWidth << R"(, "min": 64, "max": 1920, "inc": 8},)"
        << R"("height": {"value": )" << kHeight << R"(, "min": 64, "max": 1200, "inc": 2},)"
        << R"("exposure_us": {"value": 10000, "min": 20, "max": 1000000},)"
        << R"("frame_rate": {"value": )" << kCameraFps << R"(, "min": 1, "max": 120}, "free_run_fps": )"
        << kCameraFps << R"(, "scene_level": 60}]})";
  }
  setenv("VREX_MVS_SCENARIO", scenario.c_str(), 1);
  unsetenv("VREX_MVS_CONTROL");
  unsetenv("VREXCAMERA_DEBUG");
  unsetenv("VREX_SIM_SCENE");

  camera_bridge::BridgeLibrary bridge{[] { return std::vector<std::filesystem::path>{STAGE_DIR}; }};
  // The SDK knows a camera once it has been listed, as the page lists them before a preview.
  if (auto listed = camera_commands::list_sdk_devices(bridge); !listed) fail("list devices", listed.error());
  auto manager = CameraManager::create(bridge);
  ClientFigures client;
  CycleFigures reused;
  CycleFigures fresh;
  {
    auto lease = camera_commands::prepare_preview_camera(manager, kDeviceId);
    if (!lease) fail("lease " + std::string(kDeviceId), lease.error());
    client = measure_client(*lease, seconds);
    reused = measure_cycle(*lease, cycles, false);
    fresh = measure_cycle(*lease, fresh_cycles, true);
  }

  const double budget = std::chrono::duration<double, std::milli>(preview_stream::kWorkerCycle).count();
  std::printf("live preview, simulated %dx%d camera (%d channels) at %.0f fps, JPEG quality %d, %d cycles, %.1f s read\n",
              kWidth, kHeight, reused.channels, kCameraFps, preview_stream::kPreviewJpegQuality, cycles, seconds);
  std::printf("%-52s %9s %9s   %s\n", "", "median", "95th", "target");
  std::printf("%-52s %9.2f %9.2f   under %.1f (half the %.0f ms budget)\n", "worker cycle, reused buffer (ms)",
              reused.median_ms, reused.p95_ms, budget / 2, budget);
  std::printf("%-52s %9.2f %9.2f   (%d cycles)\n", "worker cycle, fresh zeroed 64 MiB buffer (ms)", fresh.median_ms,
              fresh.p95_ms, fresh_cycles);
  std::printf("JPEG of one frame: %zu bytes\n", reused.jpeg_bytes);
  std::printf("%-52s %9.2f   %.3f of the camera's %.0f fps (target 0.95 or better)\n",
              "camera frames reaching the stream (per s)", reused.new_frames_per_second,
              reused.new_frames_per_second / kCameraFps, kCameraFps);
  std::printf("%-52s %9.2f   %.3f of the camera's %.0f fps (target 0.95 or better); %llu parts, %.1f MB\n",
              "parts a reading client gets (per s)", client.parts_per_second, client.parts_per_second / kCameraFps,
              kCameraFps, static_cast<unsigned long long>(client.parts), static_cast<double>(client.bytes) / 1e6);

  manager->shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
