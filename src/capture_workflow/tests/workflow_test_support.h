// Shared pieces of the capture workflow tests: an application state with an entered workspace
// session whose outgoing queue the test holds, and a projector double that drains that queue and
// answers through the MQTT routing, so the runtime's counters move as under the worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/area_contexts.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_routing.h"
#include "vrex_testing/Wait.h"

namespace zanthore {

// An AppState whose pipeline is shut down with the test.
struct TestState {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  ~TestState() { state->capture_pipeline->shutdown(); }
  AppState& operator*() { return *state; }
  AppState* operator->() { return state.get(); }
};

// The workflows' parts of `state`, taken for every command call as the program takes them.
inline CaptureWorkflowContexts workflow_contexts(std::shared_ptr<AppState> state) {
  return [state = std::move(state)] { return capture_workflow_context(*state); };
}

// Runs `change` on the value behind the lock.
template <class T, class Change>
void change_locked(NamedMutex<T>& mutex, Change change) {
  auto guard = mutex.lock();
  ASSERT_TRUE(guard) << guard.error();
  change(**guard);
}

// Puts `ids` into the sampling-device registry as ready cameras named "Camera <id>", as the page
// registers them.
inline void register_ready_cameras(NamedMutex<SamplingDeviceMap>& registry, const std::vector<std::string>& ids,
                                   bool init_ready = false, std::optional<double> exposure = std::nullopt) {
  change_locked(registry, [&](SamplingDeviceMap& map) {
    for (const auto& id : ids) {
      SamplingDevice record;
      record.device_id = id;
      record.device_name = "Camera " + id;
      record.ready = true;
      record.init_ready = init_ready;
      if (exposure) record.camera_settings = CameraSettings{exposure, std::nullopt};
      map.insert_or_assign(id, record);
    }
  });
}

// Enters a session of `workspace` in the slot; the test (or a double) holds the worker's end of its queue.
inline MqttOutgoingQueue::Receiver enter_test_session(WorkspaceMqttSessionSlot& slot, std::string platform_id = "Gige-TEST",
                                                     EnteredWorkspace workspace = {}) {
  auto [sender, receiver] = MqttOutgoingQueue::open();
  WorkspaceMqttSessionInfo info;
  info.platform_id = std::move(platform_id);
  auto& session = slot.lock().value()->emplace(std::move(sender), std::move(info));
  session.user_id = std::move(workspace.user_id);
  session.project_id = std::move(workspace.project_id);
  return std::move(receiver);
}

// Plays the rendering application: acknowledges gamma black, pattern indexes and pattern
// sequences the way render-sim does, through the routing's apply_ functions. Every message it
// drains is kept.
class ProjectorDouble {
 public:
  ProjectorDouble(AppState& state, MqttOutgoingQueue::Receiver queue) : state_(state), queue_(std::move(queue)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ProjectorDouble() {
    stop_ = true;
    thread_.join();
  }

  // Actions it leaves unanswered.
  void silence(std::string action) {
    std::lock_guard lock(mutex_);
    silent_.insert(std::move(action));
  }
  void unsilence(const std::string& action) {
    std::lock_guard lock(mutex_);
    silent_.erase(action);
  }
  // Answers the first `count` messages of the action, and none after them: a run can be held at a
  // known step, waiting for an answer, while a test acts on it.
  void answer_first(std::string action, std::size_t count) {
    std::lock_guard lock(mutex_);
    answer_limits_[std::move(action)] = count;
  }
  // Lifts answer_first's limit: the messages of the action it held back are answered now, and
  // every later one as it comes.
  void release(const std::string& action) {
    std::vector<OutgoingMqttMessage> held;
    {
      std::lock_guard lock(mutex_);
      answer_limits_.erase(action);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->action == action) {
          held.push_back(*it);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& message : held) answer(message);
  }
  // Answers show_pattern_by_index with this index instead of the asked one.
  void answer_index(std::int32_t index) { wrong_index_ = index; }
  std::vector<OutgoingMqttMessage> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Each drained message with when it came and the capture progress it found then.
  struct Arrival {
    OutgoingMqttMessage message;
    std::chrono::steady_clock::time_point at;
    std::uint64_t completed_units = 0;
  };
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // True once the double has taken and handled every message queued before the call: a poll that
  // began after the call found the queue empty. False when that did not happen within `timeout`.
  bool wait_drained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::uint64_t polls = empty_polls_;
    return vrex::testing::waitUntil([&] { return empty_polls_ >= polls + 2; }, timeout);
  }

 private:
  void run() {
    while (!stop_) {
      auto item = queue_.receive_for(std::chrono::milliseconds(5));
      if (!item) {
        ++empty_polls_;
        continue;
      }
      const OutgoingMqttMessage message = *item.item;
      const auto at = std::chrono::steady_clock::now();
      std::uint64_t completed = 0;
      if (auto runtime = state_.workspace_runtime->lock()) completed = (*runtime)->capture_progress_completed_units;
      bool silent = false;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        arrivals_.push_back({message, at, completed});
        silent = silent_.count(message.action) != 0;
        if (const auto limit = answer_limits_.find(message.action); limit != answer_limits_.end()) {
          const bool held = ++answered_[message.action] > limit->second;
          if (held && !silent) held_.push_back(message);
          silent = silent || held;
        }
      }
      if (!silent) answer(message);
    }
  }

  void answer(const OutgoingMqttMessage& message) {
    auto& runtime = *state_.workspace_runtime;
    constexpr std::string_view topic = "vrex/3dmapping/u/p/pc2app";
    if (message.action == "start_gamma_black") {
      mqtt_service::apply_gamma_black_ok(runtime, topic);
    } else if (message.action == "show_pattern_by_index") {
      const std::int32_t index = wrong_index_ >= 0 ? wrong_index_.load() : message.data.value("index", 0);
      mqtt_service::apply_show_pattern_by_index_ok(runtime, mqtt_service::ShowPatternByIndexOk{index}, topic);
    } else if (message.action == "start_pattern") {
      mqtt_service::apply_pattern_end(runtime, mqtt_service::PatternEnd{message.data.value("projector_id", 0)}, topic);
    }
  }

  AppState& state_;
  MqttOutgoingQueue::Receiver queue_;
  std::mutex mutex_;
  std::set<std::string> silent_;
  std::map<std::string, std::size_t> answer_limits_;
  std::map<std::string, std::size_t> answered_;
  std::vector<OutgoingMqttMessage> held_;  // held back by answer_first, until release
  std::vector<OutgoingMqttMessage> received_;
  std::vector<Arrival> arrivals_;
  std::atomic<std::int32_t> wrong_index_{-1};
  std::atomic<std::uint64_t> empty_polls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zanthore
