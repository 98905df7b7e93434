// The bindings of the bridge's camera functions against the stand-in bridge: the two mappings of
// a failure, the buffers handed over, the frame length and the recording record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "camera/camera_bridge.h"
#include "camera/frame_buffers.h"
#include "camera/tests/camera_test_support.h"
#include "common/error_code.h"

namespace zanthore::camera_bridge {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The expected envelope when the bridge left a message. Building it through AppError keeps the
// tests independent of how an envelope is spelled.
std::string with_message(std::int32_t code, const std::string& message) {
  return AppError("bridge.call_failed_with_message").with_param("code", code).with_param("message", message).to_envelope();
}
std::string without_message(std::int32_t code) { return AppError("bridge.call_failed").with_param("code", code).to_envelope(); }

// A last error the bridge leaves (text and JSON), and what each mapping makes of it.
struct LastErrorCase {
  // Also becomes the gtest case name, so it must be unique and consist of letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::string json;
  std::string from_status;  // check_status, which reads and renders the JSON
  std::string from_code;    // error_from_code, which reads the text

  // Lets gtest show the short name in its output instead of the struct's contents, which run to
  // 4096 characters in places.
  friend void PrintTo(const LastErrorCase& c, std::ostream* os) { *os << c.name; }
};

std::string padded(std::size_t size, char fill = 'x') { return std::string(size, fill); }

std::vector<LastErrorCase> last_error_cases() {
  // The empty frame has 25 characters, so the message gets 4071 and the whole JSON is exactly 4096
  // bytes long, one too many for the 4096-byte buffer once the NUL is added.
  const std::string long_message = padded(4096 - std::string(R"({"kind":"k","message":""})").size());
  // Readable JSON is rendered with 0 and empty text for absent fields, and a message that already
  // carries the bracket gets no second one. JSON that breaks a rule, by a repeated key, a null, a
  // wrong element count or trailing text, is passed on raw as the message. The native code may go
  // below the 32-bit range, but the camera code may not exceed it. Blank JSON counts as no
  // message, whereas a blank text is kept.
  return {
      {"kind_and_message_only", "boom", R"({"kind":"camera_error","message":"boom"})",
       with_message(-2, "camera_error: boom [camera_code=0, source=, native=0]"), with_message(-2, "boom")},
      {"every_field", "m", R"({"kind":"camera_error","message":"m","cameraCode":-3,"source":"MVS","nativeCode":-2147483649})",
       with_message(-2, "camera_error: m [camera_code=-3, source=MVS, native=-2147483649]"), with_message(-2, "m")},
      {"bracket_in_the_message", "m [camera_code=5, source=MVS]",
       R"({"kind":"camera_error","message":"m [camera_code=5, source=MVS]","cameraCode":5,"source":"MVS"})",
       with_message(-2, "camera_error: m [camera_code=5, source=MVS]"),
       with_message(-2, "m [camera_code=5, source=MVS]")},
      {"array_form", "m", R"( ["k","m",7] )", with_message(-2, "k: m [camera_code=7, source=, native=0]"),
       with_message(-2, "m")},
      {"text_after_the_json", "m", R"({"kind":"k","message":"m"}x)", with_message(-2, R"({"kind":"k","message":"m"}x)"),
       with_message(-2, "m")},
      {"repeated_key", "m", R"({"kind":"k","kind":"j","message":"m"})",
       with_message(-2, R"({"kind":"k","kind":"j","message":"m"})"), with_message(-2, "m")},
      {"null_code", "m", R"({"kind":"k","message":"m","cameraCode":null})",
       with_message(-2, R"({"kind":"k","message":"m","cameraCode":null})"), with_message(-2, "m")},
      {"code_out_of_range", "m", R"({"kind":"k","message":"m","cameraCode":2147483648})",
       with_message(-2, R"({"kind":"k","message":"m","cameraCode":2147483648})"), with_message(-2, "m")},
      {"one_element_array", "m", R"(["k"])", with_message(-2, R"(["k"])"), with_message(-2, "m")},
      {"six_element_array", "m", R"(["k","m",0,"s",0,1])", with_message(-2, R"(["k","m",0,"s",0,1])"),
       with_message(-2, "m")},
      {"white_space_only", " ", " \t\n", without_message(-2), with_message(-2, " ")},
      {"4095_bytes_fit", padded(4095), R"({"kind":"k","message":"m"})", with_message(-2, "k: m [camera_code=0, source=, native=0]"),
       with_message(-2, padded(4095))},
      {"4096_bytes_do_not", padded(4096), R"({"kind":"k","message":")" + long_message + "\"}", without_message(-2),
       without_message(-2)},
  };
}

