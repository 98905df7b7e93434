// DunmoreDevice: construction, connection and the capture graph.
#include "DunmoreDevice.h"

#include <spdlog/spdlog.h>

namespace vrex::dunmore {
namespace {

// The grabber's callback object. The grabber holds the only lasting reference; the device detaches
// it (SetCallback with null) before it lets the grabber go, and stops the graph before that, so the
// plain device pointer is never used after the device is gone.
class SampleGrabberCallback final : public ISampleGrabberCB {
public:
    explicit SampleGrabberCallback(DunmoreDevice* device) : device_(device) {}

    // Answers for the two interfaces this object implements. A successful query adds a reference
    // that the caller must release; an unknown interface yields a null pointer.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *object = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is kept in a local because the member no longer exists after the delete.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // Reports success whatever onSampleCB returns, so a sample the device rejects is dropped
    // without signalling a failure to the grabber.
    HRESULT SampleCB(double, IMediaSample* sample) override {
        if (device_ != nullptr) device_->onSampleCB(sample);
        return S_OK;
    }
    HRESULT BufferCB(double, BYTE* buffer, LONG length) override {
        if (device_ != nullptr && buffer != nullptr && length > 0) device_->onBufferCB(buffer, length);
        return S_OK;
    }

private:
    // Private, so that the object can end only through Release and cannot be placed on the stack
    // or deleted directly.
    ~SampleGrabberCallback() = default;

    DunmoreDevice* device_;
    // Starts at one for the creator's own reference, which installCallback gives back.
    std::atomic<ULONG> references_{1};
};

// Takes the pointer by reference and nulls it, which makes the teardown paths repeatable: a second
// pass finds null and does nothing.
template <typename T>
void releaseAndClear(T*& pointer) {
    if (pointer != nullptr) pointer->Release();
    pointer = nullptr;
}

}  // namespace

// Does not throw or open the camera when COM is unavailable; the failure is logged and remembered,
// and connect then refuses. Usable and owned are kept apart because the first permits connecting
// while the second decides whether the destructor calls CoUninitialize.
DunmoreDevice::DunmoreDevice(const std::string& device_id)
    : device_id_(device_id), device_index_(parseDeviceIndex(device_id)) {
    info_.device_id = device_id;
    info_.device_name = "USB Camera " + device_id;
    info_.manufacturer = "Generic";
    const ComInitialization com = initializeCom();
    com_ready_ = com.usable;
    com_owned_ = com.owned;
    if (!com.usable) spdlog::error("{}:Failed to initialize COM: HRESULT=0x{}", id(), hresultHex(com.result));
}

DunmoreDevice::~DunmoreDevice() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Stops the graph and detaches the grabber callback first, so no further sample reaches
        // the device while the rest is dismantled.
        tearDownLocked();
        // A delivery thread can outlive the connection (a stop made on that thread, or a stop
        // while not connected); it must be ended here, never left joinable.
        stop_requested_ = true;
        wakeFrameWaiters();
        if (capture_thread_.joinable()) {
            if (capture_thread_.get_id() == std::this_thread::get_id()) {
                // Destroyed from its own delivery callback: the thread ends once the callback
                // returns, without touching this object again.
                if (delivery_control_) delivery_control_->device_destroyed = true;
                // Destroying a std::thread that is still joinable terminates the process, and a
                // thread cannot join itself, so detaching is what remains in this case.
                capture_thread_.detach();
            } else {
                capture_thread_.join();
            }
        }
    }
    // Comes after every interface pointer has been released by tearDownLocked, because COM objects
    // must not be used once COM is shut down. The lock scope above has closed by then, so mutex_
    // is not held when it is destroyed.
    if (com_owned_) CoUninitialize();
}

void DunmoreDevice::recordError(CameraErrorCode code, std::string message, HRESULT native) {
    setLastError(code, std::move(message), kErrorSource, static_cast<long long>(native));
}

