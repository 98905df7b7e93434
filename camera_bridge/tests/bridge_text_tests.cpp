// The bridge's pure parts: JSON texts and numbers, camera error messages, the text-output rule,
// the per-thread last error, the recording settings and the frame copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "BridgeText.h"
#include "FrameCopy.h"
#include "LastError.h"
#include "VideoSettings.h"

using namespace vrex;
using namespace vrex::bridge;

namespace {

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytesAndReplacesStrayBytes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The inputs with an explicit length need it: built from a plain literal, "a\0b" would end at
    // its NUL byte and the test would see just "a".
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"C:\\cams\\a.mp4", "C:\\\\cams\\\\a.mp4"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01", 1), "\\u0001"},
        {"\x1f", "\\u001F"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x7f/", "\x7f/"},
        {"Kamera \xC3\xBC\xE7\x9B\xB8\xE6\x9C\xBA", "Kamera \xC3\xBC\xE7\x9B\xB8\xE6\x9C\xBA"},
        {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        // A name in another encoding (GBK here), a cut sequence, an overlong form, a surrogate and a
        // value beyond U+10FFFF: each stray byte becomes U+FFFD.
        {"\xC9\xE3\xCF\xF1 cut \xE7\x9B",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.input), c.expected) << c.input;
}

// The rule is six significant digits with trailing zeros dropped: 41.6666667 gives 41.6667. The
// exponent form starts at a million and below 0.0001, so 999999 and 0.0001 stay plain while
// 1234567 becomes 1.23457e+06.
TEST(GeneralNumber, MatchesPercentGInAnyLocale) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {30.0, "30"},         {29.97, "29.97"},         {41.6666667, "41.6667"}, {0.5, "0.5"},
        {1234567.0, "1.23457e+06"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},     {999999.0, "999999"},
        {-2.5, "-2.5"},       {0.0, "0"},               {1e100, "1e+100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatGeneralNumber(c.value), c.expected);
        // The second check compares with the C library's own output, so a wrong literal in the
        // table can't hide a difference. snprintf takes its decimal point from the process's C
        // locale, so this comparison needs one that uses a dot.
        char printed[64];
        std::snprintf(printed, sizeof printed, "%g", c.value);
        EXPECT_EQ(formatGeneralNumber(c.value), printed);
    }
}

