#include "preview_stream/preview_stream.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "camera/leased_capture.h"
#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "preview_stream/preview_jpeg.h"

namespace zanthore::preview_stream {

namespace {

constexpr std::string_view kPreviewStreamLock = "auto_exposure.preview_stream";

// The stream's address as the log shows it: the path's key lets a reader of the log watch the
// camera, so it stays out.
std::string url_for_log(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/***/preview.mjpeg", port); }

// Sleeps until `until`, or less when the stream is asked to stop meanwhile.
void pause_until(std::chrono::steady_clock::time_point until, const StopFlag& stop_flag) {
  while (!stop_flag->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kWorkerCycle));
  }
}

// Takes the stored stream out; a poisoned lock is the poison text.
Result<std::optional<PreviewStream>> take_stored(PreviewStreamSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return fail(std::move(guard).error());
  std::optional<PreviewStream> taken = std::move(**guard);
  (*guard)->reset();
  return taken;
}

}  // namespace

std::shared_ptr<PreviewStreamSlot> make_preview_stream_slot() {
  return std::make_shared<PreviewStreamSlot>(std::string(kPreviewStreamLock), std::nullopt, PoisonReport::PlainText);
}

std::string poison_error_text() { return std::string(kPlainPoisonedText); }

Result<void> stop_if_running(PreviewStreamSlot& slot, std::string_view reason) {
  auto taken = take_stored(slot);
  if (!taken) return fail(std::move(taken).error());
  if (taken.value()) stop_stream(std::move(*taken.value()), reason);
  return {};
}

Result<void> end_preview(PreviewStreamSlot& slot, std::string_view reason) {
  // Counted before the slot is emptied: a start that stores after this sees it.
  slot.count_end();
  return stop_if_running(slot, reason);
}

void stop_stream(PreviewStream stream, std::string_view reason) {
  log_line(LogLevel::Info,
           fmt::format("PreviewStream: stopping. reason='{}', url='{}'.", reason, url_for_log(stream.port)));
  stream.stop_flag->store(true);
  wake_preview_server(stream.port);
  if (stream.capture_thread && stream.capture_thread->join()) {
    log_line(LogLevel::Warn, "PreviewStream: capture worker panicked during stop.");
  }
  if (stream.server_thread && stream.server_thread->join()) {
    log_line(LogLevel::Warn, "PreviewStream: server worker panicked during stop.");
  }
  if (stream.on_stopped) stream.on_stopped(stream.port, reason);
}

std::optional<std::string> running_device_id(PreviewStreamSlot& slot) {
  auto guard = slot.lock();
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->device_id;
}

namespace {

// The running stream taken out of the slot in one hold of its lock when `wanted` says so.
template <class Wanted>
Result<std::optional<PreviewStream>> take_if(PreviewStreamSlot& slot, Wanted wanted) {
  auto guard = slot.lock();
  // The slot reports poison as plain text; the hand-offs answer with the envelope.
  if (!guard) return fail(state_poisoned_error(slot.component()));
  std::optional<PreviewStream>& running = **guard;
  if (!running || !wanted(*running)) return std::optional<PreviewStream>();
  std::optional<PreviewStream> taken = std::move(running);
  running.reset();
  return taken;
}

Result<void> stop_taken(Result<std::optional<PreviewStream>> taken, std::string_view reason) {
  if (!taken) return fail(std::move(taken).error());
  // Stopping joins the stream's threads, so it happens with the lock released.
  if (*taken) stop_stream(std::move(**taken), reason);
  return {};
}

}  // namespace

Result<std::optional<PreviewStream>> take_if_showing(PreviewStreamSlot& slot, std::span<const std::string> device_ids) {
  return take_if(slot, [&](const PreviewStream& running) {
    return std::find(device_ids.begin(), device_ids.end(), running.device_id) != device_ids.end();
  });
}

Result<void> stop_if_showing(PreviewStreamSlot& slot, std::span<const std::string> device_ids,
                             std::string_view reason) {
  return stop_taken(take_if_showing(slot, device_ids), reason);
}

Result<void> stop_if_on_port(PreviewStreamSlot& slot, std::uint16_t port, std::string_view reason) {
  return stop_taken(take_if(slot, [port](const PreviewStream& running) { return running.port == port; }), reason);
}

