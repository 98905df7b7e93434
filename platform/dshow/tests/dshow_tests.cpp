// The DirectShow/COM layer on its own: COM rules, text services, enumeration, graph connections,
// streaming, stream configuration and the simulator's steering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vrex_dshow/DirectShow.h"
#include "vrex_dshow/Simulator.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/FifoRelease.h"

namespace {

using namespace std::chrono_literals;

// Devices enumerate in this order, so index 0 means Cam A and index 1 means Cam B in the helpers
// below. Tests rely on the details: Cam A's first format is read back with height -48 and its
// bottom-up one with +24, its gain has no automatic mode, and Cam B gets its samples from
// pushSample.
const char* kTwoCameras = R"({"devices": [
  {"id": "a", "name": "Cam A", "path": "\\\\?\\usb#vid_1#a",
   "formats": [{"width": 64, "height": 48, "fps": 100}, {"width": 32, "height": 24, "fps": 50, "bottom_up": true}],
   "gain": {"min": 0, "max": 100, "step": 1, "default": 10, "auto": false}},
  {"id": "b", "name": "Cam B", "formats": [{"width": 16, "height": 8, "fps": 100}], "manual": true}
]})";

// Owns one counted reference and gives it back at the end of the scope, also when an ASSERT leaves
// the function early. A copy would release the same reference twice, so pass it by reference and
// move ownership by swapping p.
template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
    // Hands out the raw slot without releasing what it holds. Use it on an empty Ref, or the
    // earlier reference is overwritten and shows up as a leak in TearDown.
    T** out() { return &p; }
    void** outVoid() { return reinterpret_cast<void**>(&p); }
};

// A COM object of the test's own that counts the samples the grabber hands it.
class CountingCallback final : public ISampleGrabberCB {
public:
    // Refuses every interface, so the grabber has to work with the ISampleGrabberCB pointer it was
    // given.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the tests keep this object on their stack. The count
    // serves to show whether the grabber gave back what it took.
    ULONG Release() override { return --refs; }
    HRESULT SampleCB(double, IMediaSample* sample) override {
        // The delay comes before the counting, so a sample is counted as its callback ends. A
        // callback still asleep when Stop returns would therefore raise the count later, where the
        // test can see it.
        std::this_thread::sleep_for(delay);
        last_length = sample->GetActualDataLength();
        ++samples;
        return S_OK;
    }
    // Required by the interface but idle here: the tests call SetCallback with 0, which selects
    // SampleCB.
    HRESULT BufferCB(double, BYTE*, LONG) override { return S_OK; }

    // Starts at 1 for the test's own hold, so a value of 1 after the callback is removed means the
    // grabber keeps no reference.
    std::atomic<ULONG> refs{1};
    std::atomic<int> samples{0};
    std::atomic<LONG> last_length{0};
    std::chrono::milliseconds delay{0};
};

