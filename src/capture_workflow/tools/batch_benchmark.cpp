// batch_benchmark: times image batches through the program's own commands, on the in-process host
// that zanthore-cli uses: two simulated industrial cameras of the demo scenario behind the staged
// bridge and plug-in, mosquitto, render-sim with two projectors writing the scene the cameras see,
// and the cloud stand-in behind the pipeline. It prints the first batch's wall time against its
// floor (the batch's own waits and one frame period of the slowest camera per pattern) and how
// long a published action waited between being queued and reaching the socket; then, batch after
// batch, the resident memory of the program's side once its pipeline is idle. The program's side
// runs in a process of its own with the program's allocator settings, so that its figure holds
// neither the stand-in's stored uploads nor render-sim. A measurement, not a test: the numbers
// depend on the machine and on what else runs on it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_cleanup.h"
#include "app/app_start.h"
#include "app/app_state.h"
#include "app/program_commands.h"
#include "camera/camera_bridge.h"
#include "camera/camera_manager.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/upload_job.h"
#include "capture_workflow/image_batch.h"
#include "cloud_standin.h"
#include "common/app_log.h"
#include "common/program_paths.h"
#include "render_sim.h"
#include "upload/upload_client.h"
#include "vrex_framework/TestHost.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"
#include "vrex_testing/SimulatorFolder.h"

namespace {

using namespace zanthore;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kEmail[] = "operator@example.com";
constexpr char kProject[] = "bench-project";
constexpr int kPatterns = 24;
const std::vector<std::string> kCameras{"kelo_KC2401001", "kelo_KC2402002"};
const std::vector<std::int32_t> kProjectors{1, 2};

// Set in the program's side, which ends without the exit handlers: the parent owns the folders.
bool in_program_side = false;

[[noreturn]] void fail(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "batch_benchmark: %s: %s\n", what.c_str(), error.c_str());
  if (in_program_side) std::_Exit(1);
  std::exit(1);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Settings {
  int settle_ms = 20;
  int interval_ms = 0;
  int batches = 1;
  // The program gives what its captures and jobs freed back once the pipeline is idle; with
  // --keep-freed-memory the heap keeps it, as the program did before.
  bool give_back_when_idle = true;
};

Settings read_settings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 < argc && flag == "--settle") {
      settings.settle_ms = std::atoi(argv[++i]);
    } else if (i + 1 < argc && flag == "--interval") {
      settings.interval_ms = std::atoi(argv[++i]);
    } else if (i + 1 < argc && flag == "--batches") {
      settings.batches = std::max(1, std::atoi(argv[++i]));
    } else if (flag == "--keep-freed-memory") {
      settings.give_back_when_idle = false;
    } else {
      std::fprintf(stderr,
                   "usage: batch_benchmark [--settle MS] [--interval MS] [--batches N] [--keep-freed-memory]\n");
      std::exit(2);
    }
  }
  return settings;
}

// This process's resident memory in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// The program's commands on the test host, answering as they answer the page.
class Program {
 public:
  Program(camera_bridge::BridgeLibrary& bridge, const fs::path& data_root, bool give_back_when_idle)
      : bridge_(bridge) {
    state_->camera_manager = CameraManager::create(bridge_);
    PipelineOptions options = PipelineOptions::in_program_folder(*exe_dir());
    options.data_root = data_root;
    options.encode_job = capture_pipeline::encode::worker_job;
    options.upload_job = capture_pipeline::upload::worker_job;
    options.uploader = std::make_shared<upload::HttpPipelineUploader>(upload::UploadTimeouts{60s, 60s});
    state_->capture_pipeline->shutdown();
    state_->capture_pipeline = CapturePipeline::create(std::move(options));
    if (give_back_when_idle) idle_give_back_ = give_back_memory_when_idle(state_->capture_pipeline);
    cleanup_ = program_cleanup_steps(bridge_, state_);
    ShellServices services;
    services.shutdown_cleanup = [this](std::string_view reason) { shutdown_cleanup(cleanup_, reason); };
    add_program_commands(table_, services, state_);
    vrex::framework::Builder builder;
    builder.manage(state_);
    builder.invokeHandler(table_.handler()).setup([this](vrex::framework::AppHandle& app) {
      state_->capture_pipeline->set_encode_services(
          {std::make_shared<vrex::framework::AppHandle>(app), &app.runtime(), &bridge_});
    });
    app_ = std::make_unique<vrex::framework::TestApp>(std::move(builder));
  }
  ~Program() {
    app_->host().runOnUiThread([this] { shutdown_cleanup(cleanup_, "window_close"); });
    app_.reset();
  }

