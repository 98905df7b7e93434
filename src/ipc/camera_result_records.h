#pragma once
// Result records of the camera commands: the device list, a slot's status, the resolution and a
// captured frame.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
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

template <std::same_as<CameraDevice> R>
struct Schema<R> {
  static constexpr std::string_view name = "CameraDevice";
  static constexpr std::array fields{
      field<&R::device_id>("device_id"),
      field<&R::device_name>("device_name"),
      field<&R::manufacturer>("manufacturer"),
      field<&R::plugin_id>("plugin_id"),
      field<&R::bus_type>("bus_type").defaulted_when_absent(),
      field<&R::device_path>("device_path").defaulted_when_absent(),
      field<&R::is_virtual>("is_virtual").defaulted_when_absent(),
  };
};

template <std::same_as<CameraSlotStatus> R>
struct Schema<R> {
  static constexpr std::string_view name = "CameraSlotStatus";
  static constexpr std::array fields{
      field<&R::device_id>("deviceId"), field<&R::connected>("connected"),  field<&R::lifecycle>("lifecycle"),
      field<&R::busy>("busy"),          field<&R::busy_owner>("busyOwner"), field<&R::last_error>("lastError"),
  };
};

template <std::same_as<CameraResolution> R>
struct Schema<R> {
  static constexpr std::string_view name = "CameraResolution";
  static constexpr std::array fields{
      field<&R::width>("width"),
      field<&R::height>("height"),
  };
};

template <std::same_as<CapturedFrame> R>
struct Schema<R> {
  static constexpr std::string_view name = "CapturedFrame";
  static constexpr std::array fields{
      field<&R::width>("width"),
      field<&R::height>("height"),
      field<&R::channels>("channels"),
      field<&R::step>("step"),
      field<&R::timestamp_us>("timestamp_us"),
      field<&R::data>("data").written_by(&write_frame_data),
  };
};

// The result of capture_frame: one buffer, reserved for the largest possible text up front, so
// a frame of many megabytes is written in a single pass without reallocation.
std::string to_json(const CapturedFrame& frame);

}  // namespace zanthore
