// Pins, the filter base, media samples and the three filters: the simulated capture source with
// its streaming thread, the sample grabber and the null renderer.
#include "Filters.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

namespace dshow::detail {

// ---------------------------------------------------------------------------------------------
// Pins

PinBase::PinBase(FilterBase& owner, PIN_DIRECTION direction, std::u16string name, bool capture)
    : owner_(owner), direction_(direction), name_(std::move(name)), capture_(capture) {}

HRESULT PinBase::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    const HRESULT hr = answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IPin, this}});
    if (hr != E_NOINTERFACE) return hr;
    return queryExtra(riid, object);
}

HRESULT PinBase::queryExtra(REFIID, void** object) {
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG PinBase::AddRef() { return owner_.addRef(); }
ULONG PinBase::Release() { return owner_.release(); }

bool PinBase::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_ != nullptr;
}

bool PinBase::connectionFormat(VideoFormat& format) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_ == nullptr) return false;
    format = format_;
    return true;
}

HRESULT PinBase::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* type) {
    if (receive_pin == nullptr) return E_POINTER;
    if (direction_ != PINDIR_OUTPUT) return E_UNEXPECTED;
    if (owner_.running()) return VFW_E_NOT_STOPPED;
    if (connected()) return VFW_E_ALREADY_CONNECTED;
    auto* other = dynamic_cast<PinBase*>(receive_pin);
    if (other == nullptr) return VFW_E_NO_INTERFACE;
    VideoFormat format;
    if (!offeredFormat(format)) return VFW_E_NO_ACCEPTABLE_TYPES;
    VideoFormat wanted;
    if (type != nullptr && readMediaType(*type, wanted) && !wanted.sameGeometry(format)) {
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    AM_MEDIA_TYPE offer;
    fillMediaType(format, offer);
    const HRESULT hr = other->ReceiveConnection(this, &offer);
    CoTaskMemFree(offer.pbFormat);
    if (FAILED(hr)) return hr;
    other->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = other;
    format_ = format;
    return S_OK;
}

HRESULT PinBase::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
    if (connector == nullptr || type == nullptr) return E_POINTER;
    if (direction_ != PINDIR_INPUT) return E_UNEXPECTED;
    if (owner_.running()) return VFW_E_NOT_STOPPED;
    if (connected()) return VFW_E_ALREADY_CONNECTED;
    auto* other = dynamic_cast<PinBase*>(connector);
    VideoFormat format;
    if (other == nullptr || !readMediaType(*type, format)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (!accepts(format)) return VFW_E_TYPE_NOT_ACCEPTED;
    other->AddRef();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = other;
        format_ = format;
    }
    upstreamFormatChanged(format);
    return S_OK;
}

HRESULT PinBase::Disconnect() {
    if (owner_.running()) return VFW_E_NOT_STOPPED;
    PinBase* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        peer_ = nullptr;
    }
    if (peer == nullptr) return S_FALSE;
    peer->Release();
    return S_OK;
}

void PinBase::dropPeer() {
    PinBase* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        peer_ = nullptr;
    }
    if (peer != nullptr) peer->Release();
}

HRESULT PinBase::ConnectedTo(IPin** pin) {
    if (pin == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *pin = peer_;
    if (peer_ == nullptr) return VFW_E_NOT_CONNECTED;
    peer_->AddRef();
    return S_OK;
}

HRESULT PinBase::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    VideoFormat format;
    if (!connectionFormat(format)) {
        *type = AM_MEDIA_TYPE{};
        return VFW_E_NOT_CONNECTED;
    }
    fillMediaType(format, *type);
    return S_OK;
}

HRESULT PinBase::QueryPinInfo(PIN_INFO* info) {
    if (info == nullptr) return E_POINTER;
    info->pFilter = &owner_;
    owner_.AddRef();
    info->dir = direction_;
    const std::size_t length = std::min<std::size_t>(name_.size(), MAX_PIN_NAME - 1);
    std::memcpy(info->achName, name_.data(), length * sizeof(WCHAR));
    info->achName[length] = 0;
    return S_OK;
}