  Json call(const std::string& command, const Json& args, std::chrono::milliseconds timeout = 60s) {
    const auto outcome = app_->host().invoke(command, vrex::framework::InvokePayload::fromJson(args.dump()), timeout);
    if (!outcome.answered) fail(command, "no answer");
    if (!outcome.response.ok) fail(command, outcome.response.body);
    return Json::parse(outcome.response.body, nullptr, false);
  }

  // Waits until nothing is captured, encoded or uploaded any more.
  void wait_pipeline_idle(std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (true) {
      const Json status = call("capture_pipeline_status", Json::object());
      if (status["phase"] == "idle" && status["pendingEncode"] == 0 && status["pendingUpload"] == 0) return;
      if (Clock::now() > until) fail("pipeline", "not idle within its bound: " + status.dump());
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  camera_bridge::BridgeLibrary& bridge_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<IdleMemoryGiveBack> idle_give_back_;
  CleanupSteps cleanup_;
  CommandTable table_;
  std::unique_ptr<vrex::framework::TestApp> app_;
};

// The time from queueing each publish of `action` to its reaching the socket: the n-th "queued
// publish" line paired with the n-th "published action" line. The queued line is written just
// after the item went in, so the worker may even have sent it first: that counts as no wait.
std::vector<double> queue_to_wire_ms(const std::vector<LogEntry>& entries, const std::string& action) {
  const std::string queued = "MqttService: queued publish. action='" + action + "'";
  const std::string published = "MqttService: published action. action='" + action + "'";
  std::vector<Clock::time_point> queued_at, published_at;
  for (const LogEntry& entry : entries) {
    if (entry.message.starts_with(queued)) queued_at.push_back(entry.at);
    if (entry.message.starts_with(published)) published_at.push_back(entry.at);
  }
  std::vector<double> delays;
  for (std::size_t i = 0; i < std::min(queued_at.size(), published_at.size()); ++i) {
    delays.push_back(std::max(0.0, milliseconds(published_at[i] - queued_at[i])));
  }
  return delays;
}

// The time between one show_pattern_by_index and the next, within a projector's 24.
std::vector<double> pattern_steps_ms(const std::vector<LogEntry>& entries) {
  const std::string queued = "MqttService: queued publish. action='show_pattern_by_index'";
  std::vector<double> steps;
  std::optional<Clock::time_point> previous;
  for (const LogEntry& entry : entries) {
    if (entry.message.starts_with("MqttService: queued publish. action='start_gamma_black'")) previous.reset();
    if (!entry.message.starts_with(queued)) continue;
    if (previous) steps.push_back(milliseconds(entry.at - *previous));
    previous = entry.at;
  }
  return steps;
}

// What the pattern steps spent capturing: the capture's own timing line, per camera frame, in the
// order the frames were taken.
std::vector<double> capture_ms(const std::vector<LogEntry>& entries) {
  std::vector<double> times;
  for (const LogEntry& entry : entries) {
    const auto at = entry.message.find(" totalMs=");
    if (!entry.message.starts_with("DEBUG-image-capture-timing") || at == std::string::npos) continue;
    times.push_back(std::atof(entry.message.c_str() + at + 9));
  }
  return times;
}

// What the program's side gets from the outside world: the broker, the stand-in and a login token.
struct World {
  std::string broker_url;
  std::string api_url;
  std::string token;
};

// The program's side, in the child: the batches, then every figure printed to `results`.
int run_program_side(const Settings& settings, const World& world, const fs::path& folder, const std::string& user,
                     std::FILE* results) {
  camera_bridge::BridgeLibrary bridge{[] { return std::vector<fs::path>{STAGE_DIR}; }};
  std::map<std::string, double> fps;
  double first_seconds = 0.0;
  std::vector<double> delays, steps, captures;
  struct Idle {
    double seconds;
    double first_frame_ms;
    std::vector<double> next_frames_ms;  // frames 2 to 9
    double resident;
  };
  std::vector<Idle> idle;
  double resident_before = 0.0;
  {
    Program program(bridge, folder / "pipeline", settings.give_back_when_idle);
    program.call("list_devices", Json::object());
    Json devices = Json::array();
    for (const auto& id : kCameras) {
      devices.push_back({{"deviceId", id}, {"deviceName", id}, {"ready", true}, {"initReady", true}});
    }
    program.call("enter_workspace_mqtt", {{"request",
                                           {{"businessUsername", user},
                                            {"projectId", kProject},
                                            {"brokerUri", world.broker_url},
                                            {"mqttUsername", "vrex-user"},
                                            {"mqttPassword", "vrex-secret"},
                                            {"clientId", "vrex_3dmapping_pc_0_bench"},
                                            {"deviceId", "bench-pc"}}}});
    program.call("set_sampling_devices_ready", {{"request", {{"devices", devices}}}});
    program.call("set_pipeline_session",
                 {{"request", {{"serverHost", world.api_url}, {"authToken", world.token}, {"projectId", kProject},
                               {"userId", user}}}});
    const auto ready_by = Clock::now() + 20s;
    while (program.call("workspace_mqtt_runtime", Json::object())["canStartActiveCapture"] != true) {
      if (Clock::now() > ready_by) fail("render-sim", "never reported its projectors ready");
      std::this_thread::sleep_for(50ms);
    }
    for (const auto& id : kCameras) {
      program.call("connect_camera", {{"deviceId", id}});
      fps[id] = program.call("get_fps", {{"deviceId", id}}).get<double>();
    }
    resident_before = resident_mib();

    const Json request = {{"request",
                           {{"deviceIds", kCameras},
                            {"mode", "image"},
                            {"userId", user},
                            {"projectId", kProject},
                            {"projectorIds", kProjectors},
                            {"brightness", 0.8},
                            {"fps", 16},
                            {"width", 0},
                            {"height", 0},
                            {"useHardwareEncoding", false},
                            {"imagePatternSettleMs", settings.settle_ms},
                            {"imageIntervalMs", settings.interval_ms}}}};
    for (int batch = 0; batch < settings.batches; ++batch) {
      LogObserver log;
      const auto started = Clock::now();
      const Json result = program.call("run_batch_capture_workflow", request, 600s);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      for (const auto& device : result["devices"]) {
        if (device.contains("error") && !device["error"].is_null()) fail("batch", device.dump());
      }
      const auto entries = log.entries();
      const std::vector<double> frames = capture_ms(entries);
      if (batch == 0) {
        first_seconds = seconds;
        delays = queue_to_wire_ms(entries, "show_pattern_by_index");
        steps = pattern_steps_ms(entries);
        captures = frames;
      }
      program.wait_pipeline_idle(300s);
      // The idle hook runs on the worker that ended the last job, just after the status says idle.
      std::this_thread::sleep_for(1s);
      idle.push_back({seconds, frames.empty() ? 0.0 : frames[0],
                      std::vector<double>(frames.begin() + std::min<std::size_t>(1, frames.size()),
                                          frames.begin() + std::min<std::size_t>(9, frames.size())),
                      resident_mib()});
    }
    program.call("leave_workspace_mqtt", Json::object());
  }

  double slowest_period_ms = 0.0;
  for (const auto& [id, rate] : fps) slowest_period_ms = std::max(slowest_period_ms, 1000.0 / rate);
  // The batch's own waits (docs/benchmarks.md): per projector the black frame's settle, then per
  // pattern the settle and one frame of the slowest camera, and the interval between two patterns.
  const double black_ms = static_cast<double>(capture_workflow::kGammaBlackSettleMs);
  const double floor_s = static_cast<double>(kProjectors.size()) *
                         (black_ms + kPatterns * (settings.settle_ms + slowest_period_ms) +
                          (kPatterns - 1) * settings.interval_ms) /
                         1000.0;
  const double ratio = first_seconds / floor_s;
  std::fprintf(results, "image batch: %zu cameras (", kCameras.size());
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    std::fprintf(results, "%s%s at %.1f fps", i > 0 ? ", " : "", kCameras[i].c_str(), fps[kCameras[i]]);
  }
  std::fprintf(results, "), %zu projectors x %d patterns, settle %d ms, interval %d ms\n", kProjectors.size(),
               kPatterns, settings.settle_ms, settings.interval_ms);
  std::fprintf(results, "batch wall time:                        %7.2f s\n", first_seconds);
  std::fprintf(results, "floor:                                  %7.2f s  (%zu x (%.0f + %d x (%d + %.1f) + %d x %d) ms)\n",
               floor_s, kProjectors.size(), black_ms, kPatterns, settings.settle_ms, slowest_period_ms, kPatterns - 1,
               settings.interval_ms);
  std::fprintf(results, "wall time / floor:                      %7.2f     (target 3 or less)\n", ratio);
  std::fprintf(results, "pattern step, median:                   %7.1f ms  (of it one camera frame captured: %.1f ms, "
               "median of %zu)\n", median(steps), median(captures), captures.size());
  std::fprintf(results, "queue to wire, show_pattern_by_index:   %7.2f ms  median, max %.2f ms over %zu publishes "
               "(target median under 5 ms)\n",
               median(delays), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()), delays.size());
  std::fprintf(results, "resident memory once the pipeline is idle (%s):\n",
               settings.give_back_when_idle ? "freed memory given back when idle" : "freed memory kept");
  std::fprintf(results, "  before the first batch                                          %7.1f MiB\n",
               resident_before);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const auto& next = idle[i].next_frames_ms;
    std::fprintf(results, "  after batch %2zu (%5.2f s; frame 1 %6.1f ms, frames 2-9 %5.1f-%5.1f ms) %7.1f MiB\n", i + 1,
                 idle[i].seconds, idle[i].first_frame_ms, next.empty() ? 0.0 : *std::min_element(next.begin(), next.end()),
                 next.empty() ? 0.0 : *std::max_element(next.begin(), next.end()), idle[i].resident);
  }
  std::fflush(results);
  return 0;
}

