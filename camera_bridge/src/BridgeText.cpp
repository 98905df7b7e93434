/*
 * Builds the bridge's JSON and error texts by appending to a std::string, and copies a finished
 * text into caller memory. Each JSON object starts as an opening brace and grows member by member
 * through the append helpers. String values pass through jsonEscape and floating-point values
 * through formatGeneralNumber, which keeps the result parseable whatever a camera reports. No
 * state is kept between calls.
 */
#include "BridgeText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vrex::bridge {

namespace {

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    out += jsonEscape(text);
    out += '"';
}

// Puts a comma before the key unless the object was just opened, judged by the last character, so
// out must already hold at least the brace. The key is written unescaped and must be plain text:
// "{" becomes {"kind": and, after a value, the next call adds ,"message":.
void appendMember(std::string& out, std::string_view key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void appendStringMember(std::string& out, std::string_view key, std::string_view value) {
    appendMember(out, key);
    appendQuoted(out, value);
}

template <typename Integer>
void appendIntegerMember(std::string& out, std::string_view key, Integer value) {
    appendMember(out, key);
    out += std::to_string(value);
}

void appendNumberMember(std::string& out, std::string_view key, double value) {
    appendMember(out, key);
    out += formatGeneralNumber(value);
}

// The length of the valid UTF-8 sequence that `text` begins with, or 0 when its first byte begins
// none: a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF or a
// sequence cut short.
std::size_t utf8SequenceLength(std::string_view text) {
    // char may be signed, and the range tests below need 0xC3 as 195, not as a negative number.
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // E0 A0 80 is U+0800, the first value that needs three bytes; a lower second byte would be
        // overlong.
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        // This range includes 0xED, so the narrower test for that byte has to come first.
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut short is not indexed past its end.
    if (text.size() < length || byteAt(1) < low || byteAt(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byteAt(i) < 0x80 || byteAt(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string jsonEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A name an SDK gives in another encoding would make the whole answer no JSON text.
            const std::size_t length = utf8SequenceLength(text.substr(i));
            if (length == 0) {
                // One byte is replaced and the scan resumes at the next: C3 28 gives U+FFFD
                // followed by an ordinary opening parenthesis.
                out += kReplacement;
            } else {
                out += text.substr(i, length);
                // The loop's own increment supplies the last step: a three-byte sequence adds 2
                // here and 1 there.
                i += length - 1;
            }
            continue;
        }
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string formatGeneralNumber(double value) {
    if (!std::isfinite(value)) return "0";
    char buffer[64];
    // 1234567 gives 1.23457e+06 and 29.97 stays 29.97, both valid JSON numbers. Six significant
    // digits with sign and exponent fit easily in 64 characters, so the error code is not looked
    // at.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::string lastErrorJson(std::string_view kind, std::string_view message, std::int32_t camera_code,
                          std::string_view source, std::int64_t native_code) {
    std::string out = "{";
    appendStringMember(out, "kind", kind);
    appendStringMember(out, "message", message);
    appendIntegerMember(out, "cameraCode", camera_code);
    appendStringMember(out, "source", source);
    appendIntegerMember(out, "nativeCode", native_code);
    out += '}';
    return out;
}

std::string formatCameraErrorText(const CameraError& error, std::string_view fallback) {
    if (error.code == CameraErrorCode::None) return std::string(fallback);
    std::string text = error.message.empty() ? std::string(fallback) : error.message;
    // Source and native code appear only when set: code 3 with message "timeout", no source and
    // native code -7 gives "timeout [camera_code=3, native=-7]".
    text += " [camera_code=" + std::to_string(static_cast<int>(error.code));
    if (!error.source.empty()) text += ", source=" + error.source;
    if (error.native_code != 0) text += ", native=" + std::to_string(error.native_code);
    text += ']';
    return text;
}

bool isVirtualBusType(std::string_view bus_type) {
    return bus_type == "root" || bus_type == "swd" || bus_type == "sw";
}

std::string deviceListToJson(const std::vector<CameraInfo>& devices) {
    std::string out = "[";
    for (const auto& device : devices) {
        // The opening bracket alone is one character, so the first device gets no comma; an empty
        // list gives [].
        if (out.size() > 1) out += ',';
        out += '{';
        appendStringMember(out, "device_id", device.device_id);
        appendStringMember(out, "device_name", device.device_name);
        appendStringMember(out, "manufacturer", device.manufacturer);
        appendStringMember(out, "plugin_id", device.plugin_id);
        appendStringMember(out, "bus_type", device.bus_type);
        appendStringMember(out, "device_path", device.device_path);
        appendMember(out, "is_virtual");
        out += isVirtualBusType(device.bus_type) ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

std::string recordingInfoToJson(const RecordingInfo& info) {
    std::string out = "{";
    appendIntegerMember(out, "status", static_cast<std::int32_t>(info.status));
    appendStringMember(out, "file_path", info.file_path);
    appendIntegerMember(out, "frame_count", info.frame_count);
    appendIntegerMember(out, "duration_ms", info.duration_ms);
    appendIntegerMember(out, "file_size_bytes", info.file_size_bytes);
    appendNumberMember(out, "current_fps", info.current_fps);
    appendIntegerMember(out, "dropped_frames", info.dropped_frames);
    appendStringMember(out, "error_message", info.error_message);
    appendStringMember(out, "encoding_backend", info.encoding_backend);
    appendNumberMember(out, "avg_frame_interval_ms", info.avg_frame_interval_ms);
    appendNumberMember(out, "min_frame_interval_ms", info.min_frame_interval_ms);
    appendNumberMember(out, "max_frame_interval_ms", info.max_frame_interval_ms);
    appendNumberMember(out, "frame_interval_stddev_ms", info.frame_interval_stddev_ms);
    out += '}';
    return out;
}

std::int32_t writeTextOutput(std::string_view text, char* buf, std::int32_t buf_len) {
    if (buf == nullptr || buf_len <= 0) return -1;
    // Both sides are widened to 64 bits before the comparison, so the added 1 is not lost to a
    // narrower type. "abc" needs a buf_len of 4, and 3 gives -2.
    if (static_cast<std::uint64_t>(buf_len) < static_cast<std::uint64_t>(text.size()) + 1) return -2;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return 0;
}

}  // namespace vrex::bridge
