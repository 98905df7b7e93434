#include "mqtt/mqtt_session.h"

#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/app_log.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "common/text_util.h"
#include "mqtt/broker_connection.h"
#include "mqtt/cleanup_steps.h"
#include "mqtt/mqtt_envelope.h"
#include "mqtt/mqtt_runtime.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore::mqtt_service {

namespace {

constexpr std::size_t kMinHardwareAddressBytes = 6;
constexpr std::size_t kMaxHardwareAddressBytes = 8;
constexpr std::size_t kPlatformIdAddressBytes = 3;

bool usable_name(std::optional<std::string_view> name) { return name && is_valid_utf8(*name) && !is_blank(*name); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// A topic level is inserted as it is, so a wildcard or a level separator in it would widen or
// move the subscription, and NUL is not allowed in a topic at all.
bool fits_one_topic_level(std::string_view text) {
  return text.find_first_of(std::string_view("+#/\0", 4)) == std::string_view::npos;
}

void reset_runtime(RuntimeRecord& runtime) {
  if (auto record = runtime.lock()) **record = WorkspaceMqttRuntime{};
}

std::string error_code_only(std::string_view code) { return AppError(std::string(code)).to_envelope(); }

// The first blank required field, in the order the page is told about them.
std::optional<std::string> first_missing_field(const EnterWorkspaceMqttRequest& request) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {request.business_username, codes::kMqttMissingBusinessUsername},
      {request.project_id, codes::kMqttMissingProjectId},
      {request.broker_uri, codes::kMqttMissingBrokerUri},
      {request.mqtt_username, codes::kMqttMissingUsername},
      {request.mqtt_password.value, codes::kMqttMissingPassword},
      {request.client_id, codes::kMqttMissingClientId},
      {request.device_id, codes::kMqttMissingDeviceId},
  };
  for (const auto& [value, code] : fields) {
    if (is_blank(value)) return error_code_only(code);
  }
  if (!fits_one_topic_level(trim_unicode(request.business_username))) {
    return error_code_only(codes::kMqttInvalidBusinessUsername);
  }
  if (!fits_one_topic_level(trim_unicode(request.project_id))) return error_code_only(codes::kMqttInvalidProjectId);
  return std::nullopt;
}

std::string present_or(const std::optional<std::string>& value, std::string fallback) {
  if (value) {
    std::string text = trimmed(*value);
    if (!text.empty()) return text;
  }
  return fallback;
}

// Stops and joins the slot's session, if any, with the slot's lock held by the caller.
void end_stored_session(std::optional<WorkspaceMqttSession>& slot) {
  if (!slot) return;
  abort_worker(*slot);
  slot.reset();
}

// Takes the slot's session, if any, out of the slot (the caller holds the slot's lock) and tells the
// acts that lit its projectors that it closes: nothing more is queued on it through the slot from
// here, and they end what they started at their next step. Stopping and joining the worker, which
// waits for those acts and may take seconds to take its leave of the broker, is left to the
// caller, after its locks are let go.
std::optional<WorkspaceMqttSession> take_stored_session(std::optional<WorkspaceMqttSession>& slot) {
  std::optional<WorkspaceMqttSession> taken = std::move(slot);
  slot.reset();
  if (taken && taken->acts) taken->acts->begin_closing();
  return taken;
}

void drop_and_reset(const CleanupSteps& steps) {
  if (steps.drop_controlled_photo) steps.drop_controlled_photo();
  if (steps.reset_capture_session) steps.reset_capture_session();
}

}  // namespace

std::vector<NetworkAdapter> with_permanent_address(std::vector<NetworkAdapter> adapters,
                                                   const std::filesystem::path& sysfs_net_root) {
  std::erase_if(adapters, [&](const NetworkAdapter& adapter) {
    // The kernel's NET_ADDR_PERM; random, stolen and set addresses are 1 to 3.
    std::ifstream type(sysfs_net_root / adapter.name / "addr_assign_type");
    int assign_type = -1;
    return adapter.name.empty() || adapter.name.find('/') != std::string::npos || !(type >> assign_type) ||
           assign_type != 0;
  });
  return adapters;
}