HRESULT PinBase::QueryDirection(PIN_DIRECTION* direction) {
    if (direction == nullptr) return E_POINTER;
    *direction = direction_;
    return S_OK;
}

void PinBase::deliver(IMediaSample* sample) {
    PinBase* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        if (peer != nullptr) peer->AddRef();
    }
    if (peer == nullptr) return;
    peer->receive(sample);
    peer->Release();
}

HRESULT PinBase::renegotiate(const VideoFormat& format) {
    PinBase* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        if (peer != nullptr) peer->AddRef();
    }
    if (peer == nullptr) return S_OK;
    HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
    if (peer->accepts(format)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            format_ = format;
        }
        {
            std::lock_guard<std::mutex> lock(peer->mutex_);
            peer->format_ = format;
        }
        peer->upstreamFormatChanged(format);
        hr = S_OK;
    }
    peer->Release();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Filter base

namespace {

class PinEnumerator final : public IEnumPins, public ObjectBase {
public:
    explicit PinEnumerator(FilterBase& filter) : filter_(filter), pins_(filter.pins()) { filter_.AddRef(); }
    ~PinEnumerator() override { filter_.Release(); }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IEnumPins, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (pins == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG done = 0;
        while (done < count && position_ < pins_.size()) {
            pins_[position_]->AddRef();
            pins[done++] = pins_[position_++];
        }
        if (fetched != nullptr) *fetched = done;
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        position_ = std::min<std::size_t>(pins_.size(), position_ + count);
        return position_ < pins_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }

private:
    FilterBase& filter_;
    std::vector<PinBase*> pins_;
    std::size_t position_ = 0;
};

}  // namespace

FilterBase::~FilterBase() {
    for (auto& pin : pins_) pin->dropPeer();
}

HRESULT FilterBase::QueryInterface(REFIID riid, void** object) {
    return answerQuery(riid, object, {{&IID_IUnknown, static_cast<IBaseFilter*>(this)}, {&IID_IBaseFilter, this}});
}

PinBase& FilterBase::addPin(std::unique_ptr<PinBase> pin) {
    pins_.push_back(std::move(pin));
    return *pins_.back();
}

std::vector<PinBase*> FilterBase::pins() const {
    std::vector<PinBase*> out;
    for (const auto& pin : pins_) out.push_back(pin.get());
    return out;
}

IFilterGraph* FilterBase::graph() const {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    return graph_;
}

HRESULT FilterBase::Run(REFERENCE_TIME) {
    if (running()) return S_OK;
    const HRESULT hr = onRun();
    if (FAILED(hr)) return hr;
    state_ = State_Running;
    return S_OK;
}

HRESULT FilterBase::Pause() {
    if (running()) onStop();
    state_ = State_Paused;
    return S_OK;
}

HRESULT FilterBase::Stop() {
    if (running()) onStop();
    state_ = State_Stopped;
    return S_OK;
}

HRESULT FilterBase::GetState(DWORD, FILTER_STATE* state) {
    if (state == nullptr) return E_POINTER;
    *state = static_cast<FILTER_STATE>(state_.load());
    return S_OK;
}

HRESULT FilterBase::EnumPins(IEnumPins** pins) {
    if (pins == nullptr) return E_POINTER;
    *pins = new PinEnumerator(*this);
    return S_OK;
}