void run_capture_worker(CameraLease lease, std::shared_ptr<PreviewFrameSlot> slot, StopFlag stop_flag) {
  const std::string& device_id = lease.slot()->device_id;
  log_line(LogLevel::Info,
           fmt::format("PreviewStream: capture worker started. deviceId={}, generation={}, fps={}, jpegQuality={}.",
                       device_id, lease.connection_generation(), kPreviewFps, kPreviewJpegQuality));
  if (auto started = lease.start_preview(); !started) {
    log_line(LogLevel::Error, fmt::format("PreviewStream: failed to start SDK preview. deviceId={}, error='{}'.",
                                          device_id, started.error()));
    return;
  }

  // One buffer for every read: the bridge overwrites what it reports, and a fresh 64 MiB per
  // cycle would only cost memory bandwidth.
  FrameBytes buffer(camera_bridge::kFrameBufferBytes);
  std::uint32_t failures = 0;
  // The SDK keeps handing out its last frame when the camera goes away; a capture time that stands
  // still tells that the camera stopped delivering.
  std::optional<std::int64_t> last_timestamp;
  auto last_new_frame = std::chrono::steady_clock::now();
  bool stalled = false;
  while (!stop_flag->load()) {
    const auto cycle_start = std::chrono::steady_clock::now();
    auto jpeg = [&]() -> Result<std::vector<std::uint8_t>> {
      auto info = lease.get_latest_frame(buffer.data(), camera_bridge::kFrameBufferBytes);
      if (!info) return fail(std::move(info).error());
      if (info->timestamp != last_timestamp) {
        last_timestamp = info->timestamp;
        last_new_frame = cycle_start;
      }
      const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::uint32_t>(info->data_size));
      return frame_to_jpeg(bytes, PreviewFrameInfo{info->width, info->height, info->channels, info->stride});
    }();
    const bool now_stalled = cycle_start - last_new_frame >= kFramesStalledAfter;
    if (now_stalled != stalled) {
      stalled = now_stalled;
      (void)lease.report_frames_stalled(stalled);
      if (stalled) {
        log_line(
            LogLevel::Warn,
            fmt::format("PreviewStream: the camera delivers no frames; reporting it lost. deviceId={}, "
                        "stalledMs={}.",
                        device_id, std::chrono::duration_cast<std::chrono::milliseconds>(kFramesStalledAfter).count()));
      } else {
        log_line(LogLevel::Info,
                 fmt::format("PreviewStream: the camera delivers frames again. deviceId={}.", device_id));
      }
    }
    if (jpeg) {
      store_frame(*slot, std::move(jpeg).value());
      if (failures != 0) log_line(LogLevel::Info, "PreviewStream: capture recovered.");
      failures = 0;
    } else {
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
      if (failures == 1 || failures % kFailureLogInterval == 0) {
        log_line(LogLevel::Warn, fmt::format("PreviewStream: capture failed. consecutiveErrors={}, error='{}'.",
                                             failures, jpeg.error()));
      }
    }
    // A camera that went away is looked at again about once a second until its frames move.
    pause_until(cycle_start + (stalled && jpeg ? kStalledCycle : kWorkerCycle), stop_flag);
  }

  if (auto stopped = lease.stop_preview(); !stopped) {
    log_line(LogLevel::Warn, fmt::format("PreviewStream: failed to stop SDK preview. deviceId={}, error='{}'.",
                                         device_id, stopped.error()));
  }
  log_line(LogLevel::Info, "PreviewStream: capture worker stopped.");
}

