/*
 * Turns projector requests into JSON messages on the workspace MQTT session and blocks until the
 * matching acknowledgement counter has risen. The send functions go through publish, the baselines
 * through read_counter and the waits through wait_for. Nothing is kept here between calls: the
 * caller carries the baseline from the read, past the send, into the wait, and the runtime record
 * reached through the context is the state shared with the MQTT side.
 */
#include "capture_workflow/projector_signalling.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "capture_workflow/capture_session.h"
#include "common/error_code.h"
#include "common/error_codes.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_runtime.h"

namespace zanthore::capture_workflow {

namespace {

using nlohmann::json;

// NaN and the infinities have no JSON form, so they become an explicit null and the key stays
// present in the message.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

Result<void> publish(const CaptureWorkflowContext& context, std::string_view action, json data,
                     std::string_view reason) {
  return mqtt_service::queue_publish(*context.mqtt_session, action, std::move(data), false, reason);
}

// Works on a copy of the record, so the counter may already have moved on when the caller gets it.
// That is harmless for a baseline, because a wait only asks for a larger value.
template <class Read>
Result<std::uint64_t> read_counter(const CaptureWorkflowContext& context, Read read) {
  auto runtime = mqtt_service::runtime_copy(*context.runtime);
  if (!runtime) return fail(std::move(runtime).error());
  return read(*runtime);
}

// The loop all three waits share; a deadline is re-coded as the wait's own time-out.
template <class Condition>
Result<void> wait_for(const CaptureWorkflowContext& context, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll, Condition condition, const std::string& timeout_error) {
  // The steady clock keeps the time-out independent of changes to the system time. The deadline is
  // fixed once, so the slices of the loop share it and do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto outcome = [&]() -> Result<void> {
    for (;;) {
      // Tested before the condition: a time-out of zero fails here even if the counter has already
      // passed the baseline. The generic code is a marker that is exchanged for the caller's error
      // after the loop.
      if (std::chrono::steady_clock::now() >= deadline) return fail(AppError(codes::kCaptureWaitTimeout).to_envelope());
      if (auto checked = check_cancelled(*context.capture_session); !checked) return checked;
      // Up to one poll interval, so that a cancel is still seen in time; a change the worker
      // makes meanwhile ends the wait at once.
      auto met = mqtt_service::wait_for_runtime(*context.runtime,
                                                std::min(std::chrono::steady_clock::now() + poll, deadline), condition);
      // A failure to wait on the record ends the loop at once. An unmet condition is no failure
      // and merely starts the next slice.
      if (!met) return fail(std::move(met).error());
      if (*met) return {};
    }
  }();
  // Only the marker is replaced, so a cancel or a runtime failure reaches the caller unchanged and
  // can be told apart from a missing acknowledgement.
  if (!outcome && is_error_code(outcome.error(), codes::kCaptureWaitTimeout)) return fail(timeout_error);
  return outcome;
}

// A wait for a counter past the baseline whose last acknowledgement carried `expected`.
Result<void> wait_for_matching(const CaptureWorkflowContext& context, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds poll, std::uint64_t WorkspaceMqttRuntime::*counter,
                               std::optional<std::int32_t> WorkspaceMqttRuntime::*last, std::int32_t expected,
                               std::uint64_t baseline, const std::string& timeout_error) {
  // Counter and value are tested on the same record. With baseline 7 and expected 3, counter 8
  // with last value 2 keeps waiting, and counter 9 with last value 3 ends the wait. An empty
  // optional compares unequal to any number, so it never matches.
  return wait_for(
      context, timeout, poll,
      [=](const WorkspaceMqttRuntime& r) { return r.*counter > baseline && r.*last == expected; }, timeout_error);
}

}  // namespace

// Read this before the request is sent. If it were read afterwards, a quick acknowledgement would
// already be in the baseline, and the wait would run into its time-out looking for another one.
Result<std::uint64_t> read_gamma_black_ok_seq(const CaptureWorkflowContext& context) {
  return read_counter(context, [](const WorkspaceMqttRuntime& r) { return r.last_gamma_black_ok_seq; });
}

Result<std::uint64_t> read_show_pattern_by_index_ok_seq(const CaptureWorkflowContext& context) {
  return read_counter(context, [](const WorkspaceMqttRuntime& r) { return r.last_show_pattern_by_index_ok_seq; });
}

Result<std::uint64_t> read_pattern_end_seq(const CaptureWorkflowContext& context) {
  return read_counter(context, [](const WorkspaceMqttRuntime& r) { return r.last_pattern_end_seq; });
}

