#pragma once
// The live preview: one camera watched through a stream of JPEGs on 127.0.0.1. A stream holds the
// camera's "preview" lease; its capture worker reads the SDK preview's latest frame at most every
// 33 ms into the frame slot and its MJPEG server sends the slot's newest image. At most one stream
// runs; its slot ("auto_exposure.preview_stream", one part of the program's state) holds it while it
// runs.
//
// Threads: the start command's task (and the blocking pool for the lease), the UI thread (stop),
// the workflows and the MQTT worker (stop_if_running), the leave and the clean-up (end_preview), and
// the stream's two threads.
// The preview lock is held only to look at, take out or store the record; stopping a stream
// (joining its threads) happens after it is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "camera/camera_lease.h"
#include "camera/camera_manager.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "ipc/command_table.h"
#include "ipc/log_records.h"
#include "preview_stream/guarded_thread.h"
#include "preview_stream/mjpeg_server.h"
#include "preview_stream/preview_frame_slot.h"
#include "vrex_framework/Runtime.h"

namespace zanthore {

// One running (or starting, or stopping) stream.
struct PreviewStream {
  std::string device_id;
  std::string url;
  std::uint32_t fps = 30;
  std::uint16_t port = 0;
  std::uint8_t jpeg_quality = 75;
  CameraLease lease;
  preview_stream::StopFlag stop_flag;
  std::optional<preview_stream::GuardedThread> capture_thread;
  std::optional<preview_stream::GuardedThread> server_thread;  // absent until the first image
  // Told once the stream has stopped, whoever stopped it: the pages that show it learn so.
  std::function<void(std::uint16_t port, std::string_view reason)> on_stopped;
};

// The slot of the one stream, and how often the workspace's end stopped it (end_preview): a start
// under way when the workspace ends does not store its stream afterwards.
class PreviewStreamSlot : public NamedMutex<std::optional<PreviewStream>> {
 public:
  using NamedMutex::NamedMutex;
  std::uint64_t ends() const { return ends_.load(); }
  void count_end() { ends_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> ends_{0};
};

// The parts the preview works on: its slot, the cameras, and how long a start waits for the first
// image.
struct PreviewStreamContext {
  std::shared_ptr<PreviewStreamSlot> slot;
  std::shared_ptr<CameraManager> camera_manager;
  std::chrono::milliseconds first_frame_timeout{5000};
  // Given to every stream this context starts (PreviewStream::on_stopped).
  std::function<void(std::uint16_t port, std::string_view reason)> on_stopped;
};
// Builds the context of one command call.
using PreviewStreamContexts = std::function<PreviewStreamContext()>;

namespace preview_stream {

inline constexpr std::uint32_t kPreviewFps = 30;
inline constexpr std::chrono::milliseconds kWorkerCycle{33};
// No new frame for this long and the camera counts as lost (get_camera_status) until one comes.
// Above the longest frame time a camera runs at (1 s of exposure) and the SDK's 1 s frame wait.
inline constexpr std::chrono::milliseconds kFramesStalledAfter{3000};
// While the camera delivers no new frame (it went away, and the SDK hands out its last frame), one
// cycle a second, as the camera's reconnects are paced, rather than thirty.
inline constexpr std::chrono::milliseconds kStalledCycle{1000};
// A run of failed cycles is logged at its first and every 30th.
inline constexpr std::uint32_t kFailureLogInterval = 30;

// A new slot: empty, reporting a poisoned lock as the plain text.
std::shared_ptr<PreviewStreamSlot> make_preview_stream_slot();
// "poisoned lock: another task failed inside".
std::string poison_error_text();

// Takes the stored stream out and stops it; nothing when none runs. A poisoned lock stops nothing
// and returns the poison text.
Result<void> stop_if_running(PreviewStreamSlot& slot, std::string_view reason);
// As stop_if_running, for the workspace's end (a leave, the program's clean-up): a start under way
// meanwhile stops the stream it started, gives its camera back and fails with workspace.left.
Result<void> end_preview(PreviewStreamSlot& slot, std::string_view reason);
// Stops a stream that is not (or no longer) stored: flag, wake-up connection, both threads
// joined, its on_stopped told, then the record and with it the lease go. Never fails.
void stop_stream(PreviewStream stream, std::string_view reason);
// The device id of the running stream; none when none runs or the lock is poisoned.
std::optional<std::string> running_device_id(PreviewStreamSlot& slot);

// The hand-off of a capture that takes these cameras: the running stream taken out of the slot when
// it shows one of them, in one hold of the lock; a stream of another camera stays. A poisoned lock
// is internal.state_poisoned {component: "auto_exposure.preview_stream"}.
Result<std::optional<PreviewStream>> take_if_showing(PreviewStreamSlot& slot, std::span<const std::string> device_ids);
// The same, and the stream taken out stopped with `reason`.
Result<void> stop_if_showing(PreviewStreamSlot& slot, std::span<const std::string> device_ids, std::string_view reason);
// The stream on `port`, when it still runs, stopped with `reason`; another stream runs on. A
// poisoned lock as above.
Result<void> stop_if_on_port(PreviewStreamSlot& slot, std::uint16_t port, std::string_view reason);
// The stop reason of a stream whose start another entry overtook.
inline constexpr std::string_view kClaimLostReason = "workspace_claim_lost";
// The stop reason of a stream whose start the workspace's end (end_preview) overtook.
inline constexpr std::string_view kEndedWhileStartingReason = "workspace_ended_while_starting";

// The capture worker thread's body: SDK preview started once, a frame every 33 ms at most (every
// second while the camera's frames stand still) turned into the slot's JPEG, failures logged (never
// returned), SDK preview stopped once after the stop flag (not when the start failed).
void run_capture_worker(CameraLease lease, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag);

// The body of start_preview_stream: stops a running stream ("restart"), leases and opens the camera
// on the blocking pool, starts the worker, waits for the first image (else
// preview.first_frame_timeout), starts the server and stores the stream. A stream another start
// stored meanwhile is stopped ("restart"); so is the new one when it cannot be stored, and when the
// workspace ended since the start began (end_preview): then at the step under way, with
// workspace.left.
Result<PreviewStreamInfo> start_preview_stream(const PreviewStreamContext& context, vrex::framework::Runtime& runtime,
                                               const std::string& device_id);

}  // namespace preview_stream

// start_preview_stream (asynchronous) and stop_preview_stream (synchronous). Every stream a page
// starts tells all pages "preview-stopped" {port, reason} when it stops, however: a page whose
// stream another page's work stopped shows it stopped.
inline constexpr std::string_view kPreviewStoppedEvent = "preview-stopped";
void add_preview_commands(CommandTable& table, PreviewStreamContexts contexts);

}  // namespace zanthore
