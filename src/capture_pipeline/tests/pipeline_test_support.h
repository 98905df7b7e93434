#pragma once
// Fixtures of the capture pipeline's tests: a sample unit, files written in one call, and the log
// lines this test appended to the program's log file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/pipeline_unit.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "vrex_testing/ChildProcess.h"

namespace zanthore::testing_support {

// An encoded image unit of project p1 with every field set to something recognisable.
inline PipelineUnit sample_unit() {
  PipelineUnit unit;
  unit.unit_id = "p1:u1:cam-1:2:L1:image";
  unit.batch_id = "batch-7";
  unit.project_id = "p1";
  unit.user_id = "u1";
  unit.device_id = "cam-1";
  unit.device_name = "Camera 1";
  unit.projector_id = 2;
  unit.location_id = "L1";
  unit.mode = "image";
  unit.width = 1280;
  unit.height = 1024;
  unit.expected_frame_count = 24;
  unit.frame_count = 24;
  unit.raw_path = "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/frames.raw";
  unit.raw_size = 31457280;
  unit.video_path = "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/video.mp4";
  unit.thumb_path = "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/thumb.jpg";
  unit.package_manifest_path = "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/manifest.json";
  unit.remote_video_name = "vrex/3dmapping/u1/p1/capture/cam-1/2/L1/video.mp4";
  unit.remote_thumb_name = "vrex/3dmapping/u1/p1/capture/cam-1/2/L1/thumb.jpg";
  unit.capture_timestamp = "2025-01-05T09:30:10.000Z";
  unit.server_host = "https://api.example";
  unit.remote_video_url = "https://store.example/v?sig=1";
  unit.remote_thumb_url = "https://store.example/t?sig=1";
  unit.device_location_synced = false;
  unit.state = PipelineUnitState::Encoded;
  unit.error = "";
  unit.attempts = 3;
  unit.created_at = "2025-01-05T09:30:11.000Z";
  unit.updated_at = "2025-01-05T09:30:15.042Z";
  unit.updated_at_ms = 1736070615042;
  return unit;
}

inline const PipelineSession kTestSession{"https://api.example", "token-1", "p1", "u1"};

inline std::string envelope(std::string code) { return AppError(std::move(code)).to_envelope(); }

inline SetPipelineSessionRequest session_request(const PipelineSession& session) {
  return {session.server_host, session.auth_token, session.project_id, session.user_id};
}

// Sets the session as the page does, recovery included; its status or error.
inline Result<PipelineStatus> set_session(CapturePipeline& pipeline, const PipelineSession& session = kTestSession) {
  return pipeline.set_session(session_request(session));
}

// A pipeline in the given program folder whose pools take ids but run no worker, so what was
// queued stays visible.
inline std::shared_ptr<CapturePipeline> idle_pipeline(const std::filesystem::path& program_folder) {
  PipelineOptions options = PipelineOptions::in_program_folder(program_folder);
  options.encode_workers = 0;
  options.upload_workers = 0;
  return CapturePipeline::create(std::move(options));
}

// The store's writes fail while the disk is full.
class FillableDisk : public pipeline_store::FileOperations {
 public:
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) const override {
    int room = room_for_writes.load();
    while (room > 0 && !room_for_writes.compare_exchange_weak(room, room - 1)) {
    }
    if (full || room == 0) return std::make_error_code(std::errc::no_space_on_device);
    return FileOperations::write(fd, bytes);
  }
  std::atomic<bool> full{false};
  // Writes that still go through before the disk is full (each file of the store takes one);
  // negative: as many as `full` lets through.
  mutable std::atomic<int> room_for_writes{-1};
};

// Holds the thread that reaches it until another releases it; every wait ends within a minute, so
// a thread that never comes or a test that fails midway cannot hang.
class Gate {
 public:
  ~Gate() { release(); }

  void reach() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below `folder` as it stands, links not followed: a file's bytes, a link's target,
// or what else it is. Two snapshots compare equal when nothing there was touched.
inline std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<fs::path, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      entries[entry.path()] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      entries[entry.path()] = "file " + readFile(entry.path());
    } else {
      entries[entry.path()] = fs::is_fifo(status) ? "fifo" : "folder";
    }
  }
  return entries;
}

// The program's log file is shared by the test processes started in the same second: a test
// reads only what was appended since it began, and looks for lines naming its own folder.
class LogTail {
 public:
  LogTail() {
    std::error_code ec;
    if (const auto file = log_file_path()) offset_ = std::filesystem::file_size(*file, ec);
    if (ec) offset_ = 0;
  }
  std::string text() const {
    const auto file = log_file_path();
    if (!file || !std::filesystem::exists(*file)) return "";
    const std::string all = readFile(*file);
    return offset_ < all.size() ? all.substr(offset_) : "";
  }

 private:
  std::uintmax_t offset_ = 0;
};

}  // namespace zanthore::testing_support