HRESULT FilterBase::FindPin(LPCWSTR id, IPin** pin) {
    if (id == nullptr || pin == nullptr) return E_POINTER;
    *pin = nullptr;
    for (auto* candidate : pins()) {
        PIN_INFO info;
        candidate->QueryPinInfo(&info);
        info.pFilter->Release();
        if (std::u16string_view(info.achName) == std::u16string_view(id)) {
            candidate->AddRef();
            *pin = candidate;
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT FilterBase::JoinFilterGraph(IFilterGraph* graph, LPCWSTR) {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    graph_ = graph;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Media samples

namespace {

class MediaSample final : public IMediaSample, public ObjectBase {
public:
    MediaSample(std::vector<BYTE> buffer, LONG length, std::optional<REFERENCE_TIME> start, REFERENCE_TIME duration)
        : buffer_(std::move(buffer)), length_(length), start_(start), duration_(duration) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IMediaSample, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT GetPointer(BYTE** buffer) override {
        if (buffer == nullptr) return E_POINTER;
        *buffer = buffer_.data();
        return S_OK;
    }
    LONG GetSize() override { return static_cast<LONG>(buffer_.size()); }
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
        if (start == nullptr || end == nullptr) return E_POINTER;
        if (!start_) return VFW_E_SAMPLE_TIME_NOT_SET;
        *start = *start_;
        *end = *start_ + duration_;
        return S_OK;
    }
    LONG GetActualDataLength() override { return length_; }

private:
    std::vector<BYTE> buffer_;
    LONG length_;
    std::optional<REFERENCE_TIME> start_;
    REFERENCE_TIME duration_;
};

// ---------------------------------------------------------------------------------------------
// Null renderer

class NullRendererFilter final : public FilterBase {
public:
    NullRendererFilter() { addPin(std::make_unique<PinBase>(*this, PINDIR_INPUT, u"In")); }
};

// ---------------------------------------------------------------------------------------------
// Sample grabber

class SampleGrabberFilter final : public FilterBase, public ISampleGrabber {
public:
    SampleGrabberFilter() {
        input_ = &addPin(std::make_unique<InputPin>(*this));
        output_ = &addPin(std::make_unique<OutputPin>(*this));
    }
    ~SampleGrabberFilter() override {
        if (callback_ != nullptr) callback_->Release();
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object,
                           {{&IID_IUnknown, static_cast<IBaseFilter*>(this)},
                            {&IID_IBaseFilter, static_cast<IBaseFilter*>(this)},
                            {&IID_ISampleGrabber, static_cast<ISampleGrabber*>(this)}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT SetOneShot(BOOL one_shot) override {
        if (const HRESULT injected = fault("ISampleGrabber::SetOneShot"); injected != S_OK) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        one_shot_ = one_shot != FALSE;
        one_shot_done_ = false;
        return S_OK;
    }

    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
        if (const HRESULT injected = fault("ISampleGrabber::SetMediaType"); injected != S_OK) return injected;
        if (type == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        major_ = type->majortype;
        subtype_ = type->subtype;
        format_type_ = type->formattype;
        return S_OK;
    }

    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
        if (type == nullptr) return E_POINTER;
        if (const HRESULT injected = fault("ISampleGrabber::GetConnectedMediaType"); injected != S_OK) return injected;
        return input_->ConnectionMediaType(type);
    }

    HRESULT SetBufferSamples(BOOL buffer_them) override {
        if (const HRESULT injected = fault("ISampleGrabber::SetBufferSamples"); injected != S_OK) return injected;
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_samples_ = buffer_them != FALSE;
        return S_OK;
    }

    HRESULT GetCurrentBuffer(LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT GetCurrentSample(IMediaSample**) override { return E_NOTIMPL; }

    HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) override {
        if (const HRESULT injected = fault("ISampleGrabber::SetCallback"); injected != S_OK) return injected;
        if (which != 0 && which != 1) return E_INVALIDARG;
        if (callback != nullptr) callback->AddRef();
        ISampleGrabberCB* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = callback_;
            callback_ = callback;
            which_ = which;
        }
        if (old != nullptr) old->Release();
        return S_OK;
    }

private:
    class InputPin final : public PinBase {
    public:
        explicit InputPin(SampleGrabberFilter& grabber) : PinBase(grabber, PINDIR_INPUT, u"Input"), grabber_(grabber) {}
        bool accepts(const VideoFormat& format) override { return grabber_.accepts(format); }
        void receive(IMediaSample* sample) override { grabber_.onSample(sample); }

    protected:
        void upstreamFormatChanged(const VideoFormat& format) override { grabber_.output_->renegotiate(format); }

    private:
        SampleGrabberFilter& grabber_;
    };

    class OutputPin final : public PinBase {
    public:
        explicit OutputPin(SampleGrabberFilter& grabber) : PinBase(grabber, PINDIR_OUTPUT, u"Output"), grabber_(grabber) {}
        bool offeredFormat(VideoFormat& format) override { return grabber_.input_->connectionFormat(format); }

    private:
        SampleGrabberFilter& grabber_;
    };

    bool accepts(const VideoFormat& format) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!(major_ == GUID_NULL) && !(major_ == MEDIATYPE_Video)) return false;
        if (!(subtype_ == GUID_NULL) && !(subtype_ == format.subtype)) return false;
        return format_type_ == GUID_NULL || format_type_ == FORMAT_VideoInfo;
    }

    void onSample(IMediaSample* sample) {
        ISampleGrabberCB* callback = nullptr;
        LONG which = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (one_shot_ && one_shot_done_) return;
            one_shot_done_ = true;
            callback = callback_;
            which = which_;
            if (callback != nullptr) callback->AddRef();
        }
        if (callback != nullptr) {
            REFERENCE_TIME start = 0;
            REFERENCE_TIME end = 0;
            const double time = SUCCEEDED(sample->GetTime(&start, &end)) ? static_cast<double>(start) / 1e7 : 0.0;
            if (which == 0) {
                callback->SampleCB(time, sample);
            } else {
                BYTE* buffer = nullptr;
                sample->GetPointer(&buffer);
                callback->BufferCB(time, buffer, sample->GetActualDataLength());
            }
            callback->Release();
        }
        output_->deliver(sample);
    }

    PinBase* input_ = nullptr;
    PinBase* output_ = nullptr;
    std::mutex mutex_;  // guards everything below
    GUID major_ = GUID_NULL;
    GUID subtype_ = GUID_NULL;
    GUID format_type_ = GUID_NULL;
    bool one_shot_ = false;
    bool one_shot_done_ = false;
    bool buffer_samples_ = false;
    ISampleGrabberCB* callback_ = nullptr;
    LONG which_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Colour converter: packed YUY2 in, top-down 24-bit RGB (blue, green, red) out.

class ColourConverterFilter final : public FilterBase {
public:
    ColourConverterFilter() {
        input_ = &addPin(std::make_unique<InputPin>(*this));
        output_ = &addPin(std::make_unique<OutputPin>(*this));
    }

    static VideoFormat rgbFor(const VideoFormat& yuy2) {
        VideoFormat rgb = yuy2;
        rgb.subtype = MEDIASUBTYPE_RGB24;
        rgb.height = yuy2.height < 0 ? yuy2.height : -yuy2.height;
        return rgb;
    }

private:
    class InputPin final : public PinBase {
    public:
        explicit InputPin(ColourConverterFilter& converter)
            : PinBase(converter, PINDIR_INPUT, u"XForm In"), converter_(converter) {}
        bool accepts(const VideoFormat& format) override { return format.subtype == MEDIASUBTYPE_YUY2; }
        void receive(IMediaSample* sample) override { converter_.convert(sample); }

    protected:
        void upstreamFormatChanged(const VideoFormat& format) override { converter_.output_->renegotiate(rgbFor(format)); }

    private:
        ColourConverterFilter& converter_;
    };

    class OutputPin final : public PinBase {
    public:
        explicit OutputPin(ColourConverterFilter& converter)
            : PinBase(converter, PINDIR_OUTPUT, u"XForm Out"), converter_(converter) {}
        bool offeredFormat(VideoFormat& format) override {
            VideoFormat input;
            if (!converter_.input_->connectionFormat(input)) return false;
            format = rgbFor(input);
            return true;
        }

    private:
        ColourConverterFilter& converter_;
    };

    static BYTE clampByte(double value) { return static_cast<BYTE>(std::clamp(value, 0.0, 255.0) + 0.5); }

    // Full-range conversion of every whole pixel pair the sample holds.
    void convert(IMediaSample* sample) {
        VideoFormat format;
        BYTE* in = nullptr;
        if (!input_->connectionFormat(format) || FAILED(sample->GetPointer(&in)) || in == nullptr) return;
        const LONG rows = format.height < 0 ? -format.height : format.height;
        const std::size_t pixels = static_cast<std::size_t>(format.width) * static_cast<std::size_t>(rows);
        const std::size_t pairs = std::min(pixels / 2, static_cast<std::size_t>(std::max<LONG>(sample->GetActualDataLength(), 0)) / 4);
        std::vector<BYTE> out(pixels * 3, 0);
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            const BYTE* yuyv = in + pair * 4;
            const double u = yuyv[1] - 128.0;
            const double v = yuyv[3] - 128.0;
            for (int k = 0; k < 2; ++k) {
                const double y = yuyv[k * 2];
                BYTE* bgr = out.data() + (pair * 2 + static_cast<std::size_t>(k)) * 3;
                bgr[0] = clampByte(y + 1.772 * u);
                bgr[1] = clampByte(y - 0.344136 * u - 0.714136 * v);
                bgr[2] = clampByte(y + 1.402 * v);
            }
        }
        REFERENCE_TIME start = 0;
        REFERENCE_TIME end = 0;
        std::optional<REFERENCE_TIME> time;
        if (SUCCEEDED(sample->GetTime(&start, &end))) time = start;
        auto* converted = new MediaSample(std::move(out), static_cast<LONG>(pairs * 6), time, end - start);
        output_->deliver(converted);
        converted->Release();
    }

    PinBase* input_ = nullptr;
    PinBase* output_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Capture source

namespace {

std::mutex g_running_mutex;
std::vector<SourceFilter*> g_running_sources;

struct PushRequest {
    sim::Sample sample;
    std::promise<bool> done;
};

HRESULT deviceGone() { return HRESULT_DEVICE_NOT_CONNECTED; }

}  // namespace

class SourceFilter final : public FilterBase {
public:
    SourceFilter(std::shared_ptr<SimDevice> device, unsigned generation)
        : device_(std::move(device)), generation_(generation) {
        pin_ = &addPin(std::make_unique<CapturePin>(*this));
    }

    ~SourceFilter() override {
        onStop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object,
                           {{&IID_IUnknown, static_cast<IBaseFilter*>(this)},
                            {&IID_IBaseFilter, this},
                            {&IID_IAMVideoProcAmp, device_->gain ? &proc_amp_ : nullptr},
                            {&IID_IAMCameraControl, device_->exposure ? &camera_control_ : nullptr}});
    }

    const std::string& deviceId() const { return device_->id; }
    bool manual() const { return device_->manual; }

    // Queues a pushed sample; called with g_running_mutex held, so the filter is alive.
    void queuePush(std::shared_ptr<PushRequest> request) {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        pushes_.push_back(std::move(request));
        stream_cv_.notify_all();
    }

protected:
    HRESULT onRun() override {
        if (!alive()) return deviceGone();
        if (thread_.joinable()) thread_.join();  // left by a stop made on the streaming thread
        {
            std::lock_guard<std::mutex> lock(stream_mutex_);
            stop_ = false;
        }
        thread_ = std::thread([this] { streamLoop(); });
        registerRunningSource(this);
        return S_OK;
    }

    // Returns only after the sample in progress (and its grabber callback) has finished, except
    // when called from that very thread.
    void onStop() override {
        unregisterRunningSource(this);
        {
            std::lock_guard<std::mutex> lock(stream_mutex_);
            stop_ = true;
            stream_cv_.notify_all();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    bool alive() const {
        std::lock_guard<std::mutex> lock(device_->mutex);
        return device_->plugged && device_->generation == generation_;
    }

    void streamLoop() {
        std::uint64_t sequence = 0;
        std::optional<REFERENCE_TIME> previous_time;
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            std::shared_ptr<PushRequest> push;
            {
                std::unique_lock<std::mutex> lock(stream_mutex_);
                if (device_->manual) {
                    stream_cv_.wait(lock, [&] { return stop_ || !pushes_.empty(); });
                } else {
                    stream_cv_.wait_until(lock, next_tick, [&] { return stop_; });
                }
                if (stop_) break;
                if (device_->manual) {
                    push = pushes_.front();
                    pushes_.pop_front();
                }
            }
            pollControl();
            VideoFormat format;
            bool stalled = false;
            TimestampMode timestamps = TimestampMode::Normal;
            std::optional<LONG> sample_bytes;
            bool is_alive = false;
            {
                std::lock_guard<std::mutex> lock(device_->mutex);
                is_alive = device_->plugged && device_->generation == generation_;
                format = device_->current;
                stalled = device_->stall;
                timestamps = device_->timestamps;
                sample_bytes = device_->sample_bytes;
            }
            const REFERENCE_TIME interval = std::max<REFERENCE_TIME>(format.avg_time_per_frame, 10'000);
            next_tick += std::chrono::microseconds(interval / 10);
            const auto now = std::chrono::steady_clock::now();
            if (next_tick < now) next_tick = now;
            if (!is_alive || (stalled && !push)) {
                if (push) push->done.set_value(false);
                continue;
            }
            std::optional<REFERENCE_TIME> start = static_cast<REFERENCE_TIME>(sequence) * interval;
            if (timestamps == TimestampMode::None) start.reset();
            if (timestamps == TimestampMode::Repeat && sequence % 2 == 1 && previous_time) start = previous_time;
            std::optional<LONG> length = sample_bytes;
            if (push) {
                start = push->sample.start_time;
                length = push->sample.length;
            }
            deliverSample(format, sequence, start, length, interval);
            previous_time = start;
            ++sequence;
            if (push) push->done.set_value(true);
        }
        std::lock_guard<std::mutex> lock(stream_mutex_);
        for (auto& request : pushes_) request->done.set_value(false);
        pushes_.clear();
    }

    // Fills the image with a pattern a test can read back: in image row y (from the top) every
    // pixel has green y & 0xFF and red x & 0xFF, and the first 8 bytes of the top row hold the
    // sample's sequence number.
    void deliverSample(const VideoFormat& format, std::uint64_t sequence, std::optional<REFERENCE_TIME> start,
                       std::optional<LONG> length, REFERENCE_TIME interval) {
        const std::uint64_t image_bytes = format.imageBytes();
        std::vector<BYTE> buffer(static_cast<std::size_t>(image_bytes), 0x80);
        const LONG rows = format.height < 0 ? -format.height : format.height;
        const bool bottom_up = format.height > 0;
        if (format.subtype == MEDIASUBTYPE_YUY2) {
            // Grey rows: luma y & 0xFF, neutral chroma; always top-down.
            const std::size_t row_bytes = static_cast<std::size_t>(format.width) * 2;
            for (LONG y = 0; y < rows; ++y) {
                BYTE* row = buffer.data() + static_cast<std::size_t>(y) * row_bytes;
                for (std::size_t i = 0; i < row_bytes; i += 2) {
                    row[i] = static_cast<BYTE>(y & 0xFF);
                    row[i + 1] = 128;
                }
            }
        } else if (format.subtype == MEDIASUBTYPE_RGB24) {
            const std::size_t row_bytes = static_cast<std::size_t>(format.width) * 3;
            for (LONG y = 0; y < rows; ++y) {
                BYTE* row = buffer.data() + static_cast<std::size_t>(bottom_up ? rows - 1 - y : y) * row_bytes;
                for (LONG x = 0; x < format.width; ++x) {
                    row[x * 3 + 0] = static_cast<BYTE>(sequence & 0xFF);
                    row[x * 3 + 1] = static_cast<BYTE>(y & 0xFF);
                    row[x * 3 + 2] = static_cast<BYTE>(x & 0xFF);
                }
                if (y == 0) std::memcpy(row, &sequence, std::min<std::size_t>(row_bytes, sizeof sequence));
            }
        }
        LONG actual = static_cast<LONG>(std::min<std::uint64_t>(image_bytes, 0x7FFFFFFF));
        if (length) actual = std::clamp<LONG>(*length, 0, actual);
        auto* sample = new MediaSample(std::move(buffer), actual, start, interval);
        pin_->deliver(sample);
        sample->Release();
    }

    // The capture pin, with the stream configuration of the device's formats.
    class CapturePin final : public PinBase, public IAMStreamConfig {
    public:
        explicit CapturePin(SourceFilter& source) : PinBase(source, PINDIR_OUTPUT, u"Capture", true), source_(source) {}

        HRESULT QueryInterface(REFIID riid, void** object) override { return PinBase::QueryInterface(riid, object); }
        ULONG AddRef() override { return PinBase::AddRef(); }
        ULONG Release() override { return PinBase::Release(); }

        bool offeredFormat(VideoFormat& format) override {
            std::lock_guard<std::mutex> lock(source_.device_->mutex);
            format = source_.device_->current;
            return true;
        }

        HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
            if (type == nullptr) return E_POINTER;
            *type = nullptr;
            if (const HRESULT injected = fault("IAMStreamConfig::GetFormat"); injected != S_OK) return injected;
            if (!source_.alive()) return deviceGone();
            VideoFormat format;
            offeredFormat(format);
            auto* record = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
            if (record == nullptr) return E_OUTOFMEMORY;
            fillMediaType(format, *record);
            *type = record;
            return S_OK;
        }

        // Accepts a size of the device's list at a frame rate within its range. Refused while the
        // graph runs; while stopped an existing connection takes the new format at once.
        HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
            if (const HRESULT injected = fault("IAMStreamConfig::SetFormat"); injected != S_OK) return injected;
            if (type == nullptr) return E_POINTER;
            if (!source_.alive()) return deviceGone();
            if (source_.running()) return VFW_E_WRONG_STATE;
            VideoFormat wanted;
            if (!readMediaType(*type, wanted)) return VFW_E_INVALIDMEDIATYPE;
            const LONG rows = wanted.height < 0 ? -wanted.height : wanted.height;
            const VideoFormat* match = nullptr;
            for (const auto& format : source_.device_->formats) {
                const LONG format_rows = format.height < 0 ? -format.height : format.height;
                if (format.subtype == wanted.subtype && format.width == wanted.width && format_rows == rows) {
                    match = &format;
                }
            }
            if (match == nullptr) return VFW_E_INVALIDMEDIATYPE;
            if (wanted.avg_time_per_frame <= 0) wanted.avg_time_per_frame = match->avg_time_per_frame;
            if (wanted.avg_time_per_frame < match->avg_time_per_frame - match->avg_time_per_frame / 1000) {
                return VFW_E_INVALIDMEDIATYPE;  // faster than the device can deliver this size
            }
            if (wanted.avg_time_per_frame > match->max_time_per_frame + match->max_time_per_frame / 1000) {
                return VFW_E_INVALIDMEDIATYPE;  // slower than the device goes
            }
            if (const HRESULT hr = renegotiate(wanted); FAILED(hr)) return hr;
            std::lock_guard<std::mutex> lock(source_.device_->mutex);
            source_.device_->current = wanted;
            return S_OK;
        }

        HRESULT GetNumberOfCapabilities(int* count, int* size) override {
            if (count == nullptr || size == nullptr) return E_POINTER;
            *count = static_cast<int>(source_.device_->formats.size());
            *size = static_cast<int>(sizeof(VIDEOINFOHEADER));
            return S_OK;
        }

    protected:
        HRESULT queryExtra(REFIID riid, void** object) override {
            if (source_.device_->stream_config && riid == IID_IAMStreamConfig) {
                AddRef();
                *object = static_cast<IAMStreamConfig*>(this);
                return S_OK;
            }
            *object = nullptr;
            return E_NOINTERFACE;
        }

    private:
        SourceFilter& source_;
    };

    // One property of one control interface, on the simulated device.
    template <typename Interface>
    class Control final : public Interface {
    public:
        Control(SourceFilter& source, const char* name, LONG property, bool exposure)
            : source_(source), name_(name), property_(property), exposure_(exposure) {}

        HRESULT QueryInterface(REFIID riid, void** object) override { return source_.QueryInterface(riid, object); }
        DSHOW_DELEGATE_REFCOUNT(source_)

        HRESULT GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* default_value, LONG* caps) override {
            if (const HRESULT hr = check("GetRange", property); hr != S_OK) return hr;
            if (!min || !max || !step || !default_value || !caps) return E_POINTER;
            const ControlRange& r = range();
            *min = r.min;
            *max = r.max;
            *step = r.step;
            *default_value = r.default_value;
            *caps = r.supports_auto ? 3 : 2;
            return S_OK;
        }

        HRESULT Set(LONG property, LONG value, LONG flags) override {
            if (const HRESULT hr = check("Set", property); hr != S_OK) return hr;
            const ControlRange& r = range();
            if (flags == 1 && !r.supports_auto) return E_INVALIDARG;
            if (flags != 1 && flags != 2) return E_INVALIDARG;
            if (value < r.min || value > r.max) return E_INVALIDARG;
            std::lock_guard<std::mutex> lock(source_.device_->mutex);
            state() = ControlState{value, flags};
            return S_OK;
        }

        HRESULT Get(LONG property, LONG* value, LONG* flags) override {
            if (const HRESULT hr = check("Get", property); hr != S_OK) return hr;
            if (value == nullptr || flags == nullptr) return E_POINTER;
            std::lock_guard<std::mutex> lock(source_.device_->mutex);
            *value = state().value;
            *flags = state().flags;
            return S_OK;
        }

    private:
        HRESULT check(const char* method, LONG property) {
            if (const HRESULT injected = fault(std::string(name_) + "::" + method); injected != S_OK) return injected;
            if (property != property_) return E_PROP_ID_UNSUPPORTED;
            if (!source_.alive()) return deviceGone();
            return S_OK;
        }
        const ControlRange& range() const { return exposure_ ? *source_.device_->exposure : *source_.device_->gain; }
        ControlState& state() { return exposure_ ? source_.device_->exposure_state : source_.device_->gain_state; }

        SourceFilter& source_;
        const char* name_;
        LONG property_;
        bool exposure_;
    };

    std::shared_ptr<SimDevice> device_;
    const unsigned generation_;
    Control<IAMVideoProcAmp> proc_amp_{*this, "IAMVideoProcAmp", VideoProcAmp_Gain, false};
    Control<IAMCameraControl> camera_control_{*this, "IAMCameraControl", CameraControl_Exposure, true};
    PinBase* pin_ = nullptr;

    std::thread thread_;
    std::mutex stream_mutex_;  // guards stop_ and pushes_
    std::condition_variable stream_cv_;
    bool stop_ = false;
    std::deque<std::shared_ptr<PushRequest>> pushes_;
};