// Gives each test the two cameras and a COM apartment on the test's thread, and turns leaks into
// failures. The Refs in a test body are gone before TearDown runs, so both counters must then be
// back at their starting values.
class DshowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dshow::sim::reset();
        dshow::sim::loadScenario(kTwoCameras);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Taken after the scenario is loaded and COM is up, so whatever those steps keep alive is
        // not counted as the test's leak.
        objects_before_ = dshow::sim::liveObjects();
        blocks_before_ = dshow::sim::outstandingBlocks();
    }
    void TearDown() override {
        CoUninitialize();
        // EXPECT rather than ASSERT, so that a leaked object does not hide a leaked block and the
        // final reset still runs.
        EXPECT_EQ(dshow::sim::liveObjects(), objects_before_) << "a COM object was leaked";
        EXPECT_EQ(dshow::sim::outstandingBlocks(), blocks_before_) << "a memory block was leaked";
        dshow::sim::reset();
    }

    // Returns its results through the parameters because ASSERT needs a void function. A failed
    // ASSERT leaves this helper but not the calling test, which goes on with empty Refs.
    static void enumerateVideoInputs(Ref<ICreateDevEnum>& devices, Ref<IEnumMoniker>& monikers) {
        ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   devices.outVoid()),
                  S_OK);
        // Demands S_OK, so at least one device must be plugged in: an empty category answers
        // S_FALSE with no enumerator.
        ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0), S_OK);
    }

    // The source of the enumeration's n-th device.
    void bindSource(int index, Ref<IBaseFilter>& source) {
        Ref<ICreateDevEnum> devices;
        Ref<IEnumMoniker> monikers;
        enumerateVideoInputs(devices, monikers);
        // Skipping index entries puts the wanted device next: 0 skips nothing and yields Cam A, 1
        // passes over Cam A and yields Cam B.
        ASSERT_EQ(monikers->Skip(static_cast<ULONG>(index)), S_OK);
        Ref<IMoniker> moniker;
        ASSERT_EQ(monikers->Next(1, moniker.out(), nullptr), S_OK);
        // The source carries its own reference, so it outlives the moniker and both enumeration
        // objects released when this function returns.
        ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, source.outVoid()), S_OK);
    }

    // source -> grabber -> null renderer, connected by the capture graph builder.
    struct Graph {
        // Members are released in reverse order of declaration, so the filters' references go
        // before those of the control, the builder and the graph.
        Ref<IGraphBuilder> graph;
        Ref<ICaptureGraphBuilder2> builder;
        Ref<IMediaControl> control;
        Ref<IBaseFilter> source;
        Ref<IBaseFilter> grabber_filter;
        Ref<ISampleGrabber> grabber;
        Ref<IBaseFilter> renderer;
    };

    void buildGraph(int index, Graph& g) {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   g.graph.outVoid()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICaptureGraphBuilder2, g.builder.outVoid()),
                  S_OK);
        // The builder has to know the graph before RenderStream, which connects filters inside
        // that graph.
        ASSERT_EQ(g.builder->SetFiltergraph(g.graph.p), S_OK);
        // The control is another interface of the same graph object, so Run and Stop act on the
        // filters added below.
        ASSERT_EQ(g.graph->QueryInterface(IID_IMediaControl, g.control.outVoid()), S_OK);
        bindSource(index, g.source);
        ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   g.grabber_filter.outVoid()),
                  S_OK);
        ASSERT_EQ(g.grabber_filter->QueryInterface(IID_ISampleGrabber, g.grabber.outVoid()), S_OK);
        // Names the kind of video but no size; the zeroed rest leaves that open. The same grabber
        // can thus connect at 64x48 and later at 32x24. RGB24 also fixes three bytes per pixel,
        // which the sample length checks count on.
        AM_MEDIA_TYPE rgb{};
        rgb.majortype = MEDIATYPE_Video;
        rgb.subtype = MEDIASUBTYPE_RGB24;
        rgb.formattype = FORMAT_VideoInfo;
        ASSERT_EQ(g.grabber->SetMediaType(&rgb), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   g.renderer.outVoid()),
                  S_OK);
        // All three filters must be in the graph before RenderStream can connect them.
        ASSERT_EQ(g.graph->AddFilter(g.source.p, u"Video Capture"), S_OK);
        ASSERT_EQ(g.graph->AddFilter(g.grabber_filter.p, u"Sample Grabber"), S_OK);
        ASSERT_EQ(g.graph->AddFilter(g.renderer.p, u"Null Renderer"), S_OK);
        ASSERT_EQ(g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.p, g.grabber_filter.p,
                                          g.renderer.p),
                  S_OK);
    }

    // Reports the size agreed on the grabber's connection and keeps the sign of the height:
    // negative means rows from the top down, positive from the bottom up.
    static void connectedSize(ISampleGrabber* grabber, LONG& width, LONG& height) {
        AM_MEDIA_TYPE type{};
        ASSERT_EQ(grabber->GetConnectedMediaType(&type), S_OK);
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
        width = info->bmiHeader.biWidth;
        height = info->bmiHeader.biHeight;
        // The structure is on the stack, but its format block was allocated for the caller.
        // Without this call the block count in TearDown would not match.
        CoTaskMemFree(type.pbFormat);
    }

    long objects_before_ = 0;
    long blocks_before_ = 0;
};

