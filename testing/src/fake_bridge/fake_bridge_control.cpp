/*
 * Drives a fake camera bridge library from tests through its exported control functions.
 * FakeOutcome's builders describe what a bridge function should answer, and script() hands such a
 * description across the C interface. FakeBridge opens the library itself, resets it, and from
 * then on looks up each control by name when it is called. Logs and call times come back through
 * caller-owned buffers, sized by a first call and filled by a second.
 */
#include "zanthore_testing/fake_bridge_control.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"
#include "zanthore_testing/fake_bridge_abi.h"

// Builds the JSON that goes with the plain error text: message "gone" and kind "Lost" give
// {"kind":"Lost","message":"gone",...}, with both native codes at 0. Use failure_with_json for
// other contents.
FakeOutcome FakeOutcome::failure(std::int32_t rc, const std::string& message, const std::string& kind) {
  return failure_with_json(rc, message,
                           R"({"kind":")" + kind + R"(","message":")" + message +
                               R"(","cameraCode":0,"source":"FakeCamera","nativeCode":0})");
}

FakeOutcome FakeOutcome::failure_with_json(std::int32_t rc, const std::string& text, const std::string& json) {
  FakeOutcome outcome;
  outcome.rc = rc;
  outcome.error = text;
  outcome.error_json = json;
  return outcome;
}

FakeOutcome FakeOutcome::value_of(double value) {
  FakeOutcome outcome;
  // The flag marks the number as set, so a scripted 0.0 differs from an outcome without a value.
  outcome.has_value = true;
  outcome.value = value;
  return outcome;
}

FakeOutcome FakeOutcome::resolution(std::int32_t width, std::int32_t height) {
  FakeOutcome outcome;
  // The same flag covers width and height; value keeps its default here.
  outcome.has_value = true;
  outcome.width = width;
  outcome.height = height;
  return outcome;
}

FakeOutcome FakeOutcome::throwing() {
  FakeOutcome outcome;
  outcome.throws = true;
  return outcome;
}

FakeOutcome FakeOutcome::paused(std::int32_t milliseconds) {
  FakeOutcome outcome;
  outcome.pause_ms = milliseconds;
  return outcome;
}

FakeBridge::FakeBridge()
    : library_(std::make_unique<zanthore::camera_bridge::BridgeLibrary>(
          [] { return std::vector<std::filesystem::path>{FAKE_BRIDGE_DIR}; })) {
  // The binding opens the library on first use; the test opens it too to reach the controls.
  const std::string path = std::string(FAKE_BRIDGE_DIR) + "/" + vrex::platform::kBridgeLibraryFile;
  module_ = vrex::platform::openLibrary(path);
  if (module_ == nullptr) throw std::runtime_error(vrex::platform::lastLoaderError());
  // Runs before the test can script or count anything on this object.
  control<void()>("fake_bridge_reset")();
}

// Fn is a plain function type, such as int(const char*). The cast cannot check it, so it must
// match the exported function's real signature. A missing symbol throws with its name instead of
// leaving a null pointer to be called.
template <class Fn>
Fn* FakeBridge::control(const char* name) {
  void* address = vrex::platform::librarySymbol(module_, name);
  if (address == nullptr) throw std::runtime_error(std::string("stand-in bridge lacks ") + name);
  return reinterpret_cast<Fn*>(address);
}

void FakeBridge::set(const std::string& key, const std::string& value) {
  control<void(const char*, const char*)>("fake_bridge_set")(key.c_str(), value.c_str());
}

int FakeBridge::calls(const std::string& function) {
  return control<int(const char*)>("fake_bridge_calls")(function.c_str());
}

void FakeBridge::script(const std::string& function, const FakeOutcome& outcome) {
  FakeBridgeOutcome raw;
  raw.rc = outcome.rc;
  // These pointers borrow the strings of outcome, and raw itself lives on this stack frame, so
  // they hold only for the duration of the call below.
  raw.error = outcome.error.c_str();
  raw.error_json = outcome.error_json.c_str();
  raw.has_value = outcome.has_value ? 1 : 0;
  raw.value = outcome.value;
  raw.width = outcome.width;
  raw.height = outcome.height;
  raw.throws = outcome.throws ? 1 : 0;
  raw.pause_ms = outcome.pause_ms;
  control<void(const char*, const FakeBridgeOutcome*)>("fake_bridge_script")(function.c_str(), &raw);
}

void FakeBridge::push_frame(const FrameInfo& info, std::uint8_t fill) {
  control<void(const FrameInfo*, std::uint8_t)>("fake_bridge_push_frame")(&info, fill);
}

std::vector<std::string> FakeBridge::call_log() {
  auto read = control<std::int32_t(char*, std::int32_t)>("fake_bridge_call_log");
  // A null buffer of size 0 asks for the needed length; the next call fills the text.
  std::string text(static_cast<std::size_t>(read(nullptr, 0)), '\0');
  read(text.data(), static_cast<std::int32_t>(text.size()));
  std::vector<std::string> lines;
  // Going through c_str() ends the text at its first zero byte, so terminator bytes in the buffer
  // do not turn into an extra line.
  std::istringstream stream(text.c_str());
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FakeBridge::camera_calls() {
  std::vector<std::string> calls;
  for (auto& line : call_log()) {
    // Error lookups are left out, so a test can compare the remaining sequence of calls directly.
    if (!line.starts_with("vrex_get_last_error")) calls.push_back(std::move(line));
  }
  return calls;
}

std::vector<std::chrono::steady_clock::time_point> FakeBridge::call_times(const std::string& function) {
  auto read = control<std::int32_t(const char*, std::int64_t*, std::int32_t)>("fake_bridge_call_times");
  // The size here counts entries, not bytes.
  std::vector<std::int64_t> nanoseconds(static_cast<std::size_t>(read(function.c_str(), nullptr, 0)));
  read(function.c_str(), nanoseconds.data(), static_cast<std::int32_t>(nanoseconds.size()));
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const std::int64_t ns : nanoseconds) {
    // Each count is taken as nanoseconds since the steady clock's epoch and converted to the
    // clock's own unit.
    times.emplace_back(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
  }
  return times;
}

void FakeBridge::clear_call_log() { control<void()>("fake_bridge_clear_call_log")(); }

void FakeBridge::lose_handles() { control<void()>("fake_bridge_lose_handles")(); }

int FakeBridge::open_handles() { return control<std::int32_t()>("fake_bridge_open_handles")(); }