class LastErrorMapping : public ::testing::TestWithParam<LastErrorCase> {
 protected:
  FakeBridge bridge;
};

TEST_P(LastErrorMapping, BothMappingsReadTheCallingThreadsError) {
  const auto& c = GetParam();
  // The one scripted failure leaves both the text and the JSON, so that the two mappings can be
  // compared on the same error.
  bridge.script("vrex_connect", FakeOutcome::failure_with_json(-2, c.text, c.json));
  const auto status = connect(bridge.library(), 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), c.from_status);
  // Runs after connect has already mapped the failure, so it also shows that reading the last
  // error does not clear it. Both calls must stay on this thread.
  EXPECT_EQ(error_from_code(bridge.library(), -2), c.from_code);
}

INSTANTIATE_TEST_SUITE_P(Cases, LastErrorMapping, ::testing::ValuesIn(last_error_cases()),
                         [](const auto& info) { return info.param.name; });

// The last error belongs to a thread. One that never failed has an empty text but the JSON "{}",
// so only the JSON mapping reports a message.
TEST(LastErrorMapping, AThreadWithoutAnErrorStillHasTheInitialJson) {
  FakeBridge bridge;
  std::string from_status;
  std::string from_code;
  // A new thread is needed because the test's own thread may carry an error from an earlier test.
  // The join makes the two captured strings readable afterwards.
  std::thread fresh([&] {
    from_status = check_status(bridge.library(), -5).error();
    from_code = error_from_code(bridge.library(), -5);
  });
  fresh.join();
  EXPECT_EQ(from_status, with_message(-5, "{}"));
  EXPECT_EQ(from_code, without_message(-5));
}

TEST(BridgeBuffers, EachFunctionGetsItsFixedLength) {
  FakeBridge bridge;
  auto& library = bridge.library();
  const auto handle = open_camera(library, "cam").value();
  ASSERT_TRUE(list_devices_json(library));
  ASSERT_TRUE(get_recording_info(library, handle));
  ASSERT_TRUE(capture_frame(library, handle));
  (void)get_last_error(library);
  (void)last_error_message(library);
  // The exact list also proves that the successful calls did not fetch a last error. The lengths
  // are 1 MiB for JSON, 64 MiB for a frame and 4096 bytes for an error.
  EXPECT_THAT(bridge.call_log(),
              ElementsAre("vrex_open_camera(cam)", "vrex_list_devices_json(len=1048576)",
                          "vrex_get_recording_info_json(1,len=1048576)", "vrex_capture_frame(1,len=67108864)",
                          "vrex_get_last_error(len=4096)", "vrex_get_last_error_json(len=4096)"));
}

