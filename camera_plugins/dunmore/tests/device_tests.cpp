// DunmoreDevice against the simulated devices: connection and its failures, capture and frame
// delivery, settings.
#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DunmoreTestSupport.h"
#include "vrex_testing/Allowance.h"

namespace {

using namespace dunmore_test;
using vrex::CameraErrorCode;
using vrex::CameraStatus;
using vrex::ImageData;
using vrex::dunmore::DunmoreDevice;

// Four cameras: a streaming one with every control, a manual one (samples on request) without
// camera control, a bottom-up manual one, and one that delivers packed YUV.
const char* kScenario = R"({"devices": [
  {"id": "main", "name": "Main Cam", "path": "\\\\?\\usb#vid_1#a",
   "formats": [{"width": 64, "height": 48, "fps": 120}, {"width": 32, "height": 24, "fps": 120},
               {"width": 1280, "height": 720, "fps": 120}],
   "gain": {"min": 0, "max": 255, "step": 1, "default": 64, "auto": true},
   "exposure": {"min": -13, "max": -1, "step": 1, "default": -6, "auto": false}},
  {"id": "manual", "name": "Manual Cam", "formats": [{"width": 16, "height": 8, "fps": 100}], "manual": true,
   "gain": {"min": 0, "max": 100, "step": 1, "default": 5, "auto": false}},
  {"id": "flipped", "name": "Bottom-up Cam", "formats": [{"width": 16, "height": 8, "fps": 100, "bottom_up": true}],
   "manual": true},
  {"id": "yuv", "name": "YUV Cam", "formats": [{"width": 16, "height": 8, "fps": 100, "subtype": "YUY2"}]}
]})";

// Gives each test a simulator loaded with the four cameras above. The device ids count in scenario
// order: usb_0 is main, usb_1 manual, usb_2 flipped and usb_3 yuv. Simulator commands and pushed
// samples use the scenario's names instead, so tests often need both.
class DeviceTest : public SimulatorTest {
protected:
    void SetUp() override {
        // The base fixture has to be set up before the scenario is loaded into its simulator.
        SimulatorTest::SetUp();
        load(kScenario);
    }

    std::unique_ptr<DunmoreDevice> connected(const std::string& id) {
        auto device = std::make_unique<DunmoreDevice>(id);
        // This is EXPECT because ASSERT needs a function that returns void. After a failed connect
        // the test therefore goes on with an unconnected device, and its later failures are only
        // consequences.
        EXPECT_TRUE(device->connect()) << device->getLastError().message;
        return device;
    }

    // Starts capture on a manual device: a sample pushed as soon as the graph runs ends the warm-up.
    static void startManual(DunmoreDevice& device, const std::string& sim_id) {
        // startCapture blocks until a first sample arrives or the warm-up runs out, and a manual
        // camera makes no samples of its own. The push must therefore come from another thread.
        auto pusher = std::async(std::launch::async, [&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // pushSample returns false as long as the device takes no sample, so the loop retries
            // every 5 ms until the graph runs. The sample starts at 1000 units of 100 ns, which is
            // 100 us, and has no explicit length, which makes it a full frame.
            while (!dshow::sim::pushSample(sim_id, {1000, std::nullopt})) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(5ms);
            }
            return true;
        });
        // If this fails, only the helper returns, not the calling test. The future from std::async
        // waits in its destructor, so the pusher has ended before the references it captured go
        // away.
        ASSERT_TRUE(device.startCapture());
        EXPECT_TRUE(pusher.get()) << "the simulated device took no sample within 10 s: its graph never ran";
    }

    static void expectError(const DunmoreDevice& device, CameraErrorCode code, const std::string& message,
                            long long native) {
        // One copy of the error is checked throughout, so all four fields belong to the same
        // record. The native code is compared as a signed 64-bit number: a failed HRESULT such as
        // E_FAIL is negative here, and 0 stands for a failure that had no HRESULT.
        const auto error = device.getLastError();
        EXPECT_EQ(error.code, code) << error.message;
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.source, "DirectShow");
        EXPECT_EQ(error.native_code, native);
    }
};