Result<void> send_start_gamma_black(const CaptureWorkflowContext& context, std::string_view device_id) {
  return publish(context, "start_gamma_black", json{{"device_id", std::string(device_id)}},
                 "capture_workflow_start_gamma_black");
}

// json::object() sends an empty object, where a default-constructed json would send null.
Result<void> send_start_gamma_black_all(const CaptureWorkflowContext& context) {
  return publish(context, "start_gamma_black", json::object(), "capture_workflow_start_gamma_black");
}

// No counter is read or awaited here for gamma white, so a caller learns no more than that the
// request was queued.
Result<void> send_start_gamma_white_all(const CaptureWorkflowContext& context, double brightness) {
  return publish(context, "start_gamma_white", json{{"brightness", number_or_null(brightness)}},
                 "capture_workflow_start_gamma_white");
}

Result<void> send_start_gamma_white(const CaptureWorkflowContext& context, double brightness,
                                    std::string_view device_id) {
  return publish(context, "start_gamma_white",
                 json{{"brightness", number_or_null(brightness)}, {"device_id", std::string(device_id)}},
                 "capture_workflow_start_gamma_white");
}

// The matching wait compares the index alone, so pass it the same index; projector_id takes no
// part in recognising the acknowledgement.
Result<void> send_show_pattern_by_index(const CaptureWorkflowContext& context, double brightness, std::int32_t index,
                                        std::int32_t projector_id) {
  return publish(context, "show_pattern_by_index",
                 json{{"brightness", number_or_null(brightness)}, {"index", index}, {"projector_id", projector_id}},
                 "capture_workflow_show_pattern_by_index");
}

// The end of the pattern is recognised by projector_id, so wait_pattern_end needs the same id as
// this request, together with a baseline from read_pattern_end_seq taken before it.
Result<void> send_start_pattern(const CaptureWorkflowContext& context, double brightness, std::string_view device_id,
                                double fps, std::string_view location_id, std::int32_t projector_id) {
  return publish(context, "start_pattern",
                 json{{"brightness", number_or_null(brightness)},
                      {"delay", 0},
                      {"device_id", std::string(device_id)},
                      {"fps", number_or_null(fps)},
                      {"location_id", std::string(location_id)},
                      {"projector_id", projector_id}},
                 "capture_workflow_start_pattern");
}

Result<void> send_capture_completed(const CaptureWorkflowContext& context, std::string_view device_id,
                                    std::string_view location_id) {
  return publish(context, "capture_completed",
                 json{{"device_id", std::string(device_id)}, {"location_id", std::string(location_id)}},
                 "capture_workflow_capture_completed");
}

// There is no value to match, so the first acknowledgement after the baseline is enough: with
// baseline 4, counter 5 ends the wait, even when the request went to every camera.
Result<void> wait_gamma_black_ok(const CaptureWorkflowContext& context, std::uint64_t baseline,
                                 std::chrono::milliseconds timeout) {
  return wait_for(
      context, timeout, kAcknowledgementPoll,
      [baseline](const WorkspaceMqttRuntime& r) { return r.last_gamma_black_ok_seq > baseline; },
      AppError(codes::kCaptureGammaBlackTimeout).to_envelope());
}

Result<void> wait_show_pattern_by_index_ok(const CaptureWorkflowContext& context, std::int32_t index,
                                           std::uint64_t baseline, std::chrono::milliseconds timeout) {
  return wait_for_matching(context, timeout, kAcknowledgementPoll,
                           &WorkspaceMqttRuntime::last_show_pattern_by_index_ok_seq,
                           &WorkspaceMqttRuntime::last_show_pattern_by_index_ok_index, index, baseline,
                           AppError(codes::kCaptureShowPatternTimeout).with_param("index", index).to_envelope());
}

// The longer poll bounds how late a cancel is noticed, here about 500 ms. With a time-out of 1200
// ms the slices end at about 500, 1000 and 1200 ms, the last one cut short by the deadline.
Result<void> wait_pattern_end(const CaptureWorkflowContext& context, std::int32_t projector_id, std::uint64_t baseline,
                              std::chrono::milliseconds timeout) {
  return wait_for_matching(
      context, timeout, kPatternEndPoll, &WorkspaceMqttRuntime::last_pattern_end_seq,
      &WorkspaceMqttRuntime::last_pattern_end_projector_id, projector_id, baseline,
      AppError(codes::kCapturePatternEndTimeout).with_param("projector_id", projector_id).to_envelope());
}

}  // namespace zanthore::capture_workflow
