/*
 * Declares what passes between the page and the workspace's MQTT session, each record paired with
 * the table that maps its members to JSON keys. The request is decoded through its table before a
 * session starts; the session's description and the runtime record are written out through theirs.
 * The runtime record is a plain value without a lock, so code that shares it between threads has
 * to guard it and copy or write it as a whole. One of its flags is derived from other members and
 * must be refreshed after they change, before the record is shown.
 */
#pragma once
// Records of the workspace MQTT commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text_util.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// Argument `request` of enter_workspace_mqtt. Read as sent: no trimming, no defaults.
struct EnterWorkspaceMqttRequest {
  std::string business_username;
  std::string project_id;
  std::string broker_uri;
  std::string mqtt_username;
  SecretText mqtt_password;
  std::string client_id;
  std::string device_id;
  // This and the two members below may be missing from the object form. None and an empty text
  // stay distinct, so code that falls back to a default has to decide about both.
  std::optional<std::string> platform_id;
  std::optional<std::string> device_name;
  std::optional<std::string> app_version;
};

// The session enter_workspace_mqtt started; it carries no password.
struct WorkspaceMqttSessionInfo {
  std::string broker_uri;
  std::string subscribe_topic;
  std::string publish_topic;
  std::string client_id;
  std::string mqtt_username;
  std::string device_id;
  // A plain text, unlike the optional one of the request, so whoever fills the record has to
  // settle on a value first.
  std::string platform_id;
};

struct WorkspaceMqttIdentity {
  std::string client_id;
  std::string device_id;
  std::string platform_id;
};

// The MQTT runtime record that waiters poll. Its default value (every flag false, every counter
// 0, every list and text empty, every optional value absent) is the value at start and after the
// session stops.
struct WorkspaceMqttRuntime {
  bool pc_ready = false;
  std::uint64_t pc_ready_seq = 0;
  // Stored, not worked out on reading: the writer copies whatever stands here. After a change to
  // pc_ready, projector_ids or last_error it is out of date until
  // refresh_can_start_active_capture() runs.
  bool can_start_active_capture = false;
  std::vector<std::int32_t> projector_ids;
  std::string last_error;
  // Optional, so that no id, not even 0, has to stand for "none yet"; the same holds for the
  // optional ids and indexes below.
  std::optional<std::int32_t> last_pattern_end_projector_id;
  std::uint64_t last_pattern_end_seq = 0;
  std::uint64_t last_gamma_black_ok_seq = 0;
  std::uint64_t last_gamma_white_ok_seq = 0;
  std::uint64_t last_pattern_example_ok_seq = 0;
  std::vector<std::int32_t> last_pattern_example_ok_projector_ids;
  std::optional<std::int32_t> last_pattern_example_ok_index;
  std::uint64_t last_show_pattern_by_index_ok_seq = 0;
  std::optional<std::int32_t> last_show_pattern_by_index_ok_index;
  std::string platform_id;
  std::string app_version;
  std::string capture_mode;
  bool controlled_photo_active = false;
  std::string controlled_photo_phase;
  std::optional<std::int32_t> controlled_photo_current_projector_id;
  std::optional<std::int32_t> controlled_photo_current_index;
  std::uint64_t controlled_photo_captured_count = 0;
  std::uint64_t controlled_photo_expected_count = 0;
  std::vector<std::string> controlled_photo_device_ids;
  bool capture_progress_active = false;
  std::string capture_progress_mode;
  std::uint64_t capture_progress_completed_units = 0;
  // 0 until a total is set, so a reader that works out the share done must check for it before
  // dividing.
  std::uint64_t capture_progress_total_units = 0;
  std::optional<std::uint64_t> capture_progress_current_unit_started_at_ms;
  std::string capture_progress_phase;
  std::uint64_t encoding_completed_units = 0;
  std::uint64_t encoding_total_units = 0;
  // Cameras the running or last batch found gone (no longer listed), in the order it found them.
  std::vector<std::string> capture_progress_lost_device_ids;

  // Active captures may start once the projectors are ready and known and no error stands; a
  // lastError of white space only stands for none.
  void refresh_can_start_active_capture() {
    // With pc_ready true, projector_ids {1, 2} and last_error "  " the flag becomes true; with
    // last_error "timeout", or with no projector ids, it becomes false. It is set anew both ways,
    // so a call also withdraws an earlier permission.
    can_start_active_capture = pc_ready && !projector_ids.empty() && is_blank(last_error);
  }
};