std::vector<NetworkAdapter> system_network_adapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
    adapters.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "",
                        std::vector<std::uint8_t>(link->sll_addr, link->sll_addr + length)});
  }
  freeifaddrs(list);
  return with_permanent_address(std::move(adapters), kSysfsNetRoot);
}

std::string device_id_from(std::optional<std::string_view> computer_name, std::optional<std::string_view> host_name) {
  if (usable_name(computer_name)) return std::string(*computer_name);
  if (usable_name(host_name)) return std::string(*host_name);
  return std::string(kDeviceIdFallback);
}

std::string host_device_id() {
  std::optional<std::string_view> computer_name;
  if (const char* value = std::getenv("COMPUTERNAME")) computer_name = value;
  char host[HOST_NAME_MAX + 1] = {};
  std::optional<std::string_view> host_name;
  if (gethostname(host, sizeof(host) - 1) == 0) host_name = std::string_view(host);
  return device_id_from(computer_name, host_name);
}

void append_upper_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  for (const std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", byte);
}

std::string platform_id_from_adapters(const std::vector<NetworkAdapter>& adapters, std::string_view device_id) {
  for (const NetworkAdapter& adapter : adapters) {
    const auto& address = adapter.hardware_address;
    if (address.size() < kMinHardwareAddressBytes) continue;
    const std::size_t used = std::min(address.size(), kMaxHardwareAddressBytes);
    if (std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(used),
                    [](std::uint8_t byte) { return byte == 0; })) {
      continue;
    }
    std::string id(kPlatformIdPrefix);
    append_upper_hex(std::span(address).subspan(used - kPlatformIdAddressBytes, kPlatformIdAddressBytes), id);
    return id;
  }
  std::string kept;
  for (const char c : device_id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.empty()) return std::string(kPlatformIdFallback);
  return std::string(kPlatformIdPrefix) + kept;
}

std::string platform_id_from_adapters() {
  return platform_id_from_adapters(system_network_adapters(), host_device_id());
}

std::string client_id_for(std::string_view device_id) {
  std::string id = std::string(kClientIdPrefix) + std::string(device_id);
  if (id.size() <= kClientIdLimitBytes) return id;
  std::size_t cut = kClientIdLimitBytes;
  // Back to the first byte of the character that would cross the limit.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  id.resize(cut);
  return id;
}

WorkspaceMqttIdentity workspace_mqtt_identity() {
  WorkspaceMqttIdentity identity;
  identity.device_id = host_device_id();
  identity.platform_id = platform_id_from_adapters(system_network_adapters(), identity.device_id);
  identity.client_id = client_id_for(identity.device_id);
  return identity;
}

void abort_worker(WorkspaceMqttSession& session) { session.stop_and_join(); }