void registerRunningSource(SourceFilter* source) {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    g_running_sources.push_back(source);
}

void unregisterRunningSource(SourceFilter* source) {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    std::erase(g_running_sources, source);
}

IBaseFilter* createSourceFilter(std::shared_ptr<SimDevice> device, unsigned generation) {
    return new SourceFilter(std::move(device), generation);
}

IUnknown* createSampleGrabber() { return static_cast<IBaseFilter*>(new SampleGrabberFilter()); }
IUnknown* createNullRenderer() { return static_cast<IBaseFilter*>(new NullRendererFilter()); }
IBaseFilter* createColourConverter() { return new ColourConverterFilter(); }

}  // namespace dshow::detail

namespace dshow::sim {

bool pushSample(const std::string& id, const Sample& sample) {
    auto request = std::make_shared<detail::PushRequest>();
    request->sample = sample;
    auto done = request->done.get_future();
    {
        std::lock_guard<std::mutex> lock(detail::g_running_mutex);
        detail::SourceFilter* target = nullptr;
        for (auto* source : detail::g_running_sources) {
            if (source->deviceId() == id && source->manual()) target = source;
        }
        if (target == nullptr) return false;
        target->queuePush(request);
    }
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return done.get();
}

int runningStreams() {
    std::lock_guard<std::mutex> lock(detail::g_running_mutex);
    return static_cast<int>(detail::g_running_sources.size());
}

}  // namespace dshow::sim
