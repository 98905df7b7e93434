// The camera commands end to end: zanthore-cli from a copy of the staged installation (real bridge,
// core and plug-ins) with the demo scenarios' simulated cameras, each line sent after the previous
// answer, as the page would call them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "vrex_testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The staged program's files, hard-linked (or copied) into a folder of the test's own, so that its
// log and pipeline folders are the test's.
fs::path install_copy(const fs::path& folder) {
  const fs::path stage(VREX_STAGE_DIR);
  fs::create_directories(folder);
  for (const char* name : {"zanthore-cli", "libVrexCamera.so", "libVrexCameraBridge.so", "plugins"}) {
    std::error_code linked;
    fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
    if (linked) fs::copy(stage / name, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return folder / "zanthore-cli";
}

// zanthore-cli with pipes on its standard input and output; standard error goes to a file.
class CliSession {
 public:
  CliSession(const fs::path& program, const fs::path& stderr_file) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      setenv("VREX_MVS_SCENARIO", KELO_DEMO_SCENARIO, 1);
      setenv("VREX_DSHOW_SCENARIO", DUNMORE_DEMO_SCENARIO, 1);
      execl(program.c_str(), program.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~CliSession() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }

  // Sends one call and returns its answer line, parsed; null when none came in time.
  json call(int id, const std::string& command, const json& args) {
    const std::string line = json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    const std::string answer = read_line(std::chrono::seconds(60));
    return answer.empty() ? json() : json::parse(answer, nullptr, false);
  }

  // Ends the input and waits for the tool; its exit code.
  int finish() {
    close(input_);
    input_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string read_line(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1 << 16];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

TEST(CameraCommandsCli, TheDemoCamerasAnswerThroughTheProgramsCommandTable) {
  TempDir dir;
  const fs::path install = fs::path(CAMERA_CLI_WORK_DIR) / std::to_string(getpid());
  fs::remove_all(install);
  CliSession cli(install_copy(install), dir.path() / "stderr.txt");

  const json devices = cli.call(1, "list_devices", json::object());
  ASSERT_EQ(devices["ok"], true) << devices.dump();
  std::vector<std::string> ids;
  for (const auto& device : devices["result"]) ids.push_back(device["device_id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("usb_0", "kelo_KC2401001", "kelo_KC2402002"));

  const std::string camera = "kelo_KC2402002";
  const json exposure = cli.call(2, "set_exposure", {{"deviceId", camera}, {"exposureMs", 20}});
  EXPECT_EQ(exposure.dump(), R"({"id":2,"ok":true,"result":{"exposureMs":20.0,"fps":50.0}})");
  EXPECT_EQ(cli.call(3, "set_resolution", {{"deviceId", camera}, {"width", 640}, {"height", 480}})["result"], nullptr);

  const json frame = cli.call(4, "capture_frame", {{"deviceId", camera}});
  ASSERT_EQ(frame["ok"], true) << frame.dump().substr(0, 300);
  EXPECT_EQ(frame["result"]["width"], 640);
  EXPECT_EQ(frame["result"]["height"], 480);
  EXPECT_EQ(frame["result"]["channels"], 3);
  EXPECT_EQ(frame["result"]["step"], 1920);
  EXPECT_EQ(frame["result"]["data"].size(), 921600u);

  const fs::path image = dir.path() / "images/p1/001.png";
  const json saved = cli.call(5, "save_frame_image", {{"request", {{"deviceId", camera}, {"filePath", image.string()}}}});
  EXPECT_EQ(saved["result"], image.string()) << saved.dump();
  const fs::path zip = dir.path() / "out.zip";
  const json zipped =
      cli.call(6, "create_image_zip", {{"request", {{"zipFilePath", zip.string()}, {"files", {image.string()}}}}});
  EXPECT_EQ(zipped["result"], zip.string()) << zipped.dump();
  EXPECT_EQ(cli.call(7, "get_camera_status", {{"deviceId", camera}})["result"]["lifecycle"], "connected_idle");
  EXPECT_EQ(cli.finish(), 0);

  const auto listing = runChild("/usr/bin/unzip", {"-l", zip.string()}, dir.path());
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_THAT(listing.output, ::testing::HasSubstr("p1/001.png"));
  // The end of the input ran the program's clean-up.
  EXPECT_THAT(readFile(dir.path() / "stderr.txt"), ::testing::HasSubstr("Camera cleanup completed during window_close."));
  fs::remove_all(install);
}

}  // namespace