// All of `fd` as text.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = read_settings(argc, argv);
  // The figures go to standard output alone; the program's console log lines go to the void
  // (its log file keeps them).
  std::FILE* const results = fdopen(dup(STDOUT_FILENO), "w");
  if (results == nullptr) fail("standard output", "cannot be duplicated");
  const int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
  const fs::path folder = simulatorFolder("vrex-batch-benchmark", readFile(KELO_DEMO_SCENARIO));
  // The account's user id names the workspace, as the page names it: the broker session's business
  // user and the captures' user, whose workspace the program holds them to.
  const std::string user = "bench-" + std::to_string(::getpid());

  // The program's side forks off before any thread starts and waits for the world's addresses.
  int world_pipe[2];
  // Close-on-exec: mosquitto, started below, must not hold the pipe open.
  if (::pipe2(world_pipe, O_CLOEXEC) != 0) fail("pipe", "cannot be made");
  const pid_t child = ::fork();
  if (child < 0) fail("fork", "no child");
  if (child == 0) {
    in_program_side = true;
    ::close(world_pipe[1]);
    share_large_blocks_among_threads();
    const Json handed = Json::parse(read_all(world_pipe[0]), nullptr, false);
    ::close(world_pipe[0]);
    if (!handed.is_object()) fail("the outside world", "no addresses handed over");
    const World world{handed.value("broker", ""), handed.value("api", ""), handed.value("token", "")};
    const int code = run_program_side(settings, world, folder, user, results);
    std::fflush(results);
    std::_Exit(code);  // the parent removes the folders
  }
  ::close(world_pipe[0]);

  MosquittoBroker broker;
  cloud_standin::Config config;
  config.accounts.push_back({kEmail, "secret", user, "Operator", "operator"});
  cloud_standin::CloudStandin standin(std::move(config));
  render_sim::Options sim_options;
  sim_options.port = broker.port();
  sim_options.username = "vrex-user";
  sim_options.password = "vrex-secret";
  sim_options.business_user = user;
  sim_options.project = kProject;
  sim_options.projector_ids = kProjectors;
  sim_options.scene_file = folder / "scene.json";
  render_sim::RenderSim sim(sim_options);
  if (auto error = sim.start()) fail("render-sim", *error);
  const auto token = standin.issueToken(kEmail);
  if (!token) fail("cloud stand-in", "no token");
  const std::string handed = Json{{"broker", broker.url()}, {"api", standin.apiUrl()}, {"token", *token}}.dump();
  if (::write(world_pipe[1], handed.data(), handed.size()) != static_cast<ssize_t>(handed.size())) {
    fail("pipe", "the addresses could not be handed over");
  }
  ::close(world_pipe[1]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sim.stop();
  std::error_code ignored;
  fs::remove_all(*exe_dir() / "vrex" / "3dmapping" / user, ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