TEST_F(DeviceTest, ConnectFailuresReportTheFailedCallAndReleaseEverything) {
    const struct {
        const char* fault;
        const char* message;
    } rows[] = {
        {"CoCreateInstance(FilterGraph)", "CoCreateInstance(FilterGraph) failed: "},
        {"CoCreateInstance(CaptureGraphBuilder2)", "CoCreateInstance(CaptureGraphBuilder2) failed: "},
        {"ICaptureGraphBuilder2::SetFiltergraph", "ICaptureGraphBuilder2::SetFiltergraph failed: "},
        {"QueryInterface(IMediaControl)", "QueryInterface(IMediaControl) failed: "},
        {"CoCreateInstance(SystemDeviceEnum)", "CoCreateInstance(SystemDeviceEnum) failed: "},
        {"CreateClassEnumerator", "CreateClassEnumerator(VideoInputDeviceCategory) failed: "},
        {"IMoniker::BindToObject", "IMoniker::BindToObject failed: "},
        {"IGraphBuilder::AddFilter(Video Capture)", "IGraphBuilder::AddFilter(source) failed: "},
        {"CoCreateInstance(SampleGrabber)", "CoCreateInstance(SampleGrabber) failed: "},
        {"IGraphBuilder::AddFilter(Sample Grabber)", "IGraphBuilder::AddFilter(SampleGrabber) failed: "},
        {"QueryInterface(ISampleGrabber)", "QueryInterface(ISampleGrabber) failed: "},
        {"ISampleGrabber::SetMediaType", "ISampleGrabber::SetMediaType failed: "},
        {"ISampleGrabber::SetBufferSamples", "ISampleGrabber::SetBufferSamples failed: "},
        {"CoCreateInstance(NullRenderer)", "CoCreateInstance(NullRenderer) failed: "},
        {"IGraphBuilder::AddFilter(Null Renderer)", "IGraphBuilder::AddFilter(NullRenderer) failed: "},
        {"ICaptureGraphBuilder2::RenderStream", "ICaptureGraphBuilder2::RenderStream failed: "},
    };
    // Each row breaks one step of building the graph, in the order in which connect takes them, so
    // the partial graph to be released grows from row to row.
    for (const auto& row : rows) {
        DunmoreDevice device("usb_0");
        // Counted after the device was constructed, so the comparison below covers just what
        // connect itself created.
        const long objects = dshow::sim::liveObjects();
        // The fault hits once. That is what lets the second connect at the end of the row succeed
        // on the same device.
        dshow::sim::injectFault(row.fault, E_FAIL, 1);
        EXPECT_FALSE(device.connect()) << row.fault;
        EXPECT_EQ(device.getStatus(), CameraStatus::Error);
        // The row gives the start of the message and the text for the HRESULT is appended. The
        // fault's name and the reported name may differ: the fault on AddFilter(Video Capture) is
        // reported as AddFilter(source).
        expectError(device, CameraErrorCode::OperationFailed, std::string(row.message) + "E_FAIL: Unspecified failure",
                    E_FAIL);
        EXPECT_FALSE(device.isConnected());
        // Equal counts mean that everything made before the failing step was released by connect
        // itself, while the device object still exists.
        EXPECT_EQ(dshow::sim::liveObjects(), objects) << row.fault << " left a partial graph";
        EXPECT_TRUE(device.connect()) << "no second connect after " << row.fault;
    }
}

TEST_F(DeviceTest, NonCriticalLookupsOnlyWarn) {
    const char* faults[] = {"QueryInterface(IMediaEventEx)", "ISampleGrabber::SetOneShot",
                            "ICaptureGraphBuilder2::FindInterface(IAMStreamConfig)"};
    // All three faults wait for the same connect, which has to pass each of them and still
    // succeed. Their separate log lines show that none was skipped.
    for (const char* fault : faults) dshow::sim::injectFault(fault, E_NOINTERFACE, 1);
    auto device = connected("usb_0");
    EXPECT_EQ(log_.count("usb_0:Failed to get Media Event (non-critical): HRESULT=0x80004002 "
                         "(E_NOINTERFACE: Interface not supported)"),
              1);
    EXPECT_EQ(log_.count("usb_0:Failed to set one shot mode: HRESULT=0x80004002"), 1);
    // This is the same E_NOINTERFACE as above, printed as a signed decimal: 0x80004002 is
    // -2147467262.
    EXPECT_EQ(log_.count("usb_0:Failed to get Stream Config (settings may not work): -2147467262"), 1);
    int width = 0;
    int height = 0;
    // The missing interface shows up only when a setting needs it: the device is connected, but
    // the size cannot be read.
    EXPECT_FALSE(device->getResolution(width, height)) << "no stream configuration";

    auto manual = connected("usb_1");  // this camera has no camera control
    EXPECT_EQ(log_.count("usb_1:Failed to get Camera Control (exposure may not work): "), 1);
    double ms = 0;
    EXPECT_FALSE(manual->setExposure(10));
    EXPECT_FALSE(manual->getExposure(ms));
}

TEST_F(DeviceTest, ConnectFindsItsDeviceByIndexOrSaysWhyNot) {
    // The scenario has the indexes 0 to 3, so the enumeration ends before index 5. No call failed
    // on the way, hence the native code 0.
    DunmoreDevice missing("usb_5");
    EXPECT_FALSE(missing.connect());
    expectError(missing, CameraErrorCode::DeviceOpenFailed, "Failed to find DirectShow device at index 5", 0);
    EXPECT_EQ(log_.count("usb_5:Failed to find device at index: 5"), 1);

    load(R"({"devices": []})");
    DunmoreDevice none("usb_0");
    EXPECT_FALSE(none.connect());
    EXPECT_EQ(none.getStatus(), CameraStatus::Error);
    // An empty device category is answered with S_FALSE, which is a success code (1) that comes
    // without an enumerator. It has to be treated as a failure, since a plain FAILED() test would
    // let it pass and leave a null enumerator in use.
    expectError(none, CameraErrorCode::OperationFailed, "CreateClassEnumerator(VideoInputDeviceCategory) failed: S_FALSE",
                1);
}

TEST_F(DeviceTest, ConnectTakesTheFriendlyNameAndIsIdempotent) {
    DunmoreDevice device("anything");  // not "usb_" and a number: index 0
    // Until the first connect the name is made up from the id. Connecting replaces it with the
    // camera's friendly name, while device_id stays as given.
    EXPECT_EQ(device.getInfo().device_name, "USB Camera anything");
    EXPECT_TRUE(device.disconnect()) << "disconnect before any connect";
    EXPECT_EQ(device.getStatus(), CameraStatus::Disconnected);
    ASSERT_TRUE(device.connect());
    // Counted with the graph in place: a second connect that built another one would raise the
    // number, even if it dropped the first reference later.
    const long objects = dshow::sim::liveObjects();
    EXPECT_TRUE(device.connect());
    EXPECT_EQ(dshow::sim::liveObjects(), objects) << "a second connect rebuilt the graph";
    const auto info = device.getInfo();
    EXPECT_EQ(info.device_name, "Main Cam");
    EXPECT_EQ(info.manufacturer, "Generic");
    EXPECT_EQ(info.device_id, "anything");
    EXPECT_EQ(device.getStatus(), CameraStatus::Connected);
}