Result<WorkspaceMqttSessionInfo> enter_workspace_mqtt(const WorkspaceMqttContext& context,
                                                      const EnterWorkspaceMqttRequest& request,
                                                      const EnterOptions& options) {
  // A second program on this installation holds neither the store nor the workspace: its session
  // would take the broker's client id from the first one's, whose capture then loses its projectors.
  if (auto held = context.capture_pipeline->store().hold(); !held) {
    log_line(LogLevel::Warn, fmt::format("MqttService: the workspace is not entered: {}", held.error()));
    return fail(std::move(held).error());
  }
  const auto guarded = [&](bool storing, const std::function<Result<void>()>& step) {
    return options.guard ? options.guard(storing, step) : step();
  };
  // The former session leaves the slot under the guard, which holds the workspace's claim for that
  // change only; its worker is joined after it, so that no command that acts on the workspace waits
  // for a former broker session's goodbye.
  std::optional<WorkspaceMqttSession> former;
  if (auto ended = guarded(false,
                           [&]() -> Result<void> {
                             auto slot = context.session->lock();
                             if (!slot) return fail(std::move(slot).error());
                             former = take_stored_session(**slot);
                             return {};
                           });
      !ended) {
    return fail(std::move(ended).error());
  }
  // Joined before the new session's worker takes the broker's client id.
  former.reset();
  reset_runtime(*context.runtime);

  if (auto missing = first_missing_field(request)) return fail(std::move(*missing));

  WorkspaceMqttSessionInfo info;
  info.device_id = trimmed(request.device_id);
  info.platform_id = present_or(request.platform_id, "");
  if (info.platform_id.empty()) info.platform_id = platform_id_from_adapters();
  const std::string app_version = present_or(request.app_version, std::string(kDefaultAppVersion));
  if (auto runtime = context.runtime->lock()) {
    (*runtime)->platform_id = info.platform_id;
    (*runtime)->app_version = app_version;
  }

  info.client_id = trimmed(request.client_id);
  info.broker_uri = trim_trailing_slashes(request.broker_uri);
  info.mqtt_username = trimmed(request.mqtt_username);
  const std::string topic_base =
      fmt::format("{}{}/{}/", kTopicRoot, trim_unicode(request.business_username), trim_unicode(request.project_id));
  info.subscribe_topic = topic_base + "pc2app";
  info.publish_topic = topic_base + "app2pc";

  const auto devices = registered_sampling_devices(*context.sampling_devices);
  const std::string will = message_text(build_app_status(info.platform_id, app_version, false, false, devices));

  auto endpoint = parse_broker_url(info.broker_uri);
  if (!endpoint) return fail(std::move(endpoint).error());

  auto [handshake_sender, handshake_receiver] = Channel<Result<void>>::open();
  // Every item queued wakes the worker, so that it goes out at once and not at the next tick.
  const auto wake = std::make_shared<const WakeSignal>();
  auto [queue_sender, queue_receiver] = MqttOutgoingQueue::open([wake] { wake->notify(); });
  WorkspaceMqttSession session(queue_sender, info, wake);
  session.user_id = trimmed(request.business_username);
  session.project_id = trimmed(request.project_id);

  // The photo session's units belong to this session's user and project.
  ControlledPhotoHandler controlled_photo =
      options.controlled_photo
          ? options.controlled_photo(info.platform_id, EnteredWorkspace{session.user_id, session.project_id})
          : ControlledPhotoHandler{};
  MqttWorkerConfig config{.handshake = std::move(handshake_sender),
                          .outgoing = std::move(queue_receiver),
                          .outgoing_sender = queue_sender,
                          .info = info,
                          .endpoint = std::move(endpoint).value(),
                          .extra_trust_anchor_pem = options.extra_trust_anchor_pem,
                          .client_id = info.client_id,
                          .user_name = info.mqtt_username,
                          .password = request.mqtt_password.value,
                          .publish_topic = info.publish_topic,
                          .subscribe_topic = info.subscribe_topic,
                          .will_message = Bytes(will.begin(), will.end()),
                          .app_version = app_version,
                          .stop = session.stop,
                          .wake = wake,
                          .ping_interval = kWorkerPingInterval,
                          .runtime = context.runtime,
                          .sampling_devices = context.sampling_devices,
                          .controlled_photo = std::move(controlled_photo),
                          .log = {}};

  session.worker.emplace([config = std::move(config)]() mutable {
    pthread_setname_np(pthread_self(), "mqtt-worker");
    run_mqtt_worker(std::move(config));
  });

  auto handshake = handshake_receiver.receive_for(options.handshake_wait);
  if (!handshake) {
    abort_worker(session);
    return fail(error_code_only(codes::kMqttHandshakeTimeout));
  }
  if (!handshake.item->ok()) {
    abort_worker(session);
    return fail(std::move(*handshake.item).error());
  }

  bool stored = false;
  const auto store = [&, &queue_sender = queue_sender]() -> Result<void> {
    auto slot = context.session->lock();
    if (!slot) return fail(std::move(slot).error());
    // Installed under the session lock, so that of two entries at once the stored session is also
    // the one the pipeline reports to: the locations of this workspace, those registered while it
    // was not entered among them.
    context.capture_pipeline->set_upload_completed_notifier(upload_completed_notifier(queue_sender, info.platform_id),
                                                            NotifierWorkspace{session.user_id, session.project_id});
    // Another entry may have stored its session since this one emptied the slot: it ends as in
    // the first step, joined once the guard is let go.
    former = take_stored_session(**slot);
    (*slot)->emplace(std::move(session));
    stored = true;
    return {};
  };
  auto kept = guarded(true, store);
  former.reset();
  if (!kept) {
    // The session cannot be kept, so its worker must not go on talking to the broker.
    if (!stored) abort_worker(session);
    return fail(std::move(kept).error());
  }
  return info;
}