// Runs fn on a fresh thread, which starts without COM.
template <typename Fn>
void onFreshThread(Fn fn) {
    // COM is initialized per thread, so a new thread has no apartment whatever the test's thread
    // did. Joining before the return keeps variables that fn captured by reference alive while it
    // runs.
    std::thread thread(fn);
    thread.join();
}

TEST(ComInitialization, OutcomesFollowTheThreadsApartment) {
    struct Case {
        const char* name;
        std::vector<DWORD> calls;
        std::vector<HRESULT> expected;
    };
    // The calls of a case run in order on one thread, and each has its expected result at the same
    // position. A repeated model gives S_FALSE, which still counts as a success.
    const Case cases[] = {
        {"first call", {COINIT_APARTMENTTHREADED}, {S_OK}},
        {"same model again", {COINIT_MULTITHREADED, COINIT_MULTITHREADED}, {S_OK, S_FALSE}},
        {"other model", {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}, {S_OK, RPC_E_CHANGED_MODE}},
        {"unknown model", {0x8}, {E_INVALIDARG}},
    };
    for (const auto& c : cases) {
        onFreshThread([&] {
            std::vector<HRESULT> got;
            int owned = 0;
            for (DWORD model : c.calls) {
                got.push_back(CoInitializeEx(nullptr, model));
                // S_OK and S_FALSE each need a matching CoUninitialize; a refused call needs none.
                // For "other model" the results are S_OK and RPC_E_CHANGED_MODE, so owned ends at
                // 1 and one call balances it.
                if (got.back() == S_OK || got.back() == S_FALSE) ++owned;
            }
            EXPECT_EQ(got, c.expected) << c.name;
            while (owned-- > 0) CoUninitialize();
        });
    }
    onFreshThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        // The count of 1 makes the fault hit a single call: the next one fails and the one after
        // it succeeds. That leaves one success to balance.
        dshow::sim::injectFault("CoInitializeEx", E_OUTOFMEMORY, 1);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

// Uses no fixture on purpose of the check: DshowTest would keep a multithreaded apartment open in
// the process, and the fresh thread could then create objects without initializing COM itself.
TEST(ComInitialization, ObjectsNeedComSomewhereInTheProcess) {
    onFreshThread([] {
        IUnknown* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&object)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
    });
}

