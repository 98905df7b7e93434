// zanthore-cli: the program's commands over JSON lines, on the in-process test host, for
// shell-level checks and for people without a display. Each input line is one call:
//   {"id":1,"cmd":"sdk_version","args":{}}
// and each answer one line: {"id":1,"ok":true,"result":...} or {"id":1,"ok":false,"error":"..."}.
// Events to the page come out as {"event":"...","payload":...}, window operations as
// {"window":"main","op":"show"}. A malformed line is answered with an error and skipped. At the
// end of the input the tool waits for every answer and exits 0.
//
// Like the program, it manages the application state, makes the simulated cameras' relative file
// paths absolute against the folder it was started in, stages the SDK folders beside its executable
// at start, loads the bridge on the first call that needs it, and runs the clean-up with reason
// "window_close" when its input ends.

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_cleanup.h"
#include "app/app_state.h"
#include "app/program_commands.h"
#include "common/json_writer.h"
#include "ipc/command_table.h"
#include "shell/sdk_staging.h"
#include "shell/shell_commands.h"
#include "vrex_framework/Invoke.h"
#include "vrex_framework/TestHost.h"

using namespace zanthore;
using vrex::framework::InvokePayload;
using vrex::framework::InvokeResponse;

namespace {

// The answers own standard output: the tool moves it to a descriptor of its own and points
// descriptor 1 at standard error, so the log lines of the program and the SDK never mix with them.
class Output {
 public:
  Output() {
    const int answers = dup(STDOUT_FILENO);
    out_ = answers >= 0 ? fdopen(answers, "w") : stdout;
    if (answers >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }

  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  FILE* out_;
};

// Calls still waiting for their answer.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::string answer_line(const std::string& id_json, const InvokeResponse& response) {
  std::string out = "{\"id\":" + id_json + ",\"ok\":" + (response.ok ? "true" : "false");
  if (response.ok) {
    out += ",\"result\":" + response.body;
  } else {
    out += ",\"error\":";
    write_json_string(out, response.body);
  }
  return out + "}";
}

std::string error_line(const std::string& text) {
  std::string out = "{\"id\":null,\"ok\":false,\"error\":";
  write_json_string(out, text);
  return out + "}";
}

}  // namespace

int main() {
  {
    std::error_code error;
    anchor_launch_relative_paths(std::filesystem::current_path(error));
  }
  Output output;
  Pending pending;
  vrex::framework::TestHost host({
      [&](const vrex::framework::RecordedEvent& event) {
        std::string out = "{\"event\":";
        write_json_string(out, event.event);
        output.line(out + ",\"payload\":" + (event.payload_json.empty() ? "null" : event.payload_json) + "}");
      },
      [&](const vrex::framework::RecordedWindowOp& op) {
        std::string out = "{\"window\":";
        write_json_string(out, op.label);
        out += ",\"op\":";
        write_json_string(out, vrex::framework::windowOpName(op.op));
        output.line(out + "}");
      },
  });

  auto state = std::make_shared<AppState>();
  CommandTable table;
  ShellServices services;
  const CleanupSteps cleanup = program_cleanup_steps(camera_bridge::process_bridge(), state);
  services.shutdown_cleanup = [cleanup](std::string_view reason) { shutdown_cleanup(cleanup, reason); };
  add_program_commands(table, services, state);

  vrex::framework::Builder builder;
  builder.manage(state);
  builder.invokeHandler(table.handler()).setup([state](vrex::framework::AppHandle& app) {
    // As in the program: the encode thread waits on this application's runtime.
    state->capture_pipeline->set_encode_services(
        {std::make_shared<vrex::framework::AppHandle>(app), &app.runtime(), &camera_bridge::process_bridge()});
    const StagingInputs inputs = process_staging_inputs(app.resourceDir());
    stage_sdk_dirs(inputs);
    select_sdk_working_dir(inputs);
  });

  std::thread reader([&] {
    host.waitUntilReady(std::chrono::seconds(30));
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Refused before parsing: writing a deeper text back out would overflow the stack.
      if (!vrex::framework::jsonDepthWithin(line)) {
        output.line(error_line(vrex::framework::jsonTooDeepText("invalid request line")));
        continue;
      }
      const auto request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        output.line(error_line("invalid request line: expected {\"id\":...,\"cmd\":\"...\",\"args\":{...}}"));
        continue;
      }
      const std::string id_json = request.contains("id") ? request["id"].dump() : "null";
      const std::string args = request.contains("args") ? request["args"].dump() : "{}";
      pending.add();
      host.invokeAsync(request["cmd"].get<std::string>(), InvokePayload::fromJson(args),
                       [&output, &pending, id_json](InvokeResponse response) {
                         output.line(answer_line(id_json, response));
                         pending.done();
                       });
    }
    pending.wait_all();
    // As when the program's window closes: cameras, workers and the pipeline are put away.
    host.runOnUiThread([&cleanup] { shutdown_cleanup(cleanup, "window_close"); });
    host.exit(0);
  });

  const int code = builder.run(vrex::framework::AppConfig{}, host);
  reader.join();
  state->capture_pipeline->set_encode_services({});
  return code;
}