// Puts the decoded HRESULT into the message text and also passes it on as the native code.
void DunmoreDevice::recordCallError(const char* prefix, HRESULT hr) {
    recordError(CameraErrorCode::OperationFailed, std::string(prefix) + hresultToString(hr), hr);
}

void DunmoreDevice::setDeviceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(info_mutex_);
    info_.device_name = name;
}

CameraInfo DunmoreDevice::getInfo() const {
    std::lock_guard<std::mutex> lock(info_mutex_);
    return info_;
}

// Needs both the graph and the source filter, so a connect that fails and releases them reads as
// not connected even though the status is Error rather than Disconnected. Methods already holding
// mutex_ call this, which relies on the mutex being recursive.
bool DunmoreDevice::isConnected() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return graph_builder_ != nullptr && source_filter_ != nullptr && status_.load() != CameraStatus::Disconnected;
}

CameraStatus DunmoreDevice::getStatus() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return status_.load();
}

// Runs three stages: create the graph objects, bind the camera at device_index_, then build the
// filter chain. A failing stage releases what the earlier ones acquired, so a later connect starts
// from empty pointers. Calling it on a connected device with a built graph succeeds without doing
// anything.
bool DunmoreDevice::connect() {
    clearLastError();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!com_ready_) {
        status_ = CameraStatus::Error;
        recordError(CameraErrorCode::OperationFailed, "COM is not available for DirectShow camera");
        return false;
    }
    if (isConnected()) {
        if (graph_built_) return true;
        // A source without a built graph is a half-finished connection; it is taken down
        // completely before starting again.
        disconnect();
    }
    const auto fail = [&](CameraErrorCode fallback_code, const char* fallback) {
        status_ = CameraStatus::Error;
        graph_built_ = false;
        // The stages record detailed errors themselves, so the general text is used only when none
        // was set.
        if (getLastError().code == CameraErrorCode::None) recordError(fallback_code, fallback);
        return false;
    };
    if (!createFilterGraph()) return fail(CameraErrorCode::OperationFailed, "Failed to create DirectShow filter graph");
    if (!bindDeviceByIndex()) {
        // The source filter is not released here, since bindDeviceByIndex leaves it null when
        // binding fails.
        releaseGraphInterfaces();
        releaseAndClear(graph_builder_);
        return fail(CameraErrorCode::DeviceOpenFailed, "Failed to connect to DirectShow device");
    }
    if (!buildGraph()) {
        // Releasing the graph also drops filters that buildGraph had added before it failed, which
        // is why that method can simply return.
        releaseGraphInterfaces();
        releaseAndClear(source_filter_);
        releaseAndClear(graph_builder_);
        return fail(CameraErrorCode::OperationFailed, "Failed to build DirectShow graph");
    }
    friendly_name_ = getFriendlyNameByIndex(device_index_);
    // An empty name leaves the description as it was: either the name found while binding or the
    // default set by the constructor.
    if (!friendly_name_.empty()) setDeviceName(friendly_name_);
    status_ = CameraStatus::Connected;
    clearLastError();
    return true;
}

// Cleans up after itself on each failure, because connect releases nothing when this stage fails.
// The media control interface is required to run the graph; the event interface is optional and
// its absence is just logged.
bool DunmoreDevice::createFilterGraph() {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&graph_builder_));
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to create Filter Graph: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CoCreateInstance(FilterGraph) failed: ", hr);
        return false;
    }
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          reinterpret_cast<void**>(&capture_builder_));
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to create Capture Graph Builder: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CoCreateInstance(CaptureGraphBuilder2) failed: ", hr);
        releaseAndClear(graph_builder_);
        return false;
    }
    // Ties the capture builder to this graph; without it the builder would create a graph of its
    // own, and the filters added in buildGraph would not be in it.
    hr = capture_builder_->SetFiltergraph(graph_builder_);
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to set filter graph: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("ICaptureGraphBuilder2::SetFiltergraph failed: ", hr);
        releaseAndClear(capture_builder_);
        releaseAndClear(graph_builder_);
        return false;
    }
    hr = graph_builder_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&media_control_));
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to get Media Control: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("QueryInterface(IMediaControl) failed: ", hr);
        releaseAndClear(capture_builder_);
        releaseAndClear(graph_builder_);
        return false;
    }
    hr = graph_builder_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&media_event_));
    if (FAILED(hr)) spdlog::warn("{}:Failed to get Media Event (non-critical): HRESULT={}", id(), hresultDetail(hr));
    return true;
}

