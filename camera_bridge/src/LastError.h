// The last error of the calling thread, as text and as JSON. Every failure replaces both; nothing
// clears them. Only the thread that recorded an error can read it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vrex::bridge {

inline constexpr const char* kBridgeSource = "VrexCameraBridge";
inline constexpr const char* kBridgeErrorKind = "bridge_error";
inline constexpr const char* kInvalidHandleKind = "invalid_handle";
inline constexpr const char* kCameraErrorKind = "camera_error";
inline constexpr const char* kDeviceBusyKind = "device_busy";

// Never throws: when the texts cannot be built the thread's error becomes "" and "{}".
void setBridgeLastError(std::string_view message, std::string_view kind, std::int32_t camera_code,
                        std::string_view source, std::int64_t native_code) noexcept;

// A refusal of the bridge itself: kind "bridge_error", source "VrexCameraBridge", codes 0.
void recordBridgeError(std::string_view message) noexcept;

// The handler of every export: the exception's text, classified "invalid_handle" when it names a
// handle failure, else "bridge_error".
void recordException(const std::exception& error) noexcept;
// For anything thrown that is not a standard exception.
void recordUnknownException() noexcept;

const std::string& lastErrorText() noexcept;
const std::string& lastErrorJsonText() noexcept;

// Runs an export's body; whatever it throws becomes exception_code with the last error set, so no
// exception reaches a C caller.
template <typename Body>
std::int32_t guardedExport(std::int32_t exception_code, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        recordException(error);
    } catch (...) {
        recordUnknownException();
    }
    return exception_code;
}

}  // namespace vrex::bridge
