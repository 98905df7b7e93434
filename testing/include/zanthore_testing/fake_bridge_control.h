// The test side of the stand-in bridge: loads it from its own folder (FAKE_BRIDGE_DIR, defined for
// every test program that links the fake_bridge_control library) and steers its codes, texts,
// scripted answers and frames, and reads its call log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VrexCameraBridge.h"
#include "camera/camera_bridge.h"

// One scripted answer of a stand-in bridge function (see FakeBridge::script).
struct FakeOutcome {
  std::int32_t rc = 0;
  std::string error;       // the last error text a failure leaves
  std::string error_json;  // and its JSON
  bool has_value = false;
  double value = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool throws = false;
  std::int32_t pause_ms = 0;

  // A failure whose JSON last error carries the kind and the message, source "FakeCamera".
  static FakeOutcome failure(std::int32_t rc, const std::string& message, const std::string& kind = "camera_error");
  // A failure with a last error JSON of any form.
  static FakeOutcome failure_with_json(std::int32_t rc, const std::string& text, const std::string& json);
  // A getter that succeeds with this value.
  static FakeOutcome value_of(double value);
  static FakeOutcome resolution(std::int32_t width, std::int32_t height);
  // The call throws, as a bridge that lets an exception out would.
  static FakeOutcome throwing();
  // The call answers normally after a pause, as a slow camera does.
  static FakeOutcome paused(std::int32_t milliseconds);
};

// The stand-in bridge, loaded from its own folder; every test starts from its defaults.
class FakeBridge {
 public:
  FakeBridge();
  zanthore::camera_bridge::BridgeLibrary& library() { return *library_; }
  void set(const std::string& key, const std::string& value);
  int calls(const std::string& function);

  // Queues one answer of `function`; queued answers are used one per call, in order.
  void script(const std::string& function, const FakeOutcome& outcome);
  // Queues a frame for the next capture; `fill` is every byte of its data.
  void push_frame(const FrameInfo& info, std::uint8_t fill);
  // Every call since the last reset or clear, as "function(arguments)".
  std::vector<std::string> call_log();
  // The same without the reads of the last error.
  std::vector<std::string> camera_calls();
  // When each logged call of `function` came in, in order.
  std::vector<std::chrono::steady_clock::time_point> call_times(const std::string& function);
  void clear_call_log();
  // Forgets every open handle, as when the cameras vanish under the bridge.
  void lose_handles();
  int open_handles();

 private:
  template <class Fn>
  Fn* control(const char* name);

  std::unique_ptr<zanthore::camera_bridge::BridgeLibrary> library_;
  void* module_ = nullptr;
};