TEST_F(DeviceTest, WithoutComEveryConnectIsRefused) {
    // COM is initialised per thread, so each case runs on a new thread whose state no other test
    // or fixture has touched.
    std::thread([] {
        // The fault hits only once, yet both attempts below are refused. The device thus remembers
        // that COM failed and does not try again, which also keeps the log line at one.
        dshow::sim::injectFault("CoInitializeEx", E_OUTOFMEMORY, 1);
        DunmoreDevice device("usb_0");
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(device.connect());
            EXPECT_EQ(device.getStatus(), CameraStatus::Error);
            expectError(device, CameraErrorCode::OperationFailed, "COM is not available for DirectShow camera", 0);
        }
    }).join();
    EXPECT_EQ(log_.count("usb_0:Failed to initialize COM: HRESULT=0x8007000E"), 1);

    std::thread([] {
        // The thread chooses the multithreaded apartment before the device exists, so the device
        // has to work with an apartment it did not set up.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            DunmoreDevice device("usb_0");
            EXPECT_TRUE(device.connect()) << "the thread's multithreaded apartment serves";
        }
        // S_FALSE says that COM is still initialised on this thread. Had the device called
        // CoUninitialize without a successful initialisation of its own, the count would have
        // dropped to zero and this call would return S_OK.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "the device uninitialised it";
        // S_OK and S_FALSE both count as successful initialisations, so two calls are needed to
        // balance them.
        CoUninitialize();
        CoUninitialize();
    }).join();
}

TEST_F(DeviceTest, CaptureStreamsNewFramesAndDisconnectReleasesEverything) {
    // Taken before the device exists. The count is compared twice: after disconnect with the
    // device still alive, and after its destruction.
    const long objects = dshow::sim::liveObjects();
    {
        auto device = connected("usb_0");
        ImageData frame;
        ASSERT_TRUE(device->captureFrame(frame)) << device->getLastError().message;  // starts capture itself
        EXPECT_EQ(device->getStatus(), CameraStatus::Capturing);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        EXPECT_EQ(frame.channels, 3);
        EXPECT_EQ(frame.stride, 64 * 3);
        EXPECT_TRUE(frame.owns_data);
        std::uint64_t previous = sampleNumber(frame);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(device->captureFrame(frame));
            // The comparison is strict but allows gaps: a sample may be missed between two reads,
            // whereas the same one must not be handed out twice.
            EXPECT_GT(sampleNumber(frame), previous) << "the same sample came twice";
            previous = sampleNumber(frame);
        }
        // The simulator writes the row number into green, so 0 in the first row and 47 in the last
        // show the image is complete and the right way up.
        EXPECT_EQ(green(frame, 5, 0), 0);
        EXPECT_EQ(green(frame, 5, 47), 47);
        EXPECT_TRUE(device->disconnect());
        EXPECT_EQ(device->getStatus(), CameraStatus::Disconnected);
        EXPECT_EQ(dshow::sim::liveObjects(), objects) << "objects left after disconnect";
        // Releasing the objects is not enough: the stream itself has to have stopped too.
        EXPECT_EQ(dshow::sim::runningStreams(), 0);
    }
    EXPECT_EQ(dshow::sim::liveObjects(), objects);
}

TEST_F(DeviceTest, PackedYuvArrivesAsRgbThroughAConverterTheGraphAdds) {
    const long objects = dshow::sim::liveObjects();
    auto device = connected("usb_3");
    ImageData frame;
    ASSERT_TRUE(device->captureFrame(frame)) << device->getLastError().message;
    EXPECT_EQ(frame.channels, 3);
    EXPECT_EQ(frame.width, 16);
    // The row pattern has to survive the way from YUY2 back to RGB exactly, which also shows that
    // the converter did not turn the image over.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(green(frame, 3, y), y) << "row " << y;
    device->disconnect();
    EXPECT_EQ(dshow::sim::liveObjects(), objects) << "the converter stayed behind";
}

TEST_F(DeviceTest, StalledSourceWarmsUpThenTimesOut) {
    // A stalled camera still runs its graph but delivers no samples. Start and read therefore both
    // have to end through their own time limits.
    ASSERT_TRUE(dshow::sim::command("stall on main"));
    auto device = connected("usb_0");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device->startCapture());
    const auto warm_up = std::chrono::steady_clock::now() - start;
    // Without a first sample the warm-up lasts about 2 s, and startCapture then succeeds all the
    // same. The lower bound leaves 100 ms for timer inaccuracy, the upper one an allowance for a
    // busy machine.
    EXPECT_GE(warm_up, 1900ms);
    EXPECT_LT(warm_up, 2000ms + vrex::testing::roomFor(2000ms));
    ImageData frame;
    const auto wait_start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->captureFrame(frame));
    // The wait for one frame is about 1 s, separate from the warm-up.
    EXPECT_GE(std::chrono::steady_clock::now() - wait_start, 950ms);
    expectError(*device, CameraErrorCode::Timeout, "Timed out waiting for DirectShow frame", 0);
    // The stream is running although it never delivered, so this second start must not go through
    // another warm-up.
    EXPECT_TRUE(device->startCapture()) << "a running capture starts at once";
}

