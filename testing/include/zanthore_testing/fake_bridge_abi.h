#pragma once
// The record the stand-in bridge's fake_bridge_script control reads: one scripted answer of a
// bridge function. Shared by the stand-in and its test side (fake_bridge_control.h).

#include <cstdint>

extern "C" {

struct FakeBridgeOutcome {
  std::int32_t rc = 0;               // 0: success, else the code returned
  const char* error = nullptr;       // last error text a failure leaves; null: "fake failure"
  const char* error_json = nullptr;  // its JSON; null: built from the text
  std::int32_t has_value = 0;        // a getter that succeeds reports value (or width, height)
  double value = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t throws = 0;    // the call throws std::runtime_error instead of returning
  std::int32_t pause_ms = 0;  // the call sleeps this long first, then answers
};

}  // extern "C"