// A capture's buffer comes from one pool, whichever thread the capture lands on: single frames on
// eight threads one after the other leave one buffer held, not one per thread, and each frame is
// its own; captures that overlap get buffers of their own, and no more than the kept ones stay.
TEST(BridgeBuffers, CapturesShareTheirBuffersAcrossThreads) {
  FakeBridge bridge;
  const auto handle = open_camera(bridge.library(), "cam").value();
  // This pool outlives the test, so buffers left by earlier captures in the same process have to
  // be counted first.
  const std::size_t idle_before = capture_frame_buffers().idle();
  for (std::uint8_t fill = 1; fill <= 8; ++fill) {
    // Each round has its own fill value, so a frame that still showed the previous content of the
    // reused buffer would be noticed.
    bridge.push_frame(FrameInfo{64, 64, 1, 64, fill, 64 * 64}, fill);
    // Joined at once, so no two captures overlap and one buffer is enough for all eight threads.
    std::thread([&] {
      const auto frame = capture_frame(bridge.library(), handle);
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(frame->data.size(), 64u * 64u);
      EXPECT_TRUE(std::all_of(frame->data.begin(), frame->data.end(), [&](std::uint8_t b) { return b == fill; }));
    }).join();
  }
  // An empty pool gains the single buffer that all eight captures used; a pool that already held
  // some neither grows nor shrinks.
  EXPECT_EQ(capture_frame_buffers().idle(), std::max<std::size_t>(idle_before, 1));

  // A pool of the test's own, with 4096-byte buffers of which two are kept, makes the exact counts
  // below independent of other tests.
  FrameBufferPool pool(4096, 2);
  std::set<const std::uint8_t*> one_after_another;
  for (int i = 0; i < 8; ++i) {
    // The taken buffer is a temporary that goes back at the end of the statement, so the next
    // thread should receive the same address. The set needs no lock because of the join.
    std::thread([&] { one_after_another.insert(pool.take().data()); }).join();
  }
  EXPECT_EQ(one_after_another.size(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
  {
    auto first = pool.take();
    auto second = pool.take();
    auto third = pool.take();
    // The pool held one buffer, so the second and third are new. Taking more than the kept number
    // is allowed and does not wait.
    EXPECT_EQ((std::set<const std::uint8_t*>{first.data(), second.data(), third.data()}).size(), 3u);
    EXPECT_EQ(pool.idle(), 0u);
  }
  // Three buffers came back at the end of the block, and the one beyond the limit of two was not
  // kept.
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(BridgeBuffers, JsonThatDoesNotFitIsRefusedWithoutAMessage) {
  FakeBridge bridge;
  // Spaces inside the brackets keep the text a valid empty array, so its length is the only thing
  // that can be wrong with it.
  bridge.set("DEVICES_JSON", "[" + padded(1048574, ' ') + "]");  // 1,048,576 bytes and the NUL
  EXPECT_EQ(list_devices_json(bridge.library()).error(), without_message(-2));
  // One space less makes 1,048,575 bytes, which together with the NUL fill the buffer exactly.
  bridge.set("DEVICES_JSON", "[" + padded(1048573, ' ') + "]");
  EXPECT_TRUE(list_devices_json(bridge.library()));
}

struct FrameLengthCase {
  std::string name;
  // Signed, as the bridge reports it, which makes a negative count possible.
  std::int32_t data_size;
  bool accepted;

  friend void PrintTo(const FrameLengthCase& c, std::ostream* os) { *os << c.name; }
};

class FrameLength : public ::testing::TestWithParam<FrameLengthCase> {};

TEST_P(FrameLength, TheReportedCountIsCheckedAgainstTheBuffer) {
  const auto& c = GetParam();
  FakeBridge bridge;
  const auto handle = open_camera(bridge.library(), "cam").value();
  // The dimensions stay at 8192 × 8192 in every case, and only the reported count varies. A count
  // of 0 or 5 is accepted beside them, so the binding does not compare the count with width and
  // height.
  bridge.push_frame(FrameInfo{8192, 8192, 1, 8192, 77, c.data_size}, 9);
  const auto frame = capture_frame(bridge.library(), handle);
  if (!c.accepted) {
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), AppError("camera.invalid_frame_length").to_envelope());
    return;
  }
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->data.size(), static_cast<std::size_t>(c.data_size));
  EXPECT_EQ(frame->width, 8192);
  EXPECT_EQ(frame->step, 8192);
  EXPECT_EQ(frame->timestamp_us, 77);
  // front and back must not be called on the empty frame of the first case.
  if (!frame->data.empty()) {
    EXPECT_EQ(frame->data.front(), 9);
    EXPECT_EQ(frame->data.back(), 9);
  }
}