TEST_F(DeviceTest, StopCaptureEndsAWaitAtOnce) {
    auto device = connected("usb_1");
    startManual(*device, "manual");
    ImageData frame;
    // This takes the sample that ended the warm-up. If it were left, the next captureFrame would
    // return it at once and there would be no wait to interrupt.
    ASSERT_TRUE(device->captureFrame(frame));  // the warm-up sample
    auto waiting = std::async(std::launch::async, [&] {
        ImageData next;
        const bool got = device->captureFrame(next);
        // The end time is taken on the waiting thread, so the delay until the main thread collects
        // the result does not count.
        return std::make_pair(got, std::chrono::steady_clock::now());
    });
    // Gives the other thread time to get into its wait before capture is stopped.
    std::this_thread::sleep_for(100ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(device->stopCapture());
    const auto [got, ended] = waiting.get();
    EXPECT_FALSE(got);
    EXPECT_LT(ended - stopping, vrex::testing::roomFor(500ms)) << "the wait ran into its 1 s time-out";
    // An interrupted wait reports the same Timeout as one that ran out. A caller cannot tell the
    // two apart by the error, only by the status, which is back to Connected.
    expectError(*device, CameraErrorCode::Timeout, "Timed out waiting for DirectShow frame", 0);
    EXPECT_EQ(device->getStatus(), CameraStatus::Connected);
}

TEST_F(DeviceTest, RowsAreStoredTopRowFirstAndShortSamplesKeepTheRest) {
    const struct {
        const char* id;
        const char* sim_id;
        bool bottom_up;
    } cases[] = {{"usb_1", "manual", false}, {"usb_2", "flipped", true}};
    // The same steps run for both row orders, because a short sample ends up in different rows: at
    // the top of a top-down image, at the bottom of a bottom-up one.
    for (const auto& c : cases) {
        auto device = connected(c.id);
        startManual(*device, c.sim_id);
        ImageData full;
        ASSERT_TRUE(device->captureFrame(full));
        EXPECT_EQ(full.height, 8);
        for (int y = 0; y < 8; ++y) EXPECT_EQ(green(full, 3, y), y) << c.sim_id << " row " << y;

        // 2 rows and 5 bytes of the next sample (number 1).
        const LONG row = 16 * 3;
        // The length is 2 * 48 + 5 = 101 bytes. The 5 bytes in the third row cover pixel 0 (bytes
        // 0 to 2) and the blue and green of pixel 1 (bytes 3 and 4).
        ASSERT_TRUE(dshow::sim::pushSample(c.sim_id, {2000, 2 * row + 5}));
        ImageData part;
        ASSERT_TRUE(device->captureFrame(part));
        // Pixels are stored as blue, green, red, so blue is the first of the three bytes. It is 1
        // where the new sample was stored and still 0 where the first frame shows through.
        const auto blue = [&](int x, int y) { return part.data[y * part.stride + x * 3]; };
        if (c.bottom_up) {
            // Whole rows only, and they are the image's bottom rows.
            EXPECT_EQ(blue(4, 7), 1);
            // The sample's first row goes to image row 7 and its second to row 6. The 5 bytes left
            // over would belong to row 5, which keeps the earlier 0.
            EXPECT_EQ(blue(4, 6), 1);
            EXPECT_EQ(blue(4, 5), 0);
            EXPECT_EQ(blue(4, 0), 0);
        } else {
            EXPECT_EQ(sampleNumber(part), 1u);
            // Rows 0 and 1 were replaced in full. In row 2 the last new blue is byte 3, at pixel
            // 1, and pixel 2 begins at byte 6, beyond the data.
            EXPECT_EQ(blue(4, 1), 1);
            EXPECT_EQ(blue(1, 2), 1) << "the sample's last bytes";
            EXPECT_EQ(blue(2, 2), 0) << "bytes past the sample keep the previous frame";
            EXPECT_EQ(blue(4, 3), 0);
        }
        // An empty sample changes nothing and is not a frame.
        ASSERT_TRUE(dshow::sim::pushSample(c.sim_id, {3000, 0}));
        ImageData none;
        EXPECT_FALSE(device->captureFrame(none));
    }
}

TEST_F(DeviceTest, SampleTimesBecomeMicrosecondsAndDuplicatesAreWarned) {
    auto device = connected("usb_1");
    startManual(*device, "manual");  // start time 1000 (100 us)
    ImageData frame;
    ASSERT_TRUE(device->captureFrame(frame));
    EXPECT_EQ(frame.timestamp, 100);
    // Two samples with the same start time are both delivered. The repeated timestamp is only
    // logged, once for the one repetition.
    ASSERT_TRUE(dshow::sim::pushSample("manual", {1000, std::nullopt}));
    ASSERT_TRUE(device->captureFrame(frame));
    EXPECT_EQ(frame.timestamp, 100);
    EXPECT_EQ(log_.count("usb_1:Dunmore duplicate frame timestamp detected: 100 us"), 1);

    // A sample without a start time must still get a usable timestamp, which is taken from the
    // steady clock instead.
    ASSERT_TRUE(dshow::sim::pushSample("manual", {std::nullopt, std::nullopt}));
    ASSERT_TRUE(device->captureFrame(frame));
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Both values are in microseconds, so the tolerance of 1e6 is one second between the sample's
    // arrival and the clock reading above.
    EXPECT_NEAR(static_cast<double>(frame.timestamp), static_cast<double>(now_us), 1e6) << "steady clock";
}

TEST_F(DeviceTest, AsyncDeliveryReachesTheNewestCallback) {
    auto device = connected("usb_0");
    // An empty std::function is refused up front, since calling one on the delivery thread would
    // throw std::bad_function_call there.
    EXPECT_FALSE(device->captureFrameAsync({}));
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    ASSERT_TRUE(device->captureFrameAsync([&](const ImageData& frame) {
        if (frame.width == 64) ++first;
    }));
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return first.load() >= 3; }));
    // Replaces the callback while frames are being delivered, without stopping capture in between.
    ASSERT_TRUE(device->captureFrameAsync([&](const ImageData&) { ++second; }));
    // Read after the switch has returned. From then on the old callback may not run even once
    // more, so its count has to stay exactly here.
    const int first_after_switch = first.load();
    ASSERT_TRUE(vrex::testing::waitUntil([&] { return second.load() >= 3; }));
    EXPECT_EQ(first.load(), first_after_switch) << "the old callback kept running";
    EXPECT_TRUE(device->stopCapture());
    // Once stopCapture has returned, no callback may be running or still to come; the caller may
    // then destroy what the callback captured. At 120 fps the 50 ms below would show about six
    // more frames.
    const int after_stop = second.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.load(), after_stop);

    DunmoreDevice idle("usb_0");
    // A device that was never connected refuses the callback through its return value alone and
    // leaves no error behind.
    EXPECT_FALSE(idle.captureFrameAsync([](const ImageData&) {}));
    EXPECT_EQ(idle.getLastError().code, CameraErrorCode::None);
}