// Walks the system's video-input devices and opens the one at device_index_. The index is a
// position in the current enumeration, so it can point to another camera after devices are added
// or removed.
bool DunmoreDevice::bindDeviceByIndex() {
    ComRef<ICreateDevEnum> devices;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  devices.outVoid());
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to create Device Enumerator: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CoCreateInstance(SystemDeviceEnum) failed: ", hr);
        return false;
    }
    ComRef<IEnumMoniker> monikers;
    hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0);
    // With no video devices the call returns S_FALSE and a null enumerator, which FAILED does not
    // catch; hence the separate null test.
    if (FAILED(hr) || !monikers) {
        spdlog::error("{}:Failed to create Video Input Device Enumerator: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CreateClassEnumerator(VideoInputDeviceCategory) failed: ", hr);
        return false;
    }
    ComRef<IMoniker> moniker;
    // The position also advances on continue: for index 2 the first two devices are passed over
    // and the third is bound. An index that is negative or beyond the list matches nothing and
    // ends in the error below the loop.
    for (int position = 0; monikers->Next(1, moniker.out(), nullptr) == S_OK; ++position) {
        if (position != device_index_) continue;
        ComRef<IPropertyBag> bag;
        // Reading the name is a side step; neither a missing property bag nor an exception from
        // the conversion keeps the camera from being opened.
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid()))) {
            std::string name;
            try {
                if (readTextProperty(bag.get(), u"FriendlyName", name)) {
                    friendly_name_ = name;
                    setDeviceName(name);
                }
            } catch (const std::exception&) {
                // the name is optional here
            }
        }
        // Creates the actual capture filter. The reference goes to source_filter_, to be released
        // by connect on a later failure or by tearDownLocked.
        hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&source_filter_));
        if (FAILED(hr)) {
            source_filter_ = nullptr;
            recordCallError("IMoniker::BindToObject failed: ", hr);
            return false;
        }
        return true;
    }
    spdlog::error("{}:Failed to find device at index: {}", id(), device_index_);
    recordError(CameraErrorCode::DeviceOpenFailed,
                "Failed to find DirectShow device at index " + std::to_string(device_index_));
    return false;
}