TEST(TextServices, WideCharToMultiByteGivesUtf8) {
    struct Case {
        std::u16string wide;
        std::string narrow;
    };
    // The cases cover one to four UTF-8 bytes per character. The camera sign is a surrogate pair
    // that becomes four bytes, while a lone surrogate becomes the three-byte replacement
    // character. That one is built at run time because a literal cannot name a surrogate by its
    // code.
    const Case cases[] = {
        {u"Cam", "Cam"},
        {u"K\u00e4mera \u65e5\u672c", "K\xc3\xa4mera \xe6\x97\xa5\xe6\x9c\xac"},
        {u"\U0001F3A5", "\xf0\x9f\x8e\xa5"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},  // an unpaired surrogate
    };
    for (const auto& c : cases) {
        // A null buffer of size 0 asks for the size needed. The length -1 includes the terminator,
        // so "Cam" gives 4, hence the + 1 below.
        const int size = WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(size, static_cast<int>(c.narrow.size()) + 1);
        // Filled with 'x' so that the final zero compared below must have been written by the
        // conversion.
        std::string out(static_cast<std::size_t>(size), 'x');
        ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, out.data(), size, nullptr, nullptr), size);
        EXPECT_EQ(out, c.narrow + '\0');
    }
    char small[2];
    // With an explicit length of 3 no terminator is added, yet three bytes still do not fit into
    // two. Failure is a return of 0, with the reason in GetLastError.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(TextServices, FormatMessageAllocatesATextThatLocalFreeReleases) {
    const long blocks = dshow::sim::outstandingBlocks();
    char* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer that receives
    // the text, hence the cast. The returned length includes the line end but not the terminator.
    const DWORD length = FormatMessageA(flags, nullptr, static_cast<DWORD>(HRESULT_DEVICE_NOT_CONNECTED),
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                                        nullptr);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(text, length), "The device is not connected.\r\n");
    EXPECT_EQ(dshow::sim::outstandingBlocks(), blocks + 1);
    EXPECT_EQ(LocalFree(text), nullptr);
    EXPECT_EQ(dshow::sim::outstandingBlocks(), blocks);

    text = nullptr;
    // A code without a message returns 0 and leaves text null, so there is nothing to free on this
    // path.
    EXPECT_EQ(FormatMessageA(flags, nullptr, 0x80041234u, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

TEST_F(DshowTest, EnumerationListsPluggedDevicesWithTheirProperties) {
    Ref<ICreateDevEnum> devices;
    Ref<IEnumMoniker> monikers;
    enumerateVideoInputs(devices, monikers);
    std::vector<std::string> names;
    for (;;) {
        // Declared inside the loop so that each round starts with an empty Ref and releases its
        // moniker before the next.
        Ref<IMoniker> moniker;
        if (monikers->Next(1, moniker.out(), nullptr) != S_OK) break;
        Ref<IPropertyBag> bag;
        ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid()), S_OK);
        VARIANT value;
        VariantInit(&value);
        ASSERT_EQ(bag->Read(u"FriendlyName", &value, nullptr), S_OK);
        ASSERT_EQ(value.vt, VT_BSTR);
        std::string name;
        // Cutting each UTF-16 unit down to a char works because the scenario's names are plain
        // ASCII.
        for (UINT i = 0; i < SysStringLen(value.bstrVal); ++i) name.push_back(static_cast<char>(value.bstrVal[i]));
        names.push_back(name);
        // Frees the string that Read allocated and leaves the variant empty, ready for the failing
        // read that follows.
        VariantClear(&value);
        EXPECT_NE(bag->Read(u"NoSuchProperty", &value, nullptr), S_OK);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Cam A", "Cam B"}));

    ASSERT_TRUE(dshow::sim::command("unplug a"));
    ASSERT_TRUE(dshow::sim::command("unplug b"));
    Ref<IEnumMoniker> none;
    // S_FALSE is a success code, so a caller that tests just for failure would go on to use the
    // null enumerator.
    EXPECT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, none.out(), 0), S_FALSE);
    EXPECT_EQ(none.p, nullptr);
}

TEST_F(DshowTest, RenderStreamConnectsSourceGrabberAndRenderer) {
    Graph g;
    buildGraph(0, g);
    // Walk from the source downstream the way a tear-down does.
    std::vector<std::u16string> chain;
    Ref<IBaseFilter> current;
    current.p = g.source.p;
    // current will release this pointer, and g.source releases it as well, so it needs a reference
    // of its own.
    current.p->AddRef();
    for (;;) {
        Ref<IEnumPins> pins;
        ASSERT_EQ(current->EnumPins(pins.out()), S_OK);
        Ref<IBaseFilter> next;
        for (;;) {
            Ref<IPin> pin;
            if (pins->Next(1, pin.out(), nullptr) != S_OK) break;
            PIN_DIRECTION direction;
            pin->QueryDirection(&direction);
            Ref<IPin> peer;
            // Passes over input pins and unconnected outputs. Without the direction test the walk
            // would turn back from the grabber to the source and not end.
            if (direction != PINDIR_OUTPUT || pin->ConnectedTo(peer.out()) != S_OK) continue;
            PIN_INFO info;
            ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
            chain.push_back(info.achName);
            // QueryPinInfo returns the filter with a reference added; next takes that over instead
            // of adding another.
            next.p = info.pFilter;
        }
        if (next.p == nullptr) break;
        // After the swap next holds the filter just left, and its destructor releases it at the
        // end of this round.
        std::swap(current.p, next.p);
    }
    // Two hops: the source leads to the grabber's "Input" and the grabber to the renderer's "In".
    // The renderer has no connected output, which ends the walk.
    EXPECT_EQ(chain, (std::vector<std::u16string>{u"Input", u"In"}));

    LONG width = 0;
    LONG height = 0;
    connectedSize(g.grabber.p, width, height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, -48);

    // The grabber accepts only what it was told to; a second source pin cannot be rendered twice.
    EXPECT_EQ(g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.p, g.grabber_filter.p,
                                      g.renderer.p),
              VFW_E_NOT_FOUND);
}