// The limit is 8192 × 8192 = 67,108,864 bytes, tested on both sides. The case of -1 guards against
// a conversion to an unsigned size before the check.
INSTANTIATE_TEST_SUITE_P(Cases, FrameLength,
                         ::testing::Values(FrameLengthCase{"empty", 0, true}, FrameLengthCase{"small", 5, true},
                                           FrameLengthCase{"exactly_64_mib", 67108864, true},
                                           FrameLengthCase{"one_more", 67108865, false},
                                           FrameLengthCase{"negative", -1, false}),
                         [](const auto& info) { return info.param.name; });

TEST(BridgeFailures, CaptureAndGettersMapTheirCodes) {
  FakeBridge bridge;
  // The scripted codes differ, -1 for the capture and -2 for the getter, and each message has to
  // arrive in the error of its own call.
  bridge.script("vrex_capture_frame", FakeOutcome::failure(-1, "captureFrame returned false"));
  bridge.script("vrex_get_gain", FakeOutcome::failure(-2, "getGain returned false"));
  bridge.script("vrex_get_resolution", FakeOutcome::resolution(1920, 1080));
  const auto handle = open_camera(bridge.library(), "cam").value();
  EXPECT_THAT(capture_frame(bridge.library(), handle).error(), HasSubstr("captureFrame returned false"));
  EXPECT_THAT(get_gain(bridge.library(), handle).error(), HasSubstr(R"("code":"-2")"));
  EXPECT_EQ(get_resolution(bridge.library(), handle).value(), std::make_pair(1920, 1080));
  EXPECT_EQ(get_exposure(bridge.library(), handle).value(), 10.0);
}

TEST(RecordingBindings, RecordFromTheRequestAndRefusalOfANul) {
  FakeBridge bridge;
  const auto handle = open_camera(bridge.library(), "cam").value();
  RecordingRequest request;
  request.use_hardware_encoding = true;
  // Does not fit a signed 32-bit integer and reaches the bridge as 4,000,000,000 - 4,294,967,296 =
  // -294,967,296, as the call log below expects.
  request.bitrate_kbps = 4000000000u;
  request.fps = 29.97;
  request.width = 1920;
  request.height = 1080;
  request.channels = 3;
  ASSERT_TRUE(start_recording_simple(bridge.library(), handle, request, "/tmp/out.mp4"));
  EXPECT_THAT(bridge.call_log(),
              Contains("vrex_start_recording_simple(1,path=/tmp/out.mp4,hw=1,bitrate=-294967296,fps=29.97,size=1920x1080,"
                       "channels=3)"));

  // Emptied so that the last check can prove that the refused path never reached the bridge.
  bridge.clear_call_log();
  // The explicit length of 12 is needed, because a string built from the literal alone would stop
  // at the NUL. The six characters of "/tmp/a" come first, which puts the NUL at position 6.
  const auto refused = start_recording_simple(bridge.library(), handle, request, std::string("/tmp/a\0b.mp4", 12));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nul byte found in provided data at position: 6");
  EXPECT_THAT(bridge.call_log(), IsEmpty());
}

TEST(RecordingBindings, StatisticsAreReadStrictly) {
  FakeBridge bridge;
  const auto handle = open_camera(bridge.library(), "cam").value();
  bridge.set("RECORDING_INFO_JSON",
             R"({"status":1,"file_path":"/v.mp4","frame_count":12,"duration_ms":400,"file_size_bytes":9,"current_fps":30,)"
             R"("dropped_frames":0,"error_message":"","encoding_backend":"libx264","avg_frame_interval_ms":33.3,)"
             R"("min_frame_interval_ms":30,"max_frame_interval_ms":40,"frame_interval_stddev_ms":1.5})");
  const auto info = get_recording_info(bridge.library(), handle);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->frame_count, 12u);
  EXPECT_EQ(info->encoding_backend, "libx264");

  // nan is not a JSON number, so the text already fails in the parser.
  bridge.set("RECORDING_INFO_JSON", R"({"status":1,"current_fps":nan})");
  const auto unreadable = get_recording_info(bridge.library(), handle);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), HasSubstr("at line 1 column"));
  // The parser's text is passed on plainly with its position and is not wrapped with the
  // "vrexerr:" prefix.
  EXPECT_FALSE(unreadable.error().starts_with("vrexerr:"));
}

}  // namespace
}  // namespace zanthore::camera_bridge