// Assembles source, sample grabber and null renderer, then fetches the optional control
// interfaces. Filters have to be in the graph before RenderStream can connect them. On failure it
// returns with the graph partly filled and leaves the cleanup to connect.
bool DunmoreDevice::buildGraph() {
    if (graph_builder_ == nullptr || source_filter_ == nullptr || capture_builder_ == nullptr) {
        spdlog::error("{}:buildGraph: Missing required components", id());
        recordError(CameraErrorCode::Internal, "DirectShow graph is missing required components");
        return false;
    }
    if (graph_built_) {
        tearDownDownstream(source_filter_);
        graph_built_ = false;
    }
    HRESULT hr = graph_builder_->AddFilter(source_filter_, u"Video Capture");
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to add source filter: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("IGraphBuilder::AddFilter(source) failed: ", hr);
        return false;
    }
    ComRef<IBaseFilter> grabber;
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, grabber.outVoid());
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to create Sample Grabber: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CoCreateInstance(SampleGrabber) failed: ", hr);
        return false;
    }
    hr = graph_builder_->AddFilter(grabber.get(), u"Sample Grabber");
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to add Sample Grabber filter: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("IGraphBuilder::AddFilter(SampleGrabber) failed: ", hr);
        return false;
    }
    hr = grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sample_grabber_));
    if (FAILED(hr)) {
        sample_grabber_ = nullptr;
        spdlog::error("{}:Failed to get ISampleGrabber: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("QueryInterface(ISampleGrabber) failed: ", hr);
        return false;
    }
    // Fixes the format at the grabber's input before the pins are connected, so that RenderStream
    // has to insert converters if the camera delivers something else. The three-channel frame
    // cache and the reading of a VIDEOINFOHEADER depend on this choice.
    AM_MEDIA_TYPE wanted{};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_RGB24;
    wanted.formattype = FORMAT_VideoInfo;
    hr = sample_grabber_->SetMediaType(&wanted);
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to set media type: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("ISampleGrabber::SetMediaType failed: ", hr);
        return false;
    }
    // Samples are taken in the callback, so the grabber does not need to keep a buffered copy of
    // its own.
    hr = sample_grabber_->SetBufferSamples(FALSE);
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to set buffer samples: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("ISampleGrabber::SetBufferSamples failed: ", hr);
        return false;
    }
    // One-shot mode would end the stream after the first sample, while capture here is continuous.
    hr = sample_grabber_->SetOneShot(FALSE);
    if (FAILED(hr)) spdlog::warn("{}:Failed to set one shot mode: HRESULT={}", id(), hresultDetail(hr));
    // Ends the chain by discarding samples after the grabber has seen them; without an end point
    // of this kind a default renderer would open a video window.
    ComRef<IBaseFilter> renderer;
    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.outVoid());
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to create Null Renderer: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("CoCreateInstance(NullRenderer) failed: ", hr);
        return false;
    }
    hr = graph_builder_->AddFilter(renderer.get(), u"Null Renderer");
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to add Null Renderer: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("IGraphBuilder::AddFilter(NullRenderer) failed: ", hr);
        return false;
    }
    // Connects the source's capture pin through the grabber to the renderer, adding intermediate
    // filters such as decoders where the formats require it.
    hr = capture_builder_->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source_filter_, grabber.get(),
                                        renderer.get());
    if (FAILED(hr)) {
        spdlog::error("{}:Failed to render stream: HRESULT={}", id(), hresultDetail(hr));
        recordCallError("ICaptureGraphBuilder2::RenderStream failed: ", hr);
        return false;
    }
    hr = installCallback();
    // Not fatal, because startCapture installs a new callback before each run.
    if (FAILED(hr)) spdlog::error("{}:Failed to set callback: {}", id(), hr);
    // The three lookups from here on are optional: a camera lacking one of these interfaces still
    // streams. The pointer is reset to null on failure to mark the feature as absent.
    hr = capture_builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source_filter_, IID_IAMStreamConfig,
                                         reinterpret_cast<void**>(&stream_config_));
    if (FAILED(hr)) {
        stream_config_ = nullptr;
        spdlog::warn("{}:Failed to get Stream Config (settings may not work): {}", id(), hr);
    }
    hr = capture_builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source_filter_, IID_IAMVideoProcAmp,
                                         reinterpret_cast<void**>(&video_proc_amp_));
    if (FAILED(hr)) {
        video_proc_amp_ = nullptr;
        spdlog::warn("{}:Failed to get Video Proc Amp (gain/exposure may not work): {}", id(), hr);
    }
    hr = capture_builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source_filter_,
                                         IID_IAMCameraControl, reinterpret_cast<void**>(&camera_control_));
    if (FAILED(hr)) {
        camera_control_ = nullptr;
        spdlog::warn("{}:Failed to get Camera Control (exposure may not work): {}", id(), hr);
    }
    // Set last, so that each early return above leaves the graph marked as not built.
    graph_built_ = true;
    return true;
}

// Installs a fresh callback object; the grabber keeps the only reference.
HRESULT DunmoreDevice::installCallback() {
    // The count goes from 1 at creation to 2 when the grabber takes its reference, and back to 1
    // with the Release. If SetCallback fails, that Release brings it to 0 and the object deletes
    // itself. sample_grabber_ must not be null.
    auto* callback = new SampleGrabberCallback(this);
    // The 0 selects SampleCB, which passes the media sample with its timestamp, rather than
    // BufferCB.
    const HRESULT hr = sample_grabber_->SetCallback(callback, 0);
    callback->Release();
    return hr;
}