Result<void> stop_workspace_mqtt(const WorkspaceMqttContext& context, std::string_view reason) {
  log_line(LogLevel::Info, fmt::format("MqttService: stopping workspace mqtt. reason='{}'.", reason));
  auto slot = context.session->lock();
  if (!slot) return fail(std::move(slot).error());
  end_stored_session(**slot);
  reset_runtime(*context.runtime);
  return {};
}

Result<void> leave_workspace_mqtt(const WorkspaceMqttContext& context, const CleanupSteps& steps, LeaveBounds bounds,
                                  const LeaveGuard& guard) {
  const auto guarded = [&](const std::function<Result<void>()>& step) { return guard ? guard(step) : step(); };
  // A capture or an auto exposure still running would keep its cameras, and a video its recording,
  // until a projector answer that no longer comes: it is told to end while the session can still
  // carry what it queues (the end of what it started on the projectors), and given a bounded time
  // to, which it takes at its next step. A capture ends as on a lost session, not as cancelled, so
  // the units it finished stay in the pipeline. The wait holds no claim: the act's own steps never
  // wait for it, and another entry meanwhile ends the leaving.
  if (auto asked = guarded([&]() -> Result<void> {
        if (steps.stop_preview) (void)steps.stop_preview(kLeaveReason);
        if (steps.end_capture) steps.end_capture();
        return {};
      });
      !asked) {
    return asked;
  }
  if (steps.end_capture && steps.await_capture_end && !steps.await_capture_end(bounds.capture_wait)) {
    log_line(LogLevel::Warn,
             fmt::format("MqttService: the running capture did not end within {} ms; leaving the workspace anyway.",
                         bounds.capture_wait.count()));
  }
  Result<void> stopped;
  if (auto left = guarded([&]() -> Result<void> {
        drop_and_reset(steps);
        stopped = stop_workspace_mqtt(context, kLeaveReason);
        // A take_photo handled on the worker until it was joined may have stored a photo session,
        // with its camera leases, after the first drop; close_all would wait for those leases.
        drop_and_reset(steps);
        context.camera_manager->close_all(bounds.lease_wait);
        return {};
      });
      !left) {
    return left;
  }
  return stopped;
}

Result<WorkspaceMqttRuntime> workspace_mqtt_runtime(const WorkspaceMqttContext& context) {
  return runtime_copy(*context.runtime);
}

Result<WorkspaceMqttRuntime> request_app_status(const WorkspaceMqttContext& context, std::chrono::milliseconds wait,
                                                const std::function<void()>& queued_hook) {
  std::uint64_t baseline = 0;
  {
    auto runtime = context.runtime->lock();
    if (!runtime) return fail(std::move(runtime).error());
    baseline = (*runtime)->pc_ready_seq;
  }
  if (auto queued = queue_app_status(*context.session, true, "pre_capture"); !queued) {
    return fail(std::move(queued).error());
  }
  if (queued_hook) queued_hook();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    std::this_thread::sleep_for(kAppStatusPollInterval);
    auto copy = workspace_mqtt_runtime(context);
    if (!copy) return copy;
    if (copy->pc_ready_seq > baseline) {
      log_line(LogLevel::Info,
               fmt::format("MqttService: request_app_status got pc_ready. seq={}, ready={}, projectorCount={}.",
                           copy->pc_ready_seq, copy->pc_ready, copy->projector_ids.size()));
      return copy;
    }
    if (std::chrono::steady_clock::now() > deadline) return fail(error_code_only(codes::kMqttProjectorTimeout));
  }
}

}  // namespace zanthore::mqtt_service