// JSON has no token for NaN or infinity. Writing "nan" or "inf" would make the whole document
// unparsable, so zero stands in.
TEST(GeneralNumber, NonFiniteValuesBecomeZero) {
    EXPECT_EQ(formatGeneralNumber(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(formatGeneralNumber(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(formatGeneralNumber(-std::numeric_limits<double>::infinity()), "0");
}

// The fallback text is used alone when the code is None, even with a message, source and native
// code present. With another code it replaces just an empty message, and an empty source or a zero
// native code is left out of the brackets.
TEST(CameraErrorText, FollowsCodeMessageSourceAndNativeCode) {
    struct Case {
        CameraErrorCode code;
        const char* message;
        const char* source;
        std::int64_t native;
        const char* expected;
    };
    // The expected texts fix the numeric values of the enumerators: InvalidState is 3,
    // OperationFailed 5 and Internal 9. The last native code, -8589934592, doesn't fit 32 bits, so
    // narrowing it on the way would fail the case.
    const Case cases[] = {
        {CameraErrorCode::None, "ignored", "MVS", 7, "connect returned false"},
        {CameraErrorCode::InvalidState, "Timeout", "", 0, "Timeout [camera_code=3]"},
        {CameraErrorCode::OperationFailed, "", "DirectShow", -5,
         "connect returned false [camera_code=5, source=DirectShow, native=-5]"},
        {CameraErrorCode::Internal, "x", "MVS", -2147483648LL * 4, "x [camera_code=9, source=MVS, native=-8589934592]"},
    };
    for (const auto& c : cases) {
        const CameraError error{c.code, c.message, c.source, c.native};
        EXPECT_EQ(formatCameraErrorText(error, "connect returned false"), c.expected);
    }
}

TEST(LastErrorJson, HasFiveMembersInOrderWithoutSpaces) {
    // The native code is one below the smallest 32-bit integer, which shows that it is printed at
    // 64-bit width. Comparing the whole string makes member order and the lack of spaces part of
    // the contract.
    EXPECT_EQ(lastErrorJson("camera_error", "tab\there \"q\" \x01", -3, "Dir\\Show", -2147483649LL),
              "{\"kind\":\"camera_error\",\"message\":\"tab\\there \\\"q\\\" \\u0001\",\"cameraCode\":-3,"
              "\"source\":\"Dir\\\\Show\",\"nativeCode\":-2147483649}");
}

TEST(DeviceListJson, WritesDevicesInOrderAndMarksVirtualBuses) {
    // An empty list must still be a valid JSON array, not an empty text.
    EXPECT_EQ(deviceListToJson({}), "[]");
    // The second device has just an id: its empty strings are written as empty members, not
    // dropped. In the first, each backslash of the device path is doubled in the output.
    const std::vector<CameraInfo> devices = {
        {"id-1", "Cam \"A\"", "Kelo", "KeloCamera", "gige", "\\\\?\\usb#1"},
        {"id-2", "", "", "", "", ""},
    };
    EXPECT_EQ(deviceListToJson(devices),
              "[{\"device_id\":\"id-1\",\"device_name\":\"Cam \\\"A\\\"\",\"manufacturer\":\"Kelo\","
              "\"plugin_id\":\"KeloCamera\",\"bus_type\":\"gige\",\"device_path\":\"\\\\\\\\?\\\\usb#1\","
              "\"is_virtual\":false},"
              "{\"device_id\":\"id-2\",\"device_name\":\"\",\"manufacturer\":\"\",\"plugin_id\":\"\","
              "\"bus_type\":\"\",\"device_path\":\"\",\"is_virtual\":false}]");

    // The bus type must match exactly: upper case "SWD" and "sw " with its trailing space don't
    // count as virtual.
    const std::pair<const char*, bool> buses[] = {{"root", true}, {"swd", true}, {"sw", true}, {"SWD", false},
                                                  {"usb", false}, {"", false},   {"sw ", false}};
    for (const auto& [bus, virtual_bus] : buses) EXPECT_EQ(isVirtualBusType(bus), virtual_bus) << bus;
}

TEST(RecordingInfoJson, WritesThirteenMembersInFieldOrder) {
    // The values sit at the edges of their types. The largest 64-bit frame count must come out
    // digit for digit, which a detour through double would round, and 4294967295 must not turn
    // into -1.
    RecordingInfo info;
    // The status is written as its number, so Stopping has to keep the value 3.
    info.status = RecordingStatus::Stopping;
    info.file_path = "C:\\rec\\a \"b\".mp4";
    info.frame_count = std::numeric_limits<std::uint64_t>::max();
    info.duration_ms = 2000;
    info.file_size_bytes = 123456789012ULL;
    info.current_fps = 29.97;
    info.dropped_frames = 4294967295U;
    info.error_message = "line\nbreak";
    info.encoding_backend = "x264 (CPU)";
    info.avg_frame_interval_ms = 41.6666667;
    // Infinity here and NaN below must both appear as 0 in the document, by the same number rule
    // as above.
    info.min_frame_interval_ms = std::numeric_limits<double>::infinity();
    info.max_frame_interval_ms = 1234567.0;
    info.frame_interval_stddev_ms = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(recordingInfoToJson(info),
              "{\"status\":3,\"file_path\":\"C:\\\\rec\\\\a \\\"b\\\".mp4\",\"frame_count\":18446744073709551615,"
              "\"duration_ms\":2000,\"file_size_bytes\":123456789012,\"current_fps\":29.97,"
              "\"dropped_frames\":4294967295,\"error_message\":\"line\\nbreak\",\"encoding_backend\":\"x264 (CPU)\","
              "\"avg_frame_interval_ms\":41.6667,\"min_frame_interval_ms\":0,\"max_frame_interval_ms\":1.23457e+06,"
              "\"frame_interval_stddev_ms\":0}");
    // A default-constructed info must give zeros and empty strings, so this also fails if a field
    // of RecordingInfo loses its initial value.
    EXPECT_EQ(recordingInfoToJson(RecordingInfo{}),
              "{\"status\":0,\"file_path\":\"\",\"frame_count\":0,\"duration_ms\":0,\"file_size_bytes\":0,"
              "\"current_fps\":0,\"dropped_frames\":0,\"error_message\":\"\",\"encoding_backend\":\"\","
              "\"avg_frame_interval_ms\":0,\"min_frame_interval_ms\":0,\"max_frame_interval_ms\":0,"
              "\"frame_interval_stddev_ms\":0}");
}

// A text of length L needs L + 1 bytes. For "hello", 5 bytes give -2 and 6 give 0, while a null
// buffer or a length of zero or less gives -1.
TEST(TextOutput, CopiesOnlyWhenTextAndTerminatorFit) {
    const std::string text = "hello";  // L = 5
    char buf[8];
    // The fill byte makes stray writes visible, both after a refusal and behind the terminator.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(writeTextOutput(text, nullptr, 8), -1);
    EXPECT_EQ(writeTextOutput(text, buf, 0), -1);
    EXPECT_EQ(writeTextOutput(text, buf, -4), -1);
    EXPECT_EQ(writeTextOutput(text, buf, 5), -2);
    EXPECT_EQ(std::string(buf, 8), "xxxxxxxx") << "refusals write nothing";
    EXPECT_EQ(writeTextOutput(text, buf, 6), 0);
    // Comparing with an explicit length of 8 looks past the NUL: six bytes are written and the
    // last two keep their 'x'.
    EXPECT_EQ(std::string(buf, 8), std::string("hello\0xx", 8)) << "bytes past L + 1 untouched";
    // Even an empty text needs one byte, for its terminator.
    EXPECT_EQ(writeTextOutput("", buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST(LastError, BelongsToTheThreadThatRecordedIt) {
    recordBridgeError("main thread failure");
    std::string other_text = "unset";
    std::string other_json = "unset";
    // The worker reads before it records, so it sees its own initial state. The join comes before
    // the checks, so the captured strings are read without a race and the worker's error has
    // already been recorded when the main thread's is checked.
    std::thread([&] {
        other_text = lastErrorText();
        other_json = lastErrorJsonText();
        recordBridgeError("worker failure");
    }).join();
    EXPECT_EQ(other_text, "") << "a fresh thread starts empty";
    EXPECT_EQ(other_json, "{}");
    EXPECT_EQ(lastErrorText(), "main thread failure");
    EXPECT_EQ(lastErrorJsonText(),
              "{\"kind\":\"bridge_error\",\"message\":\"main thread failure\",\"cameraCode\":0,"
              "\"source\":\"VrexCameraBridge\",\"nativeCode\":0}");
}

// The kind is chosen by looking for a phrase inside the message, with case significant: a prefix
// or suffix around "Invalid camera handle" doesn't matter, but a lower-case "invalid" falls back
// to bridge_error. Rewording such an exception would change the kind callers see.
TEST(LastError, ExceptionsNamingAHandleFailureAreInvalidHandles) {
    const std::pair<const char*, const char*> cases[] = {
        {"Invalid camera handle", "invalid_handle"},
        {"Camera handle is closing", "invalid_handle"},
        {"while reading: Invalid camera handle (42)", "invalid_handle"},
        {"invalid camera handle", "bridge_error"},
        {"bad_alloc", "bridge_error"},
    };
    for (const auto& [message, kind] : cases) {
        recordException(std::runtime_error(message));
        EXPECT_EQ(lastErrorText(), message);
        EXPECT_NE(lastErrorJsonText().find(std::string("\"kind\":\"") + kind + "\""), std::string::npos)
            << message;
    }
    // The first argument is the code returned when the callable throws. An int isn't a
    // std::exception and has no message, so the fixed text is recorded instead.
    const int code = guardedExport(-7, []() -> std::int32_t { throw 42; });
    EXPECT_EQ(code, -7);
    EXPECT_EQ(lastErrorText(), "Unknown exception");
}

// Shared by the simple and the luma tests. The maps are compared whole, so an extra option fails
// just as a missing or changed one does.
void expectOptions(const VideoRecordingParams& p, const std::map<std::string, std::string>& options) {
    EXPECT_EQ(p.encoder_options, options);
    EXPECT_FALSE(p.use_hardware_encoding);
    EXPECT_EQ(p.bitrate_kbps, 0);
    EXPECT_EQ(p.encoder_type, VideoEncoderType::FFmpeg);
    EXPECT_EQ(p.codec, VideoCodec::H264);
    EXPECT_EQ(p.container, VideoContainer::MP4);
}

// The expected options when the caller chooses none. They are strings, numbers included, because
// the options map holds text.
const std::map<std::string, std::string> kDefaults = {{"crf", "23"},   {"preset", "medium"}, {"gop", "250"},
                                                      {"bf", "2"},     {"pix_fmt", "yuv420p"}, {"profile", "main"}};

TEST(RecordingSettings, SimpleRecordingIgnoresHardwareAndBitrate) {
    // The 1 and the 8000 ask for hardware encoding and a bitrate. The expected request has
    // hardware off and a bitrate of 0, with the quality left to crf.
    const SimpleRecordingParams p{"out.mp4", 1, 8000, 25.0, 1280, 720, 3};
    const VideoRecordingParams request = simpleRecordingRequest(p);
    expectOptions(request, kDefaults);
    EXPECT_EQ(request.file_path, "out.mp4");
    EXPECT_EQ(request.fps, 25.0);
    EXPECT_EQ(request.width, 1280);
    EXPECT_EQ(request.height, 720);
    EXPECT_EQ(request.channels, 3);
}

TEST(RecordingSettings, LumaDefaultsAndOverrides) {
    struct Case {
        LumaVideoParams params;
        double fps;
        std::map<std::string, std::string> options;
    };
    // Holds the values that mean "use the default": -1 for crf and bf, 0 for gop and fps, and null
    // for the three texts. The hardware flag and the bitrate are set to show that they are
    // ignored.
    LumaVideoParams keep{"a.mp4", 8, 4, 2, 0.0, 1, 9000, -1, 0, -1, nullptr, nullptr, nullptr};
    // A negative rate counts as unset like zero does, and an empty preset like a null one.
    LumaVideoParams negative_fps = keep;
    negative_fps.fps = -5;
    negative_fps.preset = "";
    LumaVideoParams program{"a.mp4", 8, 4, 2, 24.0, 0, 0, 12, 24, 0, "slow", "yuv420p", "main"};
    // Zero is a real choice for crf, giving "0", and the case above shows the same for bf. For
    // gop, 1 is the smallest value tested that is kept, since 0 selects the default.
    LumaVideoParams other{"a.mp4", 8, 4, 2, 30.0, 0, 0, 0, 1, 3, "fast", "gray", "high"};
    const Case cases[] = {
        {keep, 24.0, kDefaults},
        {negative_fps, 24.0, kDefaults},
        {program, 24.0,
         {{"crf", "12"}, {"preset", "slow"}, {"gop", "24"}, {"bf", "0"}, {"pix_fmt", "yuv420p"}, {"profile", "main"}}},
        {other, 30.0,
         {{"crf", "0"}, {"preset", "fast"}, {"gop", "1"}, {"bf", "3"}, {"pix_fmt", "gray"}, {"profile", "high"}}},
    };
    for (const auto& c : cases) {
        const VideoRecordingParams request = lumaVideoRequest(c.params);
        expectOptions(request, c.options);
        EXPECT_EQ(request.fps, c.fps);
        EXPECT_EQ(request.channels, 1);
        EXPECT_EQ(request.width, 8);
        EXPECT_EQ(request.height, 4);
    }
}

// Timestamps are in microseconds and come from the frame index, not from adding up a rounded step.
// At 24 fps frame 3 is exactly 125000, where three steps of 41666 would give 124998, and frame 4
// is 166666.67, cut to 166666.
TEST(RecordingSettings, LumaTimestampsTruncateTowardZero) {
    const std::vector<std::int64_t> at24 = {0, 41666, 83333, 125000, 166666};
    const std::vector<std::int64_t> at30 = {0, 33333, 66666, 100000};
    for (std::int32_t i = 0; i < 5; ++i) EXPECT_EQ(lumaFrameTimestamp(24.0, i), at24[i]) << i;
    for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(lumaFrameTimestamp(30.0, i), at30[i]) << i;
}

// A frame that borrows a caller-made buffer.
ImageData borrowedFrame(std::vector<std::uint8_t>& pixels, int width, int height, int channels, int stride) {
    ImageData frame;
    // Just the pointer is kept, so the vector must outlive the frame and must not be resized while
    // the frame is in use.
    frame.data = pixels.data();
    frame.width = width;
    frame.height = height;
    frame.channels = channels;
    frame.stride = stride;
    frame.timestamp = 123456789;
    return frame;
}

TEST(FrameCopy, ExactBufferCopiesRowsWithPaddingAndFillsInfo) {
    // Four rows of stride 10 make 40 bytes. A row holds 3 x 3 = 9 pixel bytes, and the tenth is
    // padding that counts towards the size.
    std::vector<std::uint8_t> pixels(4 * 10);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    const ImageData frame = borrowedFrame(pixels, 3, 4, 3, 10);  // one padding byte per row
    // 0xEE doesn't occur among the source values 0 to 39, so a byte that was not copied shows up
    // in the comparison.
    std::vector<std::uint8_t> out(40, 0xEE);
    FrameInfo info{};
    ASSERT_EQ(copyFrameToBuffer(frame, out.data(), 40, &info), 0);
    // The padding at offsets 9, 19, 29 and 39 is compared too: the copy keeps the stride and
    // doesn't pack the rows.
    EXPECT_EQ(out, pixels);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 4);
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.stride, 10);
    EXPECT_EQ(info.timestamp, 123456789);
    EXPECT_EQ(info.data_size, 40);
    EXPECT_EQ(copyFrameToBuffer(frame, out.data(), 40, nullptr), 0) << "info is optional";
}

TEST(FrameCopy, RefusesShortBuffersAndOversizedFramesWithoutWriting) {
    std::vector<std::uint8_t> pixels(64, 1);
    struct Case {
        int height;
        int stride;
        std::int32_t buf_len;
    };
    // The size has to be computed in more than 32 bits: 46341 x 46341 is 2147488281, just above
    // 2147483647. The buffers really hold 64 bytes, whatever length is claimed, so the refusal
    // must come before a byte is read or written.
    const Case cases[] = {
        {4, 10, 39},          // one byte short
        {65536, 65536, 64},   // 2^32 bytes: wraps to 0 in 32 bits
        {65537, 65536, 64},   // wraps to 65536 in 32 bits
        {46341, 46341, std::numeric_limits<std::int32_t>::max()},  // just over the int32 range
    };
    for (const auto& c : cases) {
        const ImageData frame = borrowedFrame(pixels, 1, c.height, 1, c.stride);
        std::vector<std::uint8_t> out(64, 0xEE);
        FrameInfo info{};
        // A marker value, to show that a refusal leaves the info untouched as well.
        info.width = -77;
        EXPECT_EQ(copyFrameToBuffer(frame, out.data(), c.buf_len, &info), -4) << c.height << "x" << c.stride;
        EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0xEE));
        EXPECT_EQ(info.width, -77);
        EXPECT_EQ(lastErrorText(), "Output frame buffer is too small");
    }
    // A null buffer gets the same code as a short one, although the claimed 64 bytes would be
    // plenty for this 4-byte frame.
    const ImageData frame = borrowedFrame(pixels, 1, 4, 1, 1);
    EXPECT_EQ(copyFrameToBuffer(frame, nullptr, 64, nullptr), -4);
}

TEST(FrameCopy, EmptyFramesAreRefused) {
    std::vector<std::uint8_t> pixels(16, 1);
    std::vector<std::uint8_t> out(16);
    // Width, height, channels and stride are zero in turn, then the height is negative. The output
    // buffer is large enough for the dimensions given, so -3 comes from the frame itself.
    const int dims[][4] = {{0, 2, 1, 2}, {2, 0, 1, 2}, {2, 2, 0, 2}, {2, 2, 1, 0}, {2, -1, 1, 2}};
    for (const auto& d : dims) {
        const ImageData frame = borrowedFrame(pixels, d[0], d[1], d[2], d[3]);
        EXPECT_EQ(copyFrameToBuffer(frame, out.data(), 16, nullptr), -3);
    }
    // Here the dimensions are valid and the data pointer keeps its default, so the missing pixels
    // alone cause the refusal.
    ImageData no_data;
    no_data.width = no_data.height = no_data.channels = no_data.stride = 1;
    EXPECT_EQ(copyFrameToBuffer(no_data, out.data(), 16, nullptr), -3);
    EXPECT_EQ(lastErrorText(), "Empty frame returned from SDK");
}

}  // namespace