Result<PreviewStreamInfo> start_preview_stream(const PreviewStreamContext& context, vrex::framework::Runtime& runtime,
                                               const std::string& device_id) {
  const std::uint64_t ends_seen = context.slot->ends();
  const auto workspace_ended = [&] { return context.slot->ends() != ends_seen; };
  const auto left = [] { return fail(AppError(codes::kWorkspaceLeft).to_envelope()); };
  if (auto stopped = stop_if_running(*context.slot, "restart"); !stopped) return fail(std::move(stopped).error());

  // The lease comes back through `prepared`, not as the task's result, which the pool's thread may
  // hold a moment after the join: a start that ends below gives the camera back at once.
  std::optional<Result<CameraLease>> prepared;
  const auto ran = runtime
                       .spawnBlocking([&prepared, manager = context.camera_manager, device_id] {
                         prepared.emplace(camera_commands::prepare_preview_camera(manager, device_id));
                       })
                       .join();
  if (!ran.ok()) return fail(ran.failure());
  if (!*prepared) return fail(std::move(*prepared).error());
  CameraLease lease = std::move(**prepared);
  prepared.reset();
  if (workspace_ended()) return left();  // the lease goes with it

  auto listener = open_preview_listener();
  if (!listener) return fail(std::move(listener).error());
  // Each start serves under a path of its own: only the page, which gets the URL, can watch.
  auto key = new_stream_key();
  if (!key) return fail(std::move(key).error());
  const std::string path = stream_path(*key);
  const std::uint16_t port = listener->port;
  PreviewStream stream{device_id,
                       fmt::format("http://127.0.0.1:{}{}", port, path),
                       kPreviewFps,
                       port,
                       kPreviewJpegQuality,
                       lease,
                       std::make_shared<std::atomic<bool>>(false),
                       std::nullopt,
                       std::nullopt,
                       context.on_stopped};
  auto slot = std::make_shared<PreviewFrameSlot>();

  auto capture = GuardedThread::start(
      [lease, slot, stop = stream.stop_flag] { run_capture_worker(lease, slot, stop); });
  if (!capture) return fail(std::move(capture).error());  // the record's lease goes with it
  stream.capture_thread.emplace(std::move(capture).value());

  // Waited for in short slices, so that the workspace's end meanwhile gives the camera back at once.
  const auto first_frame_wait = context.first_frame_timeout;
  const auto first_frame_deadline = std::chrono::steady_clock::now() + first_frame_wait;
  while (!wait_for_frame(*slot, kWorkerCycle)) {
    if (workspace_ended()) {
      stop_stream(std::move(stream), kEndedWhileStartingReason);
      return left();
    }
    if (std::chrono::steady_clock::now() >= first_frame_deadline) {
      stop_stream(std::move(stream), "first_frame_timeout");
      return fail(AppError(codes::kPreviewFirstFrameTimeout)
                      .with_param("timeout_ms", static_cast<std::uint64_t>(first_frame_wait.count()))
                      .to_envelope());
    }
  }

  // The server thread takes the listening socket over; it goes back to a descriptor there.
  const int listening = listener->socket.release();
  auto server = GuardedThread::start([listening, slot, stop = stream.stop_flag, path] {
    run_http_server(SocketFd(listening), slot, stop, path);
  });
  if (!server) {
    SocketFd unused(listening);
    stop_stream(std::move(stream), "server_thread_failed");
    return fail(std::move(server).error());
  }
  stream.server_thread.emplace(std::move(server).value());

  const PreviewStreamInfo info{stream.url, port, kPreviewFps, kPreviewJpegQuality};
  std::optional<PreviewStream> replaced;
  bool ended = false;
  {
    auto guard = context.slot->lock();
    if (!guard) {
      // Not stored, so nobody else could stop it.
      std::string error = std::move(guard).error();
      stop_stream(std::move(stream), "store_failed");
      return fail(std::move(error));
    }
    // The workspace ended since this start began: its end stopped what ran, and this stream is
    // not stored either. Looked at under the lock, which end_preview takes after counting.
    ended = workspace_ended();
    if (!ended) {
      // An overlapping start stored its stream meanwhile: it is replaced, and stopped below.
      auto& stored = **guard;
      if (stored) {
        replaced.emplace(std::move(*stored));
        stored.reset();
      }
      stored.emplace(std::move(stream));
    }
  }
  if (ended) {
    stop_stream(std::move(stream), kEndedWhileStartingReason);
    return left();
  }
  if (replaced) stop_stream(std::move(*replaced), "restart");
  log_line(LogLevel::Info, fmt::format("PreviewStream: started. deviceId={}, url='{}', fps={}, jpegQuality={}.",
                                       device_id, url_for_log(port), kPreviewFps, kPreviewJpegQuality));
  return info;
}

}  // namespace zanthore::preview_stream

namespace zanthore {

void add_preview_commands(CommandTable& table, PreviewStreamContexts contexts) {
  table.add("start_preview_stream", CommandForm::Async, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string>("deviceId");
    if (!args) return fail(std::move(args).error());
    const auto& [device_id] = *args;
    // The start waits for the old stream's threads and up to 5 s for the first image: not on a
    // task worker.
    auto context = contexts();
    context.on_stopped = [app = call.app()](std::uint16_t port, std::string_view reason) {
      tell_pages(app, kPreviewStoppedEvent, Json{{"port", port}, {"reason", reason}});
    };
    const auto slot = context.slot;
    auto info = call.run_blocking([app = call.app(), context = std::move(context), device_id = device_id]() mutable {
      return preview_stream::start_preview_stream(context, app.runtime(), device_id);
    });
    if (!info) return fail(std::move(info).error());
    // A start that another entry overtook gives up the stream it started: the cameras are that
    // entry's now.
    if (auto current = call.act_claim().check(codes::kWorkspaceClaimLost); !current) {
      (void)preview_stream::stop_if_on_port(*slot, info->port, preview_stream::kClaimLostReason);
      return fail(std::move(current).error());
    }
    return to_json(info.value());
  });
  table.add("stop_preview_stream", CommandForm::Sync, [contexts](CommandCall&) -> Result<std::string> {
    if (auto stopped = preview_stream::stop_if_running(*contexts().slot, "command"); !stopped) {
      return fail(std::move(stopped).error());
    }
    return std::string("null");
  });
}

}  // namespace zanthore
