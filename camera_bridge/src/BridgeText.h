// The text forms the bridge writes: JSON escaping and numbers, the last-error document, the device
// list, the recording statistics, camera error messages, and the copy of a text into a caller's
// buffer. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vrex_camera/CameraInterface.h"

namespace vrex::bridge {

// Byte-wise escaping for the inside of JSON quotes; UTF-8 passes through unchanged, and each byte of
// no valid UTF-8 sequence becomes U+FFFD, so that the answer is always JSON text.
std::string jsonEscape(std::string_view text);

// printf's "%g" form (6 significant digits), independent of the locale; a value that is not
// finite is written as 0, since JSON has no words for it.
std::string formatGeneralNumber(double value);

// {"kind":..,"message":..,"cameraCode":..,"source":..,"nativeCode":..} on one line.
std::string lastErrorJson(std::string_view kind, std::string_view message, std::int32_t camera_code,
                          std::string_view source, std::int64_t native_code);

// The message for a camera's error record: the fallback alone when the code is 0, else the
// message (or the fallback) with " [camera_code=.., source=.., native=..]".
std::string formatCameraErrorText(const CameraError& error, std::string_view fallback);

// "root", "swd" and "sw" are the buses of virtual devices (exact, case-sensitive).
bool isVirtualBusType(std::string_view bus_type);

std::string deviceListToJson(const std::vector<CameraInfo>& devices);
std::string recordingInfoToJson(const RecordingInfo& info);

// Copies text and a NUL into buf: 0, or -1 (buf null or buf_len <= 0) or -2 (buf_len below the
// text's length + 1), both of which write nothing.
std::int32_t writeTextOutput(std::string_view text, char* buf, std::int32_t buf_len);

}  // namespace vrex::bridge