TEST_F(DeviceTest, DestroyingADeviceWhoseDeliveryThreadDisconnectedItIsSafe) {
    auto device = connected("usb_0");
    std::promise<void> disconnected;
    std::atomic<bool> once{false};
    ASSERT_TRUE(device->captureFrameAsync([&](const ImageData&) {
        // Only the first call may act: a further frame would disconnect again and set the promise
        // a second time, which throws.
        if (!once.exchange(true)) {
            device->disconnect();  // on the delivery thread: it cannot join itself
            disconnected.set_value();
        }
    }));
    // Waits until disconnect has returned on the delivery thread, so the main thread does not use
    // the device while it is being taken down.
    disconnected.get_future().wait();
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(device->stopCapture()) << "not connected: nothing to stop";
    device.reset();  // must join the finished delivery thread instead of aborting
}

TEST_F(DeviceTest, ADeviceDestroyedByItsOwnDeliveryCallbackIsNotTouchedAfterwards) {
    auto device = connected("usb_0");
    std::promise<void> destroyed;
    std::atomic<bool> once{false};
    ASSERT_TRUE(device->captureFrameAsync([&](const ImageData&) {
        // The callback must not reach the reset twice, as the promise can be set only once.
        if (once.exchange(true)) return;
        device.reset();  // on the delivery thread, which then must not return into the freed device
        destroyed.set_value();
    }));
    // The main thread reads the pointer only after the promise was set, so the two threads never
    // use it at the same time.
    destroyed.get_future().wait();
    // The delivery thread leaves right after the callback; give it the moment it needs, so that a
    // touch of the freed device shows under the sanitizers.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device, nullptr);
}

TEST_F(DeviceTest, UnpluggedCameraTimesOutUntilReconnected) {
    auto device = connected("usb_0");
    ImageData frame;
    ASSERT_TRUE(device->captureFrame(frame));
    ASSERT_TRUE(dshow::sim::command("unplug main"));
    // A sample already cached or on its way when the cable went may still arrive.
    int late = 0;
    while (late < 3 && device->captureFrame(frame)) ++late;
    // At most two late frames are accepted. The loop then ended with a failed read, and the error
    // checked below is the one from that read.
    EXPECT_LT(late, 3) << "frames kept coming after the unplug";
    EXPECT_EQ(device->getLastError().code, CameraErrorCode::Timeout);
    // The test does not expect the old graph to recover: after the replug it disconnects and
    // connects again, which builds a new one.
    ASSERT_TRUE(dshow::sim::command("replug main"));
    EXPECT_TRUE(device->disconnect());
    ASSERT_TRUE(device->connect());
    EXPECT_TRUE(device->captureFrame(frame));
}

// Starts each test with usb_0 connected and lets it look at the camera behind the device's back.
// Settings are checked in what the camera holds, not just in what DunmoreDevice reports.
class SettingsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        device_ = connected("usb_0");
    }
    void TearDown() override {
        // device_ is a member and would outlive TearDown. It is released here so that no device is
        // left when the base fixture ends the simulation.
        device_.reset();
        DeviceTest::TearDown();
    }

    // The camera's own value and flag, read through a second filter of the same device.
    std::pair<LONG, LONG> cameraValue(bool exposure) {
        // The Ref releases the filter on every way out, after the interface queried from it was
        // released. The device under test keeps its own filter throughout.
        Ref source;
        bindSecondSource(source);
        LONG value = 0;
        LONG flags = 0;
        if (exposure) {
            IAMCameraControl* control = nullptr;
            // A missing interface is reported, but the function goes on, as it has to return a
            // value. It must therefore be asked only for a camera that has both controls, which
            // main does.
            EXPECT_EQ(source.filter->QueryInterface(IID_IAMCameraControl, reinterpret_cast<void**>(&control)), S_OK);
            control->Get(CameraControl_Exposure, &value, &flags);
            control->Release();
        } else {
            IAMVideoProcAmp* amp = nullptr;
            EXPECT_EQ(source.filter->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&amp)), S_OK);
            amp->Get(VideoProcAmp_Gain, &value, &flags);
            amp->Release();
        }
        return {value, flags};
    }

    // Owns one reference to a filter. Copying is disabled because two owners would release the
    // same reference twice.
    struct Ref {
        IBaseFilter* filter = nullptr;
        Ref() = default;
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref() {
            // The pointer stays null when no filter was bound.
            if (filter) filter->Release();
        }
    };
    // Binds the first camera of the enumeration, which is main and therefore the same one as
    // usb_0. The results of the calls are not checked, so the scenario must hold at least one
    // camera.
    static void bindSecondSource(Ref& out) {
        ICreateDevEnum* devices = nullptr;
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         reinterpret_cast<void**>(&devices));
        IEnumMoniker* monikers = nullptr;
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
        IMoniker* moniker = nullptr;
        monikers->Next(1, &moniker, nullptr);
        // The filter arrives with a reference of its own, which passes to out. The moniker and the
        // enumerators can be released right after it.
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&out.filter));
        moniker->Release();
        monikers->Release();
        devices->Release();
    }

    std::unique_ptr<DunmoreDevice> device_;
};

