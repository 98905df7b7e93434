#pragma once
// Result records of the camera commands: the device list, a slot's status, the resolution and a
// captured frame.

#include <array>
#include <cstdint>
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

// One frame copied out of the bridge; `data` holds the rows, `step` bytes each.
struct CapturedFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int32_t step = 0;
  std::int64_t timestamp_us = 0;
  std::vector<std::uint8_t> data;
};

// `data` as "[0,255,...]", one decimal per byte, written straight into the output.
void write_frame_data(std::string& out, const CapturedFrame& frame);

template <>
struct Schema<CameraDevice> {
  static constexpr std::string_view name = "CameraDevice";
  static constexpr std::array fields{
      field<&CameraDevice::device_id>("device_id"),       field<&CameraDevice::device_name>("device_name"),
      field<&CameraDevice::manufacturer>("manufacturer"), field<&CameraDevice::plugin_id>("plugin_id"),
      field<&CameraDevice::bus_type>("bus_type"),         field<&CameraDevice::device_path>("device_path"),
      field<&CameraDevice::is_virtual>("is_virtual"),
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
