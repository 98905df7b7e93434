// pipeline_crash_helper: runs the real pipeline (spill writer, encode thread through the staged
// bridge, upload threads against the cloud service's address) on a program folder and stops at a
// named point, where it prints "READY <point>" and waits to be killed.
//
// Its settings come from the environment: CRASH_PROGRAM_FOLDER, CRASH_API_URL, CRASH_TOKEN and
// CRASH_POINT.
//
// Each line on standard input moves it on: the first line captures unit "cam-a" and waits until it
// is uploaded and its location registered ("READY first-uploaded"); the second captures unit
// "cam-b" and stops it at the point:
//   mid-spill           half of its frames written to frames.raw.part
//   spilled             frames.raw renamed into place, the unit still capturing
//   mid-encode          video and thumbnail written, the package manifest not
//   manifest-not-index  the manifest file holds the encoded unit, index.json is not written yet
//   mid-put             the unit is uploading (the caller stalls the store's PUT)
//   beside-another      half of its frames written, as at mid-spill; here the caller has another
//                       program enter the project, and the next line has this one capture the rest
//                       and wait for the upload ("READY second-uploaded")
// The answers have standard output to themselves; log lines go to standard error. A helper left
// behind ends itself after five minutes.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/camera_bridge.h"
#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/encode_job.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_pipeline/upload_job.h"
#include "upload/upload_client.h"
#include "vrex_framework/Runtime.h"

namespace fs = std::filesystem;
using namespace zanthore;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 128;  // a frame of 12288 bytes goes straight past the spill buffer
constexpr std::uint32_t kHeight = 96;
constexpr std::uint32_t kFrames = 24;
constexpr unsigned kLeftBehindSeconds = 300;

FILE* answers = stdout;
std::string point;

[[noreturn]] void ready(const std::string& name) {
  std::fprintf(answers, "READY %s\n", name.c_str());
  std::fflush(answers);
  for (;;) pause();
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(answers, "FAILED %s\n", why.c_str());
  std::fflush(answers);
  std::exit(1);
}

bool next_line() {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line));
}

// The renames of the store: "spilled" stops just after frames.raw is in place; "manifest-not-index"
// stops before index.json replaces the old one, once a manifest holding the encoded cam-b unit is.
class PausingFileOperations : public pipeline_store::FileOperations {
 public:
  std::error_code rename(const fs::path& from, const fs::path& to) const override {
    if (point == "manifest-not-index" && to.filename() == "index.json" && encoded_written_) ready(point);
    const bool holds_encoded = point == "manifest-not-index" && to.filename().string().starts_with("manifest-") &&
                               holds_encoded_cam_b(from);
    const std::error_code error = FileOperations::rename(from, to);
    if (!error && holds_encoded) encoded_written_ = true;
    if (!error && point == "spilled" && to.filename() == "frames.raw" && to.string().find("/cam-b/") != std::string::npos) {
      ready(point);
    }
    return error;
  }

 private:
  static bool holds_encoded_cam_b(const fs::path& manifest) {
    std::ifstream in(manifest);
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object() || !document.contains("units")) return false;
    for (const auto& unit : document["units"]) {
      if (unit.value("deviceId", "") == "cam-b" && unit.value("state", "") == "encoded") return true;
    }
    return false;
  }
  mutable std::atomic<bool> encoded_written_{false};
};

PipelineUnit unit_of(const PipelineSession& session, const fs::path& folder, const std::string& device) {
  const std::string remote = "vrex/3dmapping/u1/p1/capture/" + device + "/0/L1/";
  PipelineUnit unit =
      PipelineUnit::create(session, "b1", device, "Camera " + device, 0, "L1", "image", kWidth, kHeight, kFrames,
                           (folder / remote / "video.mp4").string(), (folder / remote / "thumb.jpg").string(),
                           "2026-01-05T09:30:10.000Z");
  unit.remote_video_name = remote + "video.mp4";
  unit.remote_thumb_name = remote + "thumb.jpg";
  return unit;
}

std::vector<std::uint8_t> frame(std::uint32_t index) {
  return std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight, static_cast<std::uint8_t>(16 + 8 * index));
}

SpillWriter open_writer(const std::shared_ptr<CapturePipeline>& pipeline, PipelineUnit unit, std::uint32_t frames) {
  auto writer = SpillWriter::open(pipeline, std::move(unit));
  if (!writer) give_up(writer.error());
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (auto appended = writer->append_frame(frame(i)); !appended) give_up(appended.error());
  }
  return std::move(writer).value();
}