TEST_F(DshowTest, StreamConfigIsRefusedWhileRunningAndReconnectsWhenStopped) {
    Graph g;
    buildGraph(0, g);
    Ref<IAMStreamConfig> config;
    ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.p, IID_IAMStreamConfig,
                                       config.outVoid()),
              S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    info->bmiHeader.biWidth = 32;
    info->bmiHeader.biHeight = 24;
    // Frame times count units of 100 ns, so 50 frames per second is 10,000,000 / 50 = 200,000
    // units, or 20 ms.
    info->AvgTimePerFrame = 10'000'000 / 50;

    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_EQ(config->SetFormat(type), VFW_E_WRONG_STATE);
    ASSERT_EQ(g.control->Stop(), S_OK);
    // The same request that was refused while running now succeeds, and the size read next shows
    // that the existing connection took it over without a new RenderStream.
    EXPECT_EQ(config->SetFormat(type), S_OK);
    LONG width = 0;
    LONG height = 0;
    connectedSize(g.grabber.p, width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);

    info->bmiHeader.biWidth = 33;  // not in the device's list
    EXPECT_EQ(config->SetFormat(type), VFW_E_INVALIDMEDIATYPE);
    info->bmiHeader.biWidth = 32;
    // 10,000,000 / 200 is 50,000 units, or 5 ms, shorter than the 20 ms that this size allows. The
    // width is set back first so that the rate is the sole reason for the refusal.
    info->AvgTimePerFrame = 10'000'000 / 200;  // faster than the device delivers this size
    EXPECT_EQ(config->SetFormat(type), VFW_E_INVALIDMEDIATYPE);
    // The format block goes first, because its address is stored in the structure freed next.
    CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);

    Ref<IAMCameraControl> absent;
    EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.p, IID_IAMCameraControl,
                                       absent.outVoid()),
              E_NOINTERFACE);
}