// Within the camera's range an exposure snaps to its power of two; outside it the camera refuses
// it with a text (it never stands in for another exposure, which would move the frame rate).
TEST_F(SettingsTest, ExposureIsAPowerOfTwoExponentWithinTheCamerasRange) {
    // The exponent is the rounded base-2 logarithm of the time in seconds. 33.3 ms gives
    // log2(0.0333) = -4.91, so -5. 700 ms gives -0.51, so -1, while 750 ms gives -0.42, so 0,
    // which is above the camera's maximum of -1. 0.1220703125 ms is exactly 2^-13 s, the lower
    // end.
    const struct {
        double ms;
        bool accepted;
        LONG exponent;
    } cases[] = {
        {33.3, true, -5},     {500, true, -1},      {700, true, -1},   {0.1220703125, true, -13},
        {1000, false, 0},     {750, false, 0},      {0.001, false, 0}, {1e308, false, 0},
        {0, false, 0},        {-4, false, 0},       {INFINITY, false, 0}, {NAN, false, 0},
    };
    // 62.5 ms is 2^-4 s. No row has the exponent -4, so an accepted value always shows as a change
    // and a refused one as -4.
    ASSERT_TRUE(device_->setExposure(62.5));
    for (const auto& c : cases) {
        EXPECT_EQ(device_->setExposure(c.ms), c.accepted) << c.ms;
        if (!c.accepted) {
            EXPECT_EQ(cameraValue(true).first, -4) << c.ms << ": a refused exposure changes nothing";
            continue;
        }
        const auto [value, flags] = cameraValue(true);
        EXPECT_EQ(value, c.exponent) << c.ms;
        EXPECT_EQ(flags, CameraControl_Flags_Manual);
        // Puts the starting value back, as a refused row after this one compares against it.
        ASSERT_TRUE(device_->setExposure(62.5));
    }
    EXPECT_FALSE(device_->setExposure(1e308));
    // The limits are the exponents -13 and -1 turned back into milliseconds: 1000 * 2^-13 and 1000
    // * 2^-1.
    EXPECT_EQ(device_->getLastError().message, "Exposure 1e+308 ms is outside the camera's range [0.1220703125, 500] ms");
    ASSERT_TRUE(device_->setExposure(33.3));
    double ms = 0;
    ASSERT_TRUE(device_->getExposure(ms));
    // Reading gives the exposure in force, not the one asked for: 33.3 ms was stored as -5, which
    // is 1000 / 32 = 31.25 ms.
    EXPECT_DOUBLE_EQ(ms, 31.25);
    EXPECT_FALSE(device_->enableAutoExposure(true));
    EXPECT_EQ(log_.count("usb_0:Auto exposure is not supported"), 1);
    // Switching automatic mode off is accepted even by a camera without one, since manual is what
    // it already does.
    EXPECT_TRUE(device_->enableAutoExposure(false));
    EXPECT_EQ(cameraValue(true).first, -5) << "leaving automatic mode keeps the exposure";
}

TEST_F(SettingsTest, GainIsHundredthsWithinTheCamerasRange) {
    const struct {
        double gain;
        bool accepted;
        LONG value;
    } cases[] = {{1.5, true, 150},  {0.009, true, 0},  {2.559, true, 255}, {2.56, false, 0},
                 {1e300, false, 0}, {-0.1, false, 0}, {NAN, false, 0}};
    // The gain is multiplied by 100 and cut off, not rounded: 0.009 gives 0 and 2.559 gives 255.
    // 2.56 gives 256, one above the maximum of 255, and is refused rather than limited.
    for (const auto& c : cases) {
        // Sets the camera to 50 before each row, a value no accepted row produces, so a refused
        // gain is recognised by the unchanged 50.
        ASSERT_TRUE(device_->setGain(0.5));
        EXPECT_EQ(device_->setGain(c.gain), c.accepted) << c.gain;
        EXPECT_EQ(cameraValue(false).first, c.accepted ? c.value : 50) << c.gain;
    }
    EXPECT_FALSE(device_->setGain(10));
    // The limits are shown in the caller's unit: the camera's 0 to 255 divided by 100.
    EXPECT_EQ(device_->getLastError().message, "Gain 10 is outside the camera's range [0, 2.55]");
    ASSERT_TRUE(device_->setGain(1.5));
    double gain = 0;
    ASSERT_TRUE(device_->getGain(gain));
    EXPECT_DOUBLE_EQ(gain, 1.5);
    EXPECT_EQ(cameraValue(false).second, VideoProcAmp_Flags_Manual);
    EXPECT_TRUE(device_->enableAutoGain(true));
    EXPECT_EQ(cameraValue(false).second, VideoProcAmp_Flags_Auto) << "the gain is written again with the new flag";
    EXPECT_TRUE(device_->setGain(1.0));
    // Setting a gain does not leave automatic mode: the value 100 is written together with the
    // automatic flag that was chosen before.
    EXPECT_EQ(cameraValue(false), std::make_pair(LONG{100}, LONG{VideoProcAmp_Flags_Auto}));

    DunmoreDevice disconnected("usb_1");
    // On an unconnected device both automatic switches are accepted, while a gain, which has to go
    // to the camera at once, is refused.
    EXPECT_TRUE(disconnected.enableAutoGain(true));
    EXPECT_TRUE(disconnected.enableAutoExposure(true));
    EXPECT_FALSE(disconnected.setGain(1.0));
}

