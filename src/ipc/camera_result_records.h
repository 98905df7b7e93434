#pragma once
// Result records of the camera commands: the device list, a slot's status, the resolution and a
// captured frame.

#include <array>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "ipc/ipc_record.h"

namespace zanthore {

// One camera of the bridge's device list; keys are the bridge's snake_case names.
struct CameraDevice {
  std::string device_id;
  std::string device_name;
  std::string manufacturer;
  std::string plugin_id;
  std::string bus_type;
  std::string device_path;
  bool is_virtual = false;
};

// A camera slot as get_camera_status reports it.
struct CameraSlotStatus {
  std::string device_id;
  bool connected = false;
  std::string lifecycle;
  bool busy = false;
  std::string busy_owner;
  std::string last_error;
};

struct CameraResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;

  static std::string to_json(std::int32_t width, std::int32_t height);
};

// Leaves new elements default-initialised, so a byte buffer grows without being zero-filled.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Frame pixels: a capture reserves 64 MiB that the bridge overwrites, so it is not zeroed first.
using FrameBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// The same bytes as a plain byte vector.
inline bool operator==(const FrameBytes& bytes, const std::vector<std::uint8_t>& other) {
  return bytes.size() == other.size() && std::equal(bytes.begin(), bytes.end(), other.begin());
}

// One frame copied out of the bridge; `data` holds the rows, `step` bytes each.
struct CapturedFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int32_t step = 0;
  std::int64_t timestamp_us = 0;
  FrameBytes data;
};

// `data` as "[0,255,...]", one decimal per byte, written straight into the output.
void write_frame_data(std::string& out, const CapturedFrame& frame);

template <>
struct Schema<CameraDevice> {
  static constexpr std::string_view name = "CameraDevice";
  static constexpr std::array fields{
      field<&CameraDevice::device_id>("device_id"),
      field<&CameraDevice::device_name>("device_name"),
      field<&CameraDevice::manufacturer>("manufacturer"),
      field<&CameraDevice::plugin_id>("plugin_id"),
      field<&CameraDevice::bus_type>("bus_type").defaulted_when_absent(),
      field<&CameraDevice::device_path>("device_path").defaulted_when_absent(),
      field<&CameraDevice::is_virtual>("is_virtual").defaulted_when_absent(),
  };
};

template <>
struct Schema<CameraSlotStatus> {
  static constexpr std::string_view name = "CameraSlotStatus";
  static constexpr std::array fields{
      field<&CameraSlotStatus::device_id>("deviceId"),   field<&CameraSlotStatus::connected>("connected"),
      field<&CameraSlotStatus::lifecycle>("lifecycle"),  field<&CameraSlotStatus::busy>("busy"),
      field<&CameraSlotStatus::busy_owner>("busyOwner"), field<&CameraSlotStatus::last_error>("lastError"),
  };
};

template <>
struct Schema<CameraResolution> {
  static constexpr std::string_view name = "CameraResolution";
  static constexpr std::array fields{
      field<&CameraResolution::width>("width"),
      field<&CameraResolution::height>("height"),
  };
};

template <>
struct Schema<CapturedFrame> {
  static constexpr std::string_view name = "CapturedFrame";
  static constexpr std::array fields{
      field<&CapturedFrame::width>("width"),
      field<&CapturedFrame::height>("height"),
      field<&CapturedFrame::channels>("channels"),
      field<&CapturedFrame::step>("step"),
      field<&CapturedFrame::timestamp_us>("timestamp_us"),
      field<&CapturedFrame::data>("data").written_by(&write_frame_data),
  };
};

// The result of capture_frame: one buffer, reserved for the largest possible text up front, so
// a frame of many megabytes is written in a single pass without reallocation.
std::string to_json(const CapturedFrame& frame);

}  // namespace zanthore