void capture(const std::shared_ptr<CapturePipeline>& pipeline, PipelineUnit unit) {
  if (auto finished = SpillWriter::finish(open_writer(pipeline, std::move(unit), kFrames)); !finished) {
    give_up(finished.error());
  }
}

template <typename Check>
void wait_for(const std::string& what, Check check) {
  for (int i = 0; i < 3000; ++i) {
    if (check()) return;
    std::this_thread::sleep_for(20ms);
  }
  give_up("timed out waiting for " + what);
}

}  // namespace

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "pipeline_crash_helper: %s is not set\n", name);
    std::exit(2);
  }
  return value;
}

int main() {
  alarm(kLeftBehindSeconds);
  // Standard output carries only the answers.
  const int own = dup(STDOUT_FILENO);
  if (own >= 0 && (answers = fdopen(own, "w")) != nullptr) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  } else {
    answers = stdout;
  }
  const fs::path folder = setting("CRASH_PROGRAM_FOLDER");
  point = setting("CRASH_POINT");

  vrex::framework::Runtime runtime;
  camera_bridge::BridgeLibrary bridge([] { return std::vector<fs::path>{VREX_STAGE_DIR}; });
  PipelineOptions options = PipelineOptions::in_program_folder(folder);
  options.encode_job = capture_pipeline::encode::worker_job;
  options.upload_job = capture_pipeline::upload::worker_job;
  options.uploader = std::make_shared<upload::HttpPipelineUploader>();
  options.file_operations = std::make_shared<PausingFileOperations>();
  options.encode_checkpoint = [](std::string_view step, const std::string& unit_id) {
    if (point == "mid-encode" && step == "package_manifest" && unit_id.find(":cam-b:") != std::string::npos) {
      ready(point);
    }
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  pipeline->set_encode_services({nullptr, &runtime, &bridge});
  const PipelineSession session{setting("CRASH_API_URL"), setting("CRASH_TOKEN"), "p1", "u1"};
  if (auto set = pipeline->set_session({session.server_host, session.auth_token, "p1", "u1"}); !set) {
    give_up(set.error());
  }

  if (!next_line()) return 1;
  PipelineUnit first = unit_of(session, folder, "cam-a");
  const std::string first_id = first.unit_id;
  capture(pipeline, std::move(first));
  wait_for("the first unit's upload", [&] {
    const auto unit = pipeline->find_unit(first_id);
    if (unit && unit->state == PipelineUnitState::FailedEncode) give_up(unit->error);
    if (unit && unit->state == PipelineUnitState::FailedUpload) give_up(unit->error);
    return unit && unit->state == PipelineUnitState::Uploaded && unit->device_location_synced;
  });
  std::fprintf(answers, "READY first-uploaded\n");
  std::fflush(answers);

  if (!next_line()) return 1;
  PipelineUnit second = unit_of(session, folder, "cam-b");
  const std::string second_id = second.unit_id;
  if (point == "mid-spill") {
    SpillWriter writer = open_writer(pipeline, std::move(second), kFrames / 2);
    ready(point);
  }
  if (point == "beside-another") {
    SpillWriter writer = open_writer(pipeline, std::move(second), kFrames / 2);
    std::fprintf(answers, "READY %s\n", point.c_str());
    std::fflush(answers);
    if (!next_line()) return 1;
    for (std::uint32_t i = kFrames / 2; i < kFrames; ++i) {
      if (auto appended = writer.append_frame(frame(i)); !appended) give_up(appended.error());
    }
    if (auto finished = SpillWriter::finish(std::move(writer)); !finished) give_up(finished.error());
    wait_for("the second unit's upload", [&] {
      const auto unit = pipeline->find_unit(second_id);
      if (!unit) give_up("the second unit is gone");
      if (unit->state == PipelineUnitState::FailedEncode || unit->state == PipelineUnitState::FailedUpload) {
        give_up(unit->error);
      }
      return unit->state == PipelineUnitState::Uploaded && unit->device_location_synced;
    });
    ready("second-uploaded");
  }
  capture(pipeline, std::move(second));
  if (point == "mid-put") {
    wait_for("the second unit's upload", [&] {
      const auto unit = pipeline->find_unit(second_id);
      return unit && unit->state == PipelineUnitState::Uploading;
    });
    ready(point);
  }
  // The other points stop on the thread that reaches them.
  for (;;) pause();
}
