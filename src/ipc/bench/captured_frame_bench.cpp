// Writes a 64 MiB frame as the capture_frame result and prints the time taken and the process's
// peak memory before and after, to show the text is built in one pass into one buffer.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "ipc/camera_result_records.h"

namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  constexpr std::int32_t kSide = 8192;  // 8192 x 8192 x 1 byte = 64 MiB
  zanthore::CapturedFrame frame{kSide, kSide, 1, kSide, 1704418215042000, {}};
  frame.data.resize(static_cast<std::size_t>(kSide) * kSide);
  std::uint32_t state = 12345;
  for (auto& byte : frame.data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const long before = peak_rss_kib();

  const double cpu_start = cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  const std::string json = zanthore::to_json(frame);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  const double cpu = cpu_ms() - cpu_start;

  const long after = peak_rss_kib();

  // For scale: what merely touching a fresh buffer of the same size costs on this machine.
  const double touch_start = cpu_ms();
  std::string touched;
  touched.reserve(json.size());
  touched.append(json.size(), ' ');
  const double touch = cpu_ms() - touch_start;

  std::printf("frame bytes:        %zu\n", frame.data.size());
  std::printf("json bytes:         %zu (%.2f per frame byte)\n", json.size(),
              static_cast<double>(json.size()) / static_cast<double>(frame.data.size()));
  std::printf("write time:         %.1f ms wall, %.1f ms CPU\n", elapsed.count(), cpu);
  std::printf("first touch of as many fresh bytes: %.1f ms CPU\n", touch);
  std::printf("peak RSS before:    %.1f MiB\n", static_cast<double>(before) / 1024.0);
  std::printf("peak RSS after:     %.1f MiB (+%.1f MiB for the text)\n", static_cast<double>(after) / 1024.0,
              static_cast<double>(after - before) / 1024.0);
  return json.back() == '}' ? 0 : 1;
}