TEST_F(DshowTest, StopWaitsForTheCallbackInProgress) {
    Graph g;
    buildGraph(0, g);
    CountingCallback callback;
    // Much longer than the 10 ms between Cam A's frames, so Stop is very likely to arrive while a
    // callback is asleep.
    callback.delay = 150ms;
    ASSERT_EQ(g.grabber->SetCallback(&callback, 0), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_EQ(dshow::sim::runningStreams(), 1);
    while (callback.samples.load() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);  // the next callback is now asleep inside
    ASSERT_EQ(g.control->Stop(), S_OK);
    const int after_stop = callback.samples.load();
    // Longer than the 150 ms delay, so a callback that Stop had left running would finish and be
    // counted by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(callback.samples.load(), after_stop) << "a callback ran after Stop returned";
    EXPECT_EQ(dshow::sim::runningStreams(), 0);
    // The callback is declared after g and destroyed before it, so the grabber must let go of it
    // here.
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
    EXPECT_EQ(callback.refs.load(), 1u);
}

TEST_F(DshowTest, ManualSamplesAndQuirksReachTheGrabber) {
    Graph g;
    buildGraph(1, g);
    CountingCallback callback;
    ASSERT_EQ(g.grabber->SetCallback(&callback, 0), S_OK);
    EXPECT_FALSE(dshow::sim::pushSample("b", {})) << "no stream runs yet";
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(dshow::sim::pushSample("b", {}));
    // Read without waiting: the sample has passed through the callback by the time pushSample
    // returns.
    EXPECT_EQ(callback.samples.load(), 1);
    EXPECT_EQ(callback.last_length.load(), 16 * 8 * 3);
    // The second value overrides the reported data length, so the grabber sees 10 bytes instead of
    // the full 16 * 8 * 3 = 384.
    ASSERT_TRUE(dshow::sim::pushSample("b", {std::nullopt, 10}));
    EXPECT_EQ(callback.last_length.load(), 10);
    ASSERT_TRUE(dshow::sim::command("unplug b"));
    EXPECT_FALSE(dshow::sim::pushSample("b", {})) << "an unplugged device delivers nothing";
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_EQ(g.control->Run(), HRESULT_DEVICE_NOT_CONNECTED);
    g.grabber->SetCallback(nullptr, 0);
}

TEST_F(DshowTest, ReplugRestoresPowerOnSettingsAndOldFiltersStayDead) {
    Ref<IBaseFilter> old_source;
    bindSource(0, old_source);
    Ref<IAMVideoProcAmp> old_amp;
    ASSERT_EQ(old_source->QueryInterface(IID_IAMVideoProcAmp, old_amp.outVoid()), S_OK);
    // Moves the gain away from its default of 10, so that the final check can tell a restored
    // setting from one that was kept.
    ASSERT_EQ(old_amp->Set(VideoProcAmp_Gain, 50, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(old_amp->Set(VideoProcAmp_Gain, 50, VideoProcAmp_Flags_Auto), E_INVALIDARG) << "no automatic gain";
    EXPECT_EQ(old_amp->Set(VideoProcAmp_Gain, 101, VideoProcAmp_Flags_Manual), E_INVALIDARG);

    ASSERT_TRUE(dshow::sim::command("unplug a"));
    ASSERT_TRUE(dshow::sim::command("replug a"));
    LONG value = 0;
    LONG flags = 0;
    // The device is back, but a filter bound before the unplug stays disconnected; a caller has to
    // enumerate and bind again.
    EXPECT_EQ(old_amp->Get(VideoProcAmp_Gain, &value, &flags), HRESULT_DEVICE_NOT_CONNECTED);

    Ref<IBaseFilter> source;
    bindSource(0, source);
    Ref<IAMVideoProcAmp> amp;
    ASSERT_EQ(source->QueryInterface(IID_IAMVideoProcAmp, amp.outVoid()), S_OK);
    ASSERT_EQ(amp->Get(VideoProcAmp_Gain, &value, &flags), S_OK);
    EXPECT_EQ(value, 10);
}

TEST_F(DshowTest, InjectedFaultsFailTheNamedCallOnly) {
    dshow::sim::injectFault("CoCreateInstance(FilterGraph)", E_OUTOFMEMORY, 1);
    dshow::sim::injectFault("QueryInterface(IMediaControl)", E_NOINTERFACE);
    Ref<IGraphBuilder> graph;
    Ref<ICaptureGraphBuilder2> builder;
    // Goes first to show that a fault set for the filter graph leaves the creation of another
    // class alone.
    EXPECT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                               builder.outVoid()),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.outVoid()),
              E_OUTOFMEMORY);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.outVoid()),
              S_OK);
    Ref<IMediaControl> control;
    EXPECT_EQ(graph->QueryInterface(IID_IMediaControl, control.outVoid()), E_NOINTERFACE);
    Ref<IMediaEventEx> events;
    EXPECT_EQ(graph->QueryInterface(IID_IMediaEventEx, events.outVoid()), S_OK);

    std::string error;
    // The fields are a hexadecimal result, a count and the name of the call, which may contain
    // spaces. The next line fails because "zz" is not hexadecimal.
    EXPECT_TRUE(dshow::sim::command("fault 80004005 2 IGraphBuilder::AddFilter(Sample Grabber)", &error)) << error;
    EXPECT_FALSE(dshow::sim::command("fault zz 1 X", &error));
    EXPECT_FALSE(dshow::sim::command("stall maybe a", &error));
    EXPECT_FALSE(dshow::sim::command("unplug nobody", &error));
    EXPECT_NE(error.find("no device with id 'nobody'"), std::string::npos);
}

