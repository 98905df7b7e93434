/*
 * Pins down the behaviour of the plain camera records and of the error store in CameraInterface.
 * The ImageData tests follow a buffer through allocation, rejection, borrowing and moves, and
 * check which record owns it afterwards. The remaining tests fix default values and enum sizes,
 * then let two threads share one stub camera to show that an error is copied out as a unit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "vrex_camera/CameraInterface.h"

using namespace vrex;

namespace {

struct AllocateCase {
    int width, height, channels;
    const char* error;  // null: the size checks pass
};

// Checks every rejection leaves a record that already holds a buffer untouched.
TEST(ImageDataAllocate, SizeChecksTable) {
    // Two overflow rows sit just past the int limit of 2147483647: 1073741824 * 2 is 2147483648,
    // and 715827883 * 3 is 2147483649.
    const AllocateCase cases[] = {
        {0, 480, 3, "ImageData dimensions must be positive"},
        {640, -1, 3, "ImageData dimensions must be positive"},
        {640, 480, 0, "ImageData dimensions must be positive"},
        {-5, -5, -5, "ImageData dimensions must be positive"},
        {1073741824, 1, 2, "ImageData row size overflow"},
        {2147483647, 1, 2, "ImageData row size overflow"},
        {715827883, 1, 3, "ImageData row size overflow"},
        {640, 480, 3, nullptr},
        {1, 1, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
        ImageData frame;
        // Starting with an owned buffer lets a rejected call show that nothing was lost, and makes
        // an accepted call replace a buffer.
        frame.allocate(2, 2, 1);
        frame.timestamp = 77;
        std::uint8_t* before = frame.data;
        if (c.error != nullptr) {
            try {
                frame.allocate(c.width, c.height, c.channels);
                FAIL() << "expected an exception";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(frame.data, before);
            EXPECT_EQ(frame.width, 2);
            EXPECT_EQ(frame.stride, 2);
            EXPECT_TRUE(frame.owns_data);
        } else {
            frame.allocate(c.width, c.height, c.channels);
            EXPECT_NE(frame.data, nullptr);
            EXPECT_EQ(frame.stride, c.width * c.channels);
            EXPECT_EQ(frame.byteSize(), std::uint64_t(c.width) * c.height * c.channels);
            EXPECT_EQ(frame.timestamp, 77) << "allocate keeps the timestamp";
        }
    }
}

// The largest row that passes the row check still computes its size in 64 bits.
TEST(ImageDataAllocate, LargestRowComputesSizeIn64Bits) {
    // The fields are set by hand because only the arithmetic is tested; a real buffer would need 3
    // * 2147483646 = 6442450938 bytes, more than 32 bits can count.
    ImageData frame;
    frame.width = 1073741823;
    frame.height = 3;
    frame.stride = 2147483646;
    EXPECT_EQ(frame.byteSize(), 3ull * 2147483646ull);
}

// owns_data keeps its default here, which marks the array as borrowed. The new size, 8 * 2 * 1, is
// 16 bytes as well, so a matching size must not lead allocate to keep the old pointer.
TEST(ImageDataAllocate, BorrowedBufferIsDroppedNotFreed) {
    std::uint8_t borrowed[16] = {};
    ImageData frame;
    frame.data = borrowed;
    frame.width = 4;
    frame.height = 4;
    frame.channels = 1;
    frame.stride = 4;
    frame.allocate(8, 2, 1);  // would crash or be caught by ASan if it freed the stack buffer
    EXPECT_NE(frame.data, borrowed);
    EXPECT_TRUE(frame.owns_data);
    borrowed[0] = 1;  // still ours
}

TEST(ImageDataMove, MovedFromKeepsSizesButNoBuffer) {
    ImageData source;
    source.allocate(4, 3, 3);
    source.timestamp = 123;
    std::uint8_t* buffer = source.data;

    ImageData target(std::move(source));
    EXPECT_EQ(target.data, buffer);
    EXPECT_TRUE(target.owns_data);
    EXPECT_EQ(target.timestamp, 123);
    // The buffer, its ownership and the timestamp are reset while the sizes stay, so a null data
    // pointer, not a zero width, tells that a record is empty.
    EXPECT_EQ(source.data, nullptr);
    EXPECT_FALSE(source.owns_data);
    EXPECT_EQ(source.timestamp, 0);
    EXPECT_EQ(source.width, 4);
    EXPECT_EQ(source.height, 3);
    EXPECT_EQ(source.channels, 3);
    EXPECT_EQ(source.stride, 12);

    ImageData other;
    other.allocate(1, 1, 1);
    other = std::move(target);
    EXPECT_EQ(other.data, buffer);
    EXPECT_EQ(other.width, 4);

    ImageData& alias = other;
    other = std::move(alias);
    EXPECT_EQ(other.data, buffer) << "self-move changes nothing";
    EXPECT_TRUE(other.owns_data);
}

TEST(CameraRecords, Defaults) {
    // A const object without an initializer compiles only if the type supplies defaults for its
    // members.
    const CameraError error;
    EXPECT_EQ(error.code, CameraErrorCode::None);
    EXPECT_TRUE(error.message.empty());
    EXPECT_TRUE(error.source.empty());
    EXPECT_EQ(error.native_code, 0);

    const VideoRecordingParams params;
    EXPECT_EQ(params.channels, 4);
    EXPECT_FALSE(params.use_hardware_encoding);
    EXPECT_EQ(params.reserved_flag, 1);
    EXPECT_TRUE(params.encoder_options.empty());
    EXPECT_EQ(params.encoder_type, VideoEncoderType::FFmpeg);

    const ImageData frame;
    EXPECT_EQ(frame.timestamp, 0);
    EXPECT_EQ(frame.data, nullptr);

    // These fail the build, not the run, when an enum's size changes.
    static_assert(sizeof(CameraErrorCode) == 2);
    static_assert(sizeof(CameraStatus) == 1);
    static_assert(sizeof(RecordingStatus) == 4);
}

// A stub in which two calls drive the error store: captureFrame records an error and getFPS clears
// it. The other overrides return fixed values or base class fields.
class ErrorRecordingCamera : public CameraInterface {
public:
    bool connect() override { return false; }
    bool disconnect() override { return true; }
    bool isConnected() const override { return false; }
    CameraStatus getStatus() const override { return status_; }
    CameraInfo getInfo() const override { return info_; }
    bool startCapture() override { return false; }
    bool stopCapture() override { return true; }
    bool captureFrame(ImageData&) override {
        // Two hundred characters exceed the small-string buffer of common standard libraries, so
        // copies involve heap memory and a torn one is likely to show.
        setLastError(CameraErrorCode::Timeout, std::string(200, 'x'), "device", 6);
        return false;
    }
    bool captureFrameAsync(FrameCallback) override { return false; }
    bool getFPS(double&) override {
        clearLastError();
        return false;
    }
    bool getExposure(double&) override { return false; }
    bool getGain(double&) override { return false; }
    bool getResolution(int&, int&) override { return false; }
    bool setResolution(int, int) override { return false; }
    bool setFPS(double) override { return false; }
    bool setExposure(double) override { return false; }
    bool setGain(double) override { return false; }
    bool enableAutoExposure(bool) override { return false; }
    bool enableAutoGain(bool) override { return false; }
};

// A stream thread records errors while a caller reads them; every copy must be whole.
TEST(CameraInterfaceError, ConcurrentRecordAndReadStayConsistent) {
    ErrorRecordingCamera camera;
    std::thread writer([&camera] {
        ImageData frame;
        double fps = 0;
        for (int i = 0; i < 20000; ++i) {
            camera.captureFrame(frame);
            camera.getFPS(fps);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // The copy must be one of two states: cleared, or the full timeout record. The checks are
        // non-fatal because a fatal one would return while the writer is still joinable, and
        // destroying it then ends the process.
        const CameraError error = camera.getLastError();
        if (error.code == CameraErrorCode::None) {
            EXPECT_TRUE(error.message.empty());
        } else {
            EXPECT_EQ(error.message.size(), 200u);
            EXPECT_EQ(error.native_code, 6);
        }
    }
    writer.join();
}

}  // namespace