// Removes everything connected behind the given filter, deepest first, but keeps the filter
// itself. For source, decoder, grabber and renderer, the recursion removes the renderer, then the
// grabber, then the decoder, and the source stays in the graph.
void DunmoreDevice::tearDownDownstream(IBaseFilter* filter) {
    if (filter == nullptr || graph_builder_ == nullptr) return;
    ComRef<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.out())) || !pins) return;
    pins->Reset();
    ComRef<IPin> pin;
    while (pins->Next(1, pin.out(), nullptr) == S_OK) {
        PIN_DIRECTION direction = PINDIR_INPUT;
        // Following output pins alone keeps the recursion moving downstream; an input pin would
        // lead back to the filter it came from.
        if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT) continue;
        ComRef<IPin> other;
        if (FAILED(pin->ConnectedTo(other.out())) || !other) continue;
        PIN_INFO info{};
        if (SUCCEEDED(other->QueryPinInfo(&info)) && info.pFilter != nullptr) {
            tearDownDownstream(info.pFilter);
            // Disconnect breaks just the side it is given, so both ends of the connection need
            // their own call.
            graph_builder_->Disconnect(other.get());
            graph_builder_->Disconnect(pin.get());
            graph_builder_->RemoveFilter(info.pFilter);
            // QueryPinInfo added a reference to the filter it returned; this gives it back.
            info.pFilter->Release();
        }
    }
}

// Releases the interfaces obtained from the graph and resets the frame state for the next
// connection. graph_builder_ and source_filter_ are left to the callers, which release them
// afterwards.
void DunmoreDevice::releaseGraphInterfaces() {
    releaseAndClear(camera_control_);
    releaseAndClear(video_proc_amp_);
    releaseAndClear(stream_config_);
    releaseAndClear(media_event_);
    releaseAndClear(media_control_);
    // Makes the grabber drop its callback object, and with it the plain pointer to this device,
    // before the grabber is released.
    if (sample_grabber_ != nullptr) sample_grabber_->SetCallback(nullptr, 0);
    releaseAndClear(sample_grabber_);
    releaseAndClear(capture_builder_);
    std::lock_guard<std::mutex> frame_lock(frame_mutex_);
    // Clearing the geometry forces the next startCapture to read it again and makes onSampleCB
    // refuse samples until then.
    media_info_ = ConnectedMediaInfo{};
    has_frame_ = false;
    // The three counters have to be reset together. If a consumer stayed at 8 while frame_seq_
    // restarted at 0, it would ignore the first eight frames of the new connection.
    frame_seq_ = 0;
    async_seq_ = 0;
    capture_seq_ = 0;
    last_timestamp_us_ = 0;
}

// The shared part of disconnect and destruction; mutex_ held.
void DunmoreDevice::tearDownLocked() {
    // Runs while the status still says connected, since stopCapture does nothing on a disconnected
    // device; for the same reason the status changes last.
    stopCapture();
    // Covers the case where stopCapture returned early because the device did not count as
    // connected although a control interface exists.
    if (media_control_ != nullptr) media_control_->Stop();
    // Needs a live graph to disconnect pins and remove filters, so it precedes the release of
    // graph_builder_.
    if (graph_builder_ != nullptr && source_filter_ != nullptr) tearDownDownstream(source_filter_);
    releaseGraphInterfaces();
    releaseAndClear(graph_builder_);
    releaseAndClear(source_filter_);
    graph_built_ = false;
    status_ = CameraStatus::Disconnected;
}

// Can be repeated or called without a connection: the pointers are then null, the steps are
// skipped, and the result is still true.
bool DunmoreDevice::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tearDownLocked();
    return true;
}

}  // namespace vrex::dunmore