TEST_F(DshowTest, ScenarioErrorsAreReportedAndChangeNothing) {
    // Each pair is a scenario and a fragment its error text must contain. Matching a fragment ties
    // the refusal to the intended cause without fixing the whole wording.
    const char* bad[][2] = {
        {"{", "not valid JSON"},
        {R"({"devices": {}})", "\"devices\" array"},
        {R"({"devices": [{"name": "x"}]})", "formats must be a non-empty array"},
        {R"({"devices": [{"name": "x", "formats": [{"width": 0, "height": 4}]}]})", "width must lie in"},
        {R"({"devices": [{"name": "x", "formats": [{"width": 4, "height": 4}], "colour": 1}]})", "unknown key \"colour\""},
        {R"({"devices": [{"formats": [{"width": 4, "height": 4}]}]})", "needs an id or a name"},
        {R"({"devices": [{"name": "x", "formats": [{"width": 4, "height": 4}],
            "gain": {"min": 5, "max": 1}}]})", "min <= default <= max"},
    };
    for (const auto& [text, message] : bad) {
        try {
            dshow::sim::loadScenario(text);
            // Reached when loadScenario does not throw. The loop goes on, so one run reports every
            // scenario that was wrongly accepted.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    Ref<IBaseFilter> still_there;
    // Binding index 1 works only if the cameras from SetUp are still listed after all the refused
    // loads.
    bindSource(1, still_there);
}

// The scenario file the environment names is read only when it is a regular file: a FIFO there
// gives no devices at once instead of holding the first enumeration.
TEST_F(DshowTest, AScenarioFifoGivesNoDevicesWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "scenario.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv(dshow::sim::kScenarioVariable, fifo.c_str(), 1);
    // Drops the fixture's cameras after the variable is set, so the enumeration below has to turn
    // to the file it names.
    dshow::sim::reset();
    // The result carries both whether the call came back in time and what it returned, so a wait
    // and an unexpected device fail separately. The function returns false instead of using
    // ASSERT, which cannot be used where a value is returned.
    const auto listed = vrex::testing::callReleasingFifo<bool>(fifo, [] {
        Ref<ICreateDevEnum> devices;
        Ref<IEnumMoniker> monikers;
        if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             devices.outVoid()) != S_OK ||
            devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0) != S_OK) {
            return false;
        }
        Ref<IMoniker> moniker;
        return monikers->Next(1, moniker.out(), nullptr) == S_OK;
    });
    ::unsetenv(dshow::sim::kScenarioVariable);
    EXPECT_TRUE(listed.returned_in_time) << "the enumeration waited for the FIFO";
    EXPECT_FALSE(listed.value) << "a device came from the FIFO";
}

TEST_F(DshowTest, ControlFileSteersFromOutside) {
    // The process id keeps test processes that run at the same time from steering each other.
    const auto path = std::filesystem::temp_directory_path() / ("dshow_control_" + std::to_string(::getpid()));
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the next enumeration.
    std::ofstream(path) << "unplug a\n";
    ::setenv(dshow::sim::kControlVariable, path.c_str(), 1);
    Ref<ICreateDevEnum> devices;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               devices.outVoid()),
              S_OK);
    // Makes a new enumerator on each call, so every count reflects the devices plugged in at that
    // moment. With none the pointer stays null and the result is 0.
    auto count = [&] {
        Ref<IEnumMoniker> monikers;
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0);
        int n = 0;
        for (;;) {
            Ref<IMoniker> moniker;
            if (monikers.p == nullptr || monikers->Next(1, moniker.out(), nullptr) != S_OK) break;
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(), 1);
    // Appends, so the earlier unplug line stays in place; the count rises from 1 to 2 without any
    // direct call into the simulator.
    std::ofstream(path, std::ios::app) << "replug a\n";
    EXPECT_EQ(count(), 2);
    ::unsetenv(dshow::sim::kControlVariable);
    std::filesystem::remove(path);
}

}  // namespace
