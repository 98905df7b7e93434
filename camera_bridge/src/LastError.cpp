/*
 * Keeps one error record per thread as two strings, a plain text and its JSON form, which are
 * replaced together. The other recorders only choose the kind and pass on to setBridgeLastError,
 * the one place that writes the strings after their initialisation.
 */
#include "LastError.h"

#include "BridgeText.h"

namespace vrex::bridge {

namespace {

thread_local std::string lastErrorTextValue;
thread_local std::string lastErrorJsonValue = "{}";

}  // namespace

void setBridgeLastError(std::string_view message, std::string_view kind, std::int32_t camera_code,
                        std::string_view source, std::int64_t native_code) noexcept {
    try {
        std::string json = lastErrorJson(kind, message, camera_code, source, native_code);
        std::string text(message);
        // Both new strings are built before either old one is touched, and the swaps cannot throw,
        // so text and JSON describe the same error.
        lastErrorTextValue.swap(text);
        lastErrorJsonValue.swap(json);
    } catch (...) {
        // Out of memory: an empty record rather than a stale one. Both fit the strings' own
        // storage, so neither allocates.
        lastErrorTextValue.clear();
        lastErrorJsonValue.assign("{}");
    }
}

void recordBridgeError(std::string_view message) noexcept {
    setBridgeLastError(message, kBridgeErrorKind, 0, kBridgeSource, 0);
}

void recordException(const std::exception& error) noexcept {
    const std::string_view message = error.what();
    // The kind rests on the wording alone: changing either phrase where it is thrown would turn
    // these errors into bridge_error.
    const bool handle_failure = message.find("Invalid camera handle") != std::string_view::npos ||
                                message.find("Camera handle is closing") != std::string_view::npos;
    setBridgeLastError(message, handle_failure ? kInvalidHandleKind : kBridgeErrorKind, 0, kBridgeSource, 0);
}

void recordUnknownException() noexcept { recordBridgeError("Unknown exception"); }

const std::string& lastErrorText() noexcept { return lastErrorTextValue; }

const std::string& lastErrorJsonText() noexcept { return lastErrorJsonValue; }

}  // namespace vrex::bridge