template <std::same_as<EnterWorkspaceMqttRequest> R>
struct Schema<R> {
  static constexpr std::string_view name = "EnterWorkspaceMqttRequest";
  // The first seven fields are required, the last three are not. An unknown key is skipped, so a
  // misspelled "platformID" leaves platform_id none without an error, while a misspelled
  // "clientID" is refused because clientId is then missing. The array form needs all ten elements,
  // with null for an optional one that has no value.
  static constexpr std::array fields{
      field<&R::business_username>("businessUsername"),
      field<&R::project_id>("projectId"),
      field<&R::broker_uri>("brokerUri"),
      field<&R::mqtt_username>("mqttUsername"),
      field<&R::mqtt_password>("mqttPassword"),
      field<&R::client_id>("clientId"),
      field<&R::device_id>("deviceId"),
      field<&R::platform_id>("platformId"),
      field<&R::device_name>("deviceName"),
      field<&R::app_version>("appVersion"),
  };
};

template <std::same_as<WorkspaceMqttSessionInfo> R>
struct Schema<R> {
  static constexpr std::string_view name = "WorkspaceMqttSessionInfo";
  // There is no field for the password, so this answer cannot carry it back to the page; keep it
  // that way when adding fields.
  static constexpr std::array fields{
      field<&R::broker_uri>("brokerUri"),       field<&R::subscribe_topic>("subscribeTopic"),
      field<&R::publish_topic>("publishTopic"), field<&R::client_id>("clientId"),
      field<&R::mqtt_username>("mqttUsername"), field<&R::device_id>("deviceId"),
      field<&R::platform_id>("platformId"),
  };
};

template <std::same_as<WorkspaceMqttIdentity> R>
struct Schema<R> {
  static constexpr std::string_view name = "WorkspaceMqttIdentity";
  static constexpr std::array fields{
      field<&R::client_id>("clientId"),
      field<&R::device_id>("deviceId"),
      field<&R::platform_id>("platformId"),
  };
};

template <std::same_as<WorkspaceMqttRuntime> R>
struct Schema<R> {
  static constexpr std::string_view name = "WorkspaceMqttRuntime";
  // No field has an omit rule, so every key is written each time, also for an absent optional
  // value or an empty list, and a poller can count on finding it. A member added to the struct but
  // not here compiles and never reaches the page.
  static constexpr std::array fields{
      field<&R::pc_ready>("pcReady"),
      field<&R::pc_ready_seq>("pcReadySeq"),
      field<&R::can_start_active_capture>("canStartActiveCapture"),
      field<&R::projector_ids>("projectorIds"),
      field<&R::last_error>("lastError"),
      field<&R::last_pattern_end_projector_id>("lastPatternEndProjectorId"),
      field<&R::last_pattern_end_seq>("lastPatternEndSeq"),
      field<&R::last_gamma_black_ok_seq>("lastGammaBlackOkSeq"),
      field<&R::last_gamma_white_ok_seq>("lastGammaWhiteOkSeq"),
      field<&R::last_pattern_example_ok_seq>("lastPatternExampleOkSeq"),
      field<&R::last_pattern_example_ok_projector_ids>("lastPatternExampleOkProjectorIds"),
      field<&R::last_pattern_example_ok_index>("lastPatternExampleOkIndex"),
      field<&R::last_show_pattern_by_index_ok_seq>("lastShowPatternByIndexOkSeq"),
      field<&R::last_show_pattern_by_index_ok_index>("lastShowPatternByIndexOkIndex"),
      field<&R::platform_id>("platformId"),
      field<&R::app_version>("appVersion"),
      field<&R::capture_mode>("captureMode"),
      field<&R::controlled_photo_active>("controlledPhotoActive"),
      field<&R::controlled_photo_phase>("controlledPhotoPhase"),
      field<&R::controlled_photo_current_projector_id>("controlledPhotoCurrentProjectorId"),
      field<&R::controlled_photo_current_index>("controlledPhotoCurrentIndex"),
      field<&R::controlled_photo_captured_count>("controlledPhotoCapturedCount"),
      field<&R::controlled_photo_expected_count>("controlledPhotoExpectedCount"),
      field<&R::controlled_photo_device_ids>("controlledPhotoDeviceIds"),
      field<&R::capture_progress_active>("captureProgressActive"),
      field<&R::capture_progress_mode>("captureProgressMode"),
      field<&R::capture_progress_completed_units>("captureProgressCompletedUnits"),
      field<&R::capture_progress_total_units>("captureProgressTotalUnits"),
      field<&R::capture_progress_current_unit_started_at_ms>("captureProgressCurrentUnitStartedAtMs"),
      field<&R::capture_progress_phase>("captureProgressPhase"),
      field<&R::encoding_completed_units>("encodingCompletedUnits"),
      field<&R::encoding_total_units>("encodingTotalUnits"),
      field<&R::capture_progress_lost_device_ids>("captureProgressLostDeviceIds"),
  };
};

}  // namespace zanthore
