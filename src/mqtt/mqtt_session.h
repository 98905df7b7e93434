#pragma once
// The workspace session: entering a project's workspace connects this computer to the broker on a
// worker thread of its own and keeps the session in the context's slot; leaving stops it and frees
// the cameras. Also this computer's MQTT identity (device id, platform id, client id), the runtime
// record the page polls, and the explicit readiness request before projector and capture work.
//
// Threads: enter_workspace_mqtt runs whole on one async runtime worker (it joins old workers and
// waits up to 15 s for the handshake); leave, the runtime and identity queries and
// request_app_status run on the UI thread; stop_workspace_mqtt also on the shutdown clean-up's.
// Lock order: "workspace_mqtt.session" before "workspace_mqtt.runtime" (the whole order: the lock table in app/app_state.h).
// Joins of a worker happen with the session lock held, which is safe because a worker never takes
// it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ipc/mqtt_records.h"
#include "mqtt/mqtt_context.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_worker.h"

namespace zanthore {

struct CleanupSteps;

namespace mqtt_service {

inline constexpr std::string_view kDefaultAppVersion = "0.1.17";
inline constexpr std::chrono::seconds kHandshakeWait{15};
inline constexpr std::chrono::milliseconds kAppStatusPollInterval{100};
inline constexpr std::chrono::seconds kAppStatusWait{5};
inline constexpr std::string_view kClientIdPrefix = "vrex_3dmapping_pc_0_";
inline constexpr std::size_t kClientIdLimitBytes = 64;
inline constexpr std::string_view kPlatformIdPrefix = "Gige-";
inline constexpr std::string_view kPlatformIdFallback = "Gige-unknown";
inline constexpr std::string_view kDeviceIdFallback = "unknown-device";
inline constexpr std::string_view kTopicRoot = "vrex/3dmapping/";
inline constexpr std::string_view kLeaveReason = "leave_workspace_mqtt";
// How long leaving waits for a running capture to end, and then for each camera's lease.
inline constexpr std::chrono::milliseconds kLeaveCaptureWait{5000};
inline constexpr std::chrono::milliseconds kLeaveLeaseWait{5000};
// Where Linux describes its network interfaces.
inline constexpr std::string_view kSysfsNetRoot = "/sys/class/net";

// One network adapter as the platform id sees it: its name (for the reader only) and its
// link-layer address.
struct NetworkAdapter {
  std::string name;
  std::vector<std::uint8_t> hardware_address;
};

// The machine's adapters with a link-layer address, in the order the system lists them; empty
// when the query fails. Only those whose address is permanent (burnt in, as a physical adapter's
// is), so that a virtual interface with a random address made at boot never becomes the identity.
std::vector<NetworkAdapter> system_network_adapters();

// The adapters, in their order, whose address the system reports as permanent:
// `<sysfs_net_root>/<name>/addr_assign_type` holds 0.
std::vector<NetworkAdapter> with_permanent_address(std::vector<NetworkAdapter> adapters,
                                                   const std::filesystem::path& sysfs_net_root);

// The device id from the machine's names: COMPUTERNAME when it is valid UTF-8 with a non-blank
// character (unchanged, not trimmed), else the host name by the same test, else "unknown-device".
std::string device_id_from(std::optional<std::string_view> computer_name, std::optional<std::string_view> host_name);
// The same from the environment and gethostname.
std::string host_device_id();

// "Gige-" and the last three of the first `min(length, 8)` address bytes in upper-case hex, for the
// first adapter whose address has at least 6 bytes, not all zero; else "Gige-" and the ASCII
// letters and digits of `device_id`, else "Gige-unknown".
std::string platform_id_from_adapters(const std::vector<NetworkAdapter>& adapters, std::string_view device_id);
// The same for this machine's adapters and device id.
std::string platform_id_from_adapters();

// Two upper-case hex digits per byte.
void append_upper_hex(std::span<const std::uint8_t> bytes, std::string& out);

// "vrex_3dmapping_pc_0_" and the device id, cut to at most 64 bytes; a cut never splits a
// character, so a character that would cross byte 64 is left out whole.
std::string client_id_for(std::string_view device_id);

// The identity of this computer for the page: clientId, deviceId, platformId. Never fails.
WorkspaceMqttIdentity workspace_mqtt_identity();

// What a test may change of entering; the program uses the defaults.
struct EnterOptions {
  std::chrono::milliseconds handshake_wait = kHandshakeWait;
  // One more TLS root (PEM) for the broker connection; tests only.
  std::optional<std::string> extra_trust_anchor_pem;
  // The worker's handler of the remote photo session, made for the session's platform id and its
  // user and project; absent: its messages are logged as ignored.
  std::function<ControlledPhotoHandler(const std::string& platform_id, const EnteredWorkspace& workspace)>
      controlled_photo;
  // Runs each of the two steps of the entry that change the workspace, taking the stored session
  // out of its slot and (`storing`) storing the new one, or refuses it with an error that ends the
  // entry, a new session's worker stopped: the caller's check that the entry is still wanted, atomic
  // with the step. Neither step waits for a worker: a former session's worker is joined after its
  // step. Absent: both run.
  std::function<Result<void>(bool storing, const std::function<Result<void>()>& step)> guard;
};

// Refused with the store's error (pipeline.store_held {path, pid}), with nothing changed, unless this
// program holds the capture pipeline's store. Then stops and replaces any stored session, resets
// the runtime record, checks the request, starts
// the worker and waits for its handshake, installs the upload-completed notifier of the entered
// workspace in the capture pipeline (which hands it the locations registered while the workspace
// was not entered) and stores the new session. Fails with internal.state_poisoned {workspace_mqtt.session},
// the first blank field's mqtt.missing_* code, mqtt.invalid_business_username /
// mqtt.invalid_project_id (a topic wildcard, '/' or NUL), the broker address's error, the worker's
// handshake error unchanged, mqtt.handshake_timeout, or the error of `options.guard`.
Result<WorkspaceMqttSessionInfo> enter_workspace_mqtt(const WorkspaceMqttContext& context,
                                                      const EnterWorkspaceMqttRequest& request,
                                                      const EnterOptions& options = {});

// Sets the session's stop flag and joins its worker.
void abort_worker(WorkspaceMqttSession& session);

// Logs the stop, stops and joins the stored session's worker, if any, empties the slot and resets
// the runtime record (also without a session). Fails only on a poisoned session lock.
Result<void> stop_workspace_mqtt(const WorkspaceMqttContext& context, std::string_view reason);

// Stops the preview, tells a running capture or auto exposure to end (a capture keeping what it
// finished) and waits up to kLeaveCaptureWait for it to end (a warning when it does not), drops the
// controlled-photo session, resets the capture session (the clean-up's collaborators; absent ones
// are skipped), stops the MQTT session, drops and resets once more (a photo step on the worker may
// have put a session with its leases back meanwhile), then closes every camera, waiting up to
// kLeaveLeaseWait for each lease. The projector side hears what was queued before the stop, then
// the offline status. Returns the outcome of stopping the session.
//
// `guard` runs the two parts that change the workspace (telling the act to end; ending the session
// and the cameras) while the leaving page's claim is still current, or refuses them with an error
// that ends the leaving; the wait for the act between them runs without it. Absent: both run.
struct LeaveBounds {
  std::chrono::milliseconds capture_wait = kLeaveCaptureWait;
  std::chrono::milliseconds lease_wait = kLeaveLeaseWait;
};
using LeaveGuard = std::function<Result<void>(const std::function<Result<void>()>& step)>;
Result<void> leave_workspace_mqtt(const WorkspaceMqttContext& context, const CleanupSteps& steps,
                                  LeaveBounds bounds = {}, const LeaveGuard& guard = {});

// A copy of the runtime record; fails on a poisoned runtime lock.
Result<WorkspaceMqttRuntime> workspace_mqtt_runtime(const WorkspaceMqttContext& context);

// Queues an app status asking for a response and waits up to 5 s, polling every 100 ms, for a
// pc_ready to raise pcReadySeq; returns the runtime record then. Fails with the queueing error,
// internal.state_poisoned {workspace_mqtt.runtime} or mqtt.projector_timeout. `queued_hook` runs once
// the request is queued, before the wait.
Result<WorkspaceMqttRuntime> request_app_status(const WorkspaceMqttContext& context,
                                                std::chrono::milliseconds wait = kAppStatusWait,
                                                const std::function<void()>& queued_hook = {});

}  // namespace mqtt_service
}  // namespace zanthore