TEST_F(SettingsTest, FrameRateGoesThroughTheFrameInterval) {
    const struct {
        double fps;
        bool accepted;
    } cases[] = {{30, true},   {120, true},  {1, true},     {120.5, false}, {0, false},
                 {-1, false},  {NAN, false}, {0.5, false},  {0.001, false}};
    // A rate becomes an interval of 10,000,000 / fps in units of 100 ns. The camera takes 1 to 120
    // fps here: 0.5 fps would need 20,000,000, longer than its longest interval, and 120.5 fps one
    // shorter than its shortest. Zero, negative and NaN rates have no valid interval.
    for (const auto& c : cases) EXPECT_EQ(device_->setFPS(c.fps), c.accepted) << c.fps;
    // The camera runs this size at 1 to 120 fps (its scenario's default slowest rate) and says so.
    EXPECT_FALSE(device_->setFPS(0.001));
    // Only the beginning is compared, as rfind with position 0 matches nowhere else. The camera's
    // own reason follows it.
    EXPECT_EQ(device_->getLastError().message.rfind("The camera refused the frame rate 0.001 fps: ", 0), 0u)
        << device_->getLastError().message;
    ASSERT_TRUE(device_->setFPS(30));
    double fps = 0;
    ASSERT_TRUE(device_->getFPS(fps));
    // The interval is a whole number, so 30 fps is stored as 333,333 and reads back as slightly
    // more than 30.
    EXPECT_NEAR(fps, 10'000'000.0 / 333'333, 1e-9);
    EXPECT_EQ(log_.count("usb_0:getFPS: Retrieved from stream config: "), 1);

    // With the stream configuration failing once, the rate comes from the media type the sample
    // grabber is connected with.
    dshow::sim::injectFault("IAMStreamConfig::GetFormat", E_FAIL, 1);
    ASSERT_TRUE(device_->getFPS(fps));
    EXPECT_EQ(log_.count("usb_0:getFPS: Retrieved from sample grabber: "), 1);

    // Both sources fail in the same call, so there is nothing left to fall back on. Each fault is
    // used up by it.
    dshow::sim::injectFault("IAMStreamConfig::GetFormat", E_FAIL, 1);
    dshow::sim::injectFault("ISampleGrabber::GetConnectedMediaType", E_FAIL, 1);
    EXPECT_FALSE(device_->getFPS(fps));
    EXPECT_EQ(log_.count("usb_0:getFPS: Failed to retrieve FPS from both stream config and sample grabber"), 1);
}

// A frame rate the camera takes while stopped is taken while its graph runs: the stream stops for
// the change and runs again with its frames' geometry, whether the camera took the rate or not.
TEST_F(SettingsTest, FrameRateChangesWhileTheGraphRuns) {
    ImageData frame;
    // The first frame starts the graph, which the rest of the test relies on.
    ASSERT_TRUE(device_->captureFrame(frame));
    ASSERT_EQ(device_->getStatus(), CameraStatus::Capturing);
    const auto fpsNow = [&] {
        double fps = 0;
        EXPECT_TRUE(device_->getFPS(fps));
        return fps;
    };
    // Reads one more frame after each change. The geometry shows that the restarted stream was set
    // up fully, and the stream count that exactly one runs, not the old one beside a new one.
    const auto frameFollows = [&](const char* after) {
        ImageData next;
        EXPECT_TRUE(device_->captureFrame(next)) << after << ": " << device_->getLastError().message;
        EXPECT_EQ(std::make_tuple(next.width, next.height, next.channels), std::make_tuple(64, 48, 3)) << after;
        EXPECT_EQ(dshow::sim::runningStreams(), 1) << after;
    };

    ASSERT_TRUE(device_->setFPS(15)) << device_->getLastError().message;
    // 10,000,000 / 15 is cut to 666,666, and the rate read back is computed from that.
    EXPECT_NEAR(fpsNow(), 10'000'000.0 / 666'666, 1e-9);
    EXPECT_EQ(device_->getStatus(), CameraStatus::Capturing);
    frameFollows("a rate taken");

    // Slower than the camera goes: refused by the camera itself, not for the running graph.
    EXPECT_FALSE(device_->setFPS(0.5));
    const std::string refused = device_->getLastError().message;
    EXPECT_EQ(refused.rfind("The camera refused the frame rate 0.5 fps: ", 0), 0u) << refused;
    // A running graph refuses every format change with a wrong-state error. Its absence shows that
    // the stream was stopped first and the rate itself was the reason.
    EXPECT_EQ(refused.find("WRONG_STATE"), std::string::npos) << refused;
    EXPECT_NEAR(fpsNow(), 10'000'000.0 / 666'666, 1e-9);
    frameFollows("a rate refused");

    // The stream does not run again: the rate is in force, capture stopped, and the next frame
    // starts it anew.
    dshow::sim::injectFault("IMediaControl::Run", E_FAIL, 1);
    // The camera takes the new rate and only the restart fails, so false does not mean that the
    // old rate is still set. A caller has to look at the status and the error.
    EXPECT_FALSE(device_->setFPS(20));
    expectError(*device_, CameraErrorCode::OperationFailed, "IMediaControl::Run failed: E_FAIL: Unspecified failure",
                static_cast<long long>(E_FAIL));
    EXPECT_EQ(device_->getStatus(), CameraStatus::Connected);
    EXPECT_EQ(dshow::sim::runningStreams(), 0);
    // 20 fps is an interval of exactly 500,000, so nothing is lost in the conversion.
    EXPECT_NEAR(fpsNow(), 20.0, 1e-9);
    frameFollows("a stream that did not run again");

    // A stopped graph takes the format as before, without a stop of its own.
    ASSERT_TRUE(device_->stopCapture());
    ASSERT_TRUE(device_->setFPS(30));
    // The three stops belong to 15, 0.5 and 20 fps. The change to 30 came with capture already
    // stopped and adds none.
    EXPECT_EQ(log_.count("usb_0:Stopping the stream for a new frame rate"), 3);
}

// As the core's frame-stream thread reads a previewed camera while the page applies exposures:
// every read in between gets a frame of the same geometry.
TEST_F(SettingsTest, FramesKeepComingWhileTheFrameRateChanges) {
    ImageData first;
    ASSERT_TRUE(device_->captureFrame(first));
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::vector<std::string> failures;
    // The reader and the main thread use the device at the same time. Only the reader writes to
    // failures, and the main thread looks at it after the join, so it needs no lock; the counter
    // and the flag are atomic.
    std::thread reader([&] {
        ImageData frame;
        while (!done) {
            if (!device_->captureFrame(frame)) {
                failures.push_back(device_->getLastError().message);
            } else if (frame.width != 64 || frame.height != 48) {
                failures.push_back("a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
            } else {
                ++frames;
            }
        }
    });
    for (const double fps : {10.0, 60.0, 25.0, 120.0}) {
        const int before = frames;
        EXPECT_TRUE(device_->setFPS(fps)) << fps << ": " << device_->getLastError().message;
        // The count was taken before the change, so a single new frame could still be from the old
        // stream. That is why at least two are required.
        EXPECT_TRUE(vrex::testing::waitUntil([&] { return frames > before + 1; }, 20s))
            << "no two frames within 20 s after the change to " << fps << " fps";
    }
    done = true;
    // The join comes before failures is read and before the objects the reader refers to go out of
    // scope.
    reader.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(SettingsTest, ResolutionChangeGivesFramesOfTheNewSize) {
    ImageData frame;
    ASSERT_TRUE(device_->captureFrame(frame));
    ASSERT_EQ(frame.width, 64);
    // Unlike setFPS, a new size does not stop and restart the stream by itself. The caller has to
    // stop capture first.
    EXPECT_FALSE(device_->setResolution(32, 24)) << "the format cannot change while the graph runs";
    EXPECT_EQ(log_.count("usb_0:Failed to set resolution: "), 1);
    ASSERT_TRUE(device_->stopCapture());
    EXPECT_FALSE(device_->setResolution(0, 24));
    EXPECT_FALSE(device_->setResolution(33, 24)) << "not a size the camera offers";
    ASSERT_TRUE(device_->setResolution(32, 24));
    int width = 0;
    int height = 0;
    ASSERT_TRUE(device_->getResolution(width, height));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(32, 24));

    // Starts capture again, so the frame buffer has to follow the new format and not the 64x48 of
    // the first run.
    ASSERT_TRUE(device_->captureFrame(frame));
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 24);
    // The new format is bottom-up (positive height): rows must still come top row first.
    for (int y = 0; y < 24; ++y) EXPECT_EQ(green(frame, 2, y), y) << "row " << y;
}

TEST_F(SettingsTest, LargeSizesAreWrittenWithTheirImageSize) {
    ASSERT_TRUE(device_->setResolution(1280, 720));
    Ref source;
    // Reads the format back through another filter of the same camera, so the header checked is
    // the one that reached the camera.
    bindSecondSource(source);
    IAMStreamConfig* config = nullptr;
    IPin* pin = nullptr;
    IEnumPins* pins = nullptr;
    source.filter->EnumPins(&pins);
    pins->Next(1, &pin, nullptr);
    ASSERT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biHeight, 720);
    // The image size is 1280 * 720 * 3 = 2,764,800 bytes and has to be filled in along with width
    // and height.
    EXPECT_EQ(info->bmiHeader.biSizeImage, 2'764'800u);
    // The format block goes first, as its address is stored in the structure that is freed next.
    CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);
    config->Release();
    pin->Release();
    pins->Release();
    // 65536 * 32768 * 3 is 6,442,450,944 bytes, beyond the 4,294,967,295 of an unsigned 32-bit
    // field. The size must be refused and not stored as its wrapped remainder.
    EXPECT_FALSE(device_->setResolution(65536, 32768)) << "larger than a 32-bit image size";
}

TEST_F(SettingsTest, EverySettingStartsWithACleanErrorRecord) {
    dshow::sim::injectFault("IMediaControl::Run", E_FAIL, 1);
    ImageData frame;
    // Leaves a real OperationFailed in the record, which the setter below has to clear before it
    // does anything else.
    EXPECT_FALSE(device_->captureFrame(frame));
    ASSERT_EQ(device_->getLastError().message, "IMediaControl::Run failed: E_FAIL: Unspecified failure");
    EXPECT_FALSE(device_->setGain(-1));
    // A refused gain does not set an error code, so the code alone does not tell a caller that the
    // setter failed; the return value does.
    EXPECT_EQ(device_->getLastError().code, CameraErrorCode::None) << "an older failure looked like the setter's";
}

}  // namespace
