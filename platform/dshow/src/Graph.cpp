// The filter graph manager (with its media control and event interfaces) and the capture graph
// builder that connects a capture source through an intermediate filter to a sink.
#include "Filters.h"

namespace dshow::detail {
namespace {

// Turns a COM object into this library's own filter class, in two steps: QueryInterface finds the
// filter interface, then dynamic_cast rejects an implementation that is not a FilterBase. A null
// object, a failed query and a foreign filter all give nullptr. The result is borrowed, so it is
// good only while the caller keeps the object alive.
FilterBase* asFilter(IUnknown* object) {
    if (object == nullptr) return nullptr;
    IBaseFilter* filter = nullptr;
    if (FAILED(object->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)))) return nullptr;
    auto* base = dynamic_cast<FilterBase*>(filter);
    filter->Release();  // the caller holds its own reference
    return base;
}

// Breaks each connection from both ends, because each pin holds its own reference to its peer and
// clearing one side would leave the other pointing back. Call it only for a filter that is no
// longer streaming.
void disconnectAllPins(FilterBase& filter) {
    for (auto* pin : filter.pins()) {
        IPin* peer = nullptr;
        if (SUCCEEDED(pin->ConnectedTo(&peer))) {
            // The peer goes first, while this pin's own reference still keeps it alive; the
            // reference from ConnectedTo is then returned.
            peer->Disconnect();
            peer->Release();
        }
        pin->Disconnect();
    }
}

// Owns one reference to each filter in filters_, taken in AddFilter and given back in RemoveFilter
// or the destructor. Filters point back at the graph without a reference, so each one must be told
// through JoinFilterGraph(nullptr, nullptr) before the graph lets go of it.
class FilterGraph final : public IGraphBuilder, public IMediaControl, public IMediaEventEx, public ObjectBase {
public:
    ~FilterGraph() override {
        // Streaming has to end before any connection is touched, since connections change only
        // while the filters are stopped.
        stopAll();
        std::vector<FilterBase*> filters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& entry : filters_) filters.push_back(entry.filter);
            // The references move from the list to the local vector, so disconnecting and
            // releasing run without mutex_ held.
            filters_.clear();
        }
        for (auto* filter : filters) {
            disconnectAllPins(*filter);
            filter->JoinFilterGraph(nullptr, nullptr);
            filter->Release();
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        // IUnknown is reachable through three bases here, so the cast picks one of them. Answering
        // with the same pointer each time is what lets COM callers compare objects by their
        // IUnknown.
        return answerQuery(riid, object,
                           {{&IID_IUnknown, static_cast<IGraphBuilder*>(this)},
                            {&IID_IGraphBuilder, static_cast<IGraphBuilder*>(this)},
                            {&IID_IMediaControl, static_cast<IMediaControl*>(this)},
                            {&IID_IMediaEventEx, static_cast<IMediaEventEx*>(this)}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        const std::string label = name != nullptr ? toNarrow(name) : std::string();
        // An injected result wins over argument checks: it is returned even for a null filter, and
        // the graph stays unchanged. S_OK means carry on.
        if (const HRESULT injected = fault("IGraphBuilder::AddFilter", label); injected != S_OK) return injected;
        if (filter == nullptr) return E_POINTER;
        auto* base = dynamic_cast<FilterBase*>(filter);
        if (base == nullptr) return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& entry : filters_) {
                // Adding the same filter twice is refused, but two filters may share a name.
                if (entry.filter == base) return E_INVALIDARG;
            }
            if (base->graph() != nullptr) return E_INVALIDARG;  // already in another graph
            base->AddRef();
            filters_.push_back(Entry{base, name != nullptr ? std::u16string(name) : std::u16string()});
        }
        base->JoinFilterGraph(this, name);
        return S_OK;
    }

    HRESULT RemoveFilter(IBaseFilter* filter) override {
        if (const HRESULT injected = fault("IGraphBuilder::RemoveFilter"); injected != S_OK) return injected;
        if (filter == nullptr) return E_POINTER;
        FilterBase* removed = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = filters_.begin(); it != filters_.end(); ++it) {
                if (it->filter == dynamic_cast<FilterBase*>(filter)) {
                    // The check comes before the entry is erased, so a refused removal leaves the
                    // list as it was.
                    if (it->filter->running()) return VFW_E_NOT_STOPPED;
                    // The entry's reference passes to this pointer and keeps the filter alive
                    // through disconnecting and leaving the graph; the Release at the end may
                    // destroy it.
                    removed = it->filter;
                    filters_.erase(it);
                    break;
                }
            }
        }
        if (removed == nullptr) return VFW_E_NOT_FOUND;
        disconnectAllPins(*removed);
        removed->JoinFilterGraph(nullptr, nullptr);
        removed->Release();
        return S_OK;
    }

    // Compares names by content and returns the earliest added match, so of two filters with one
    // name the later cannot be found this way. A filter added without a name is stored under the
    // empty string.
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
        if (name == nullptr || filter == nullptr) return E_POINTER;
        *filter = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : filters_) {
            if (entry.name == name) {
                // Taken under the lock, so a removal on another thread cannot drop the last
                // reference first.
                entry.filter->AddRef();
                *filter = entry.filter;
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) override {
        if (output == nullptr || input == nullptr) return E_POINTER;
        return output->Connect(input, type);
    }

    // Passes no media type and adds no converter; only the capture graph builder's RenderStream
    // does that.
    HRESULT Connect(IPin* output, IPin* input) override { return ConnectDirect(output, input, nullptr); }

    // Acts on the given pin alone, whereas disconnectAllPins calls Disconnect on both ends.
    HRESULT Disconnect(IPin* pin) override {
        if (const HRESULT injected = fault("IGraphBuilder::Disconnect"); injected != S_OK) return injected;
        if (pin == nullptr) return E_POINTER;
        return pin->Disconnect();
    }

    // Starts filters in the order they were added and rolls back if one fails. With three filters
    // where the third fails, started is 2, so filters 0 and 1 are stopped, the third is not, and
    // its error is returned. An empty graph starts successfully.
    HRESULT Run() override {
        if (const HRESULT injected = fault("IMediaControl::Run"); injected != S_OK) return injected;
        pollControl();
        // The snapshot holds references, so filters can be started without mutex_ and still
        // outlive a removal meanwhile.
        auto filters = snapshot();
        HRESULT hr = S_OK;
        std::size_t started = 0;
        while (started < filters.size() && SUCCEEDED(hr = filters[started]->Run(0))) ++started;
        if (FAILED(hr)) {
            for (std::size_t i = 0; i < started; ++i) filters[i]->Stop();
        } else {
            state_ = State_Running;
        }
        releaseAll(filters);
        // Success codes other than S_OK from a filter are flattened to S_OK.
        return FAILED(hr) ? hr : S_OK;
    }

    HRESULT Pause() override {
        for (auto* filter : snapshotAndRelease()) filter->Pause();
        state_ = State_Paused;
        return S_OK;
    }

    // Only this public entry point can be made to fail by injection; the destructor calls stopAll
    // directly and so still stops the filters.
    HRESULT Stop() override {
        if (const HRESULT injected = fault("IMediaControl::Stop"); injected != S_OK) return injected;
        stopAll();
        return S_OK;
    }

    // Reports the state last recorded by Run, Pause or Stop without asking the filters, so the
    // timeout is not used.
    HRESULT GetState(LONG, OAFilterState* state) override {
        if (state == nullptr) return E_POINTER;
        *state = state_.load();
        return S_OK;
    }

    // No events are queued: the outputs are zeroed and the call returns at once, whatever the
    // timeout. FreeEventParams therefore has nothing to free.
    HRESULT GetEvent(LONG* event_code, LONG* param1, LONG* param2, LONG) override {
        if (event_code == nullptr || param1 == nullptr || param2 == nullptr) return E_POINTER;
        *event_code = *param1 = *param2 = 0;
        return VFW_E_NOT_FOUND;
    }

    HRESULT FreeEventParams(LONG, LONG, LONG) override { return S_OK; }

private:
    struct Entry {
        FilterBase* filter;  // holds a reference
        std::u16string name;
    };

    // The filters, each with a reference of the caller's.
    std::vector<FilterBase*> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<FilterBase*> out;
        for (auto& entry : filters_) {
            entry.filter->AddRef();
            out.push_back(entry.filter);
        }
        return out;
    }

    std::vector<FilterBase*> snapshotAndRelease() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<FilterBase*> out;
        for (auto& entry : filters_) out.push_back(entry.filter);
        return out;
    }

    // Pairs with snapshot(). Clearing the vector keeps pointers that may now be dead from being
    // used again.
    static void releaseAll(std::vector<FilterBase*>& filters) {
        for (auto* filter : filters) filter->Release();
        filters.clear();
    }

    void stopAll() {
        auto filters = snapshot();
        for (auto* filter : filters) filter->Stop();
        releaseAll(filters);
        // Set last, so the graph reports stopped only once each filter's Stop has returned.
        state_ = State_Stopped;
    }

    std::mutex mutex_;  // guards filters_
    std::vector<Entry> filters_;
    std::atomic<LONG> state_{State_Stopped};
};

// Builds capture chains inside a graph given once through SetFiltergraph. It keeps a reference to
// that graph until it is destroyed.
class CaptureGraphBuilder final : public ICaptureGraphBuilder2, public ObjectBase {
public:
    ~CaptureGraphBuilder() override {
        if (graph_ != nullptr) graph_->Release();
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_ICaptureGraphBuilder2, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        if (const HRESULT injected = fault("ICaptureGraphBuilder2::SetFiltergraph"); injected != S_OK) return injected;
        if (graph == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        // The graph can be set only once; a second call fails even with the same graph.
        if (graph_ != nullptr) return E_UNEXPECTED;
        graph->AddRef();
        graph_ = graph;
        return S_OK;
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        if (graph == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *graph = graph_;
        // The caller's pointer has already been set to null at this point, so failure leaves no
        // stale value behind.
        if (graph_ == nullptr) return E_UNEXPECTED;
        graph_->AddRef();
        return S_OK;
    }

    // Connects the source's matching output pin to the first free input of the intermediate
    // filter, and that filter's output to the sink. Nothing stays connected on failure.
    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override {
        if (const HRESULT injected = fault("ICaptureGraphBuilder2::RenderStream"); injected != S_OK) return injected;
        if (source == nullptr) return E_POINTER;
        IFilterGraph* graph = currentGraph();
        if (graph == nullptr) return E_UNEXPECTED;
        // A null type means no restriction; any type other than video finds nothing.
        if (type != nullptr && !(*type == MEDIATYPE_Video)) return VFW_E_NOT_FOUND;
        FilterBase* from = asFilter(source);
        // Source, intermediate and sink must all have been added to this builder's graph
        // beforehand.
        if (from == nullptr || from->graph() != graph) return VFW_E_NOT_FOUND;
        PinBase* output = matchingOutput(*from, category);
        if (output == nullptr) return VFW_E_NOT_FOUND;
        std::vector<FilterBase*> chain;
        for (IBaseFilter* filter : {intermediate, sink}) {
            // Either filter may be null. Without an intermediate the source connects straight to
            // the sink; without both there is nothing to render to.
            if (filter == nullptr) continue;
            FilterBase* base = dynamic_cast<FilterBase*>(filter);
            if (base == nullptr || base->graph() != graph) return VFW_E_NOT_FOUND;
            chain.push_back(base);
        }
        if (chain.empty()) return VFW_E_CANNOT_RENDER;
        std::vector<PinBase*> made;  // output pins connected so far
        std::vector<FilterBase*> converters;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            PinBase* input = freePin(*chain[i], PINDIR_INPUT);
            if (output == nullptr || input == nullptr || !connect(*graph, output, input, made, converters)) {
                // This must precede removing the converters: made can hold a converter's own
                // output pin, which may be destroyed along with it.
                undo(made);
                for (auto* converter : converters) graph->RemoveFilter(converter);
                return VFW_E_CANNOT_CONNECT;
            }
            // Moves one link along. For {intermediate, sink}, the first pass joins source to
            // intermediate and picks the intermediate's free output; the second joins that to the
            // sink and ends with nullptr. An intermediate with no free output fails on the next
            // pass.
            output = i + 1 < chain.size() ? freePin(*chain[i], PINDIR_OUTPUT) : nullptr;
        }
        return S_OK;
    }

    // Looks on the filter's matching output pin first, then on the filter itself.
    HRESULT FindInterface(const GUID* category, const GUID*, IBaseFilter* filter, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (const HRESULT injected = fault("ICaptureGraphBuilder2::FindInterface", interfaceName(riid));
            injected != S_OK) {
            return injected;
        }
        auto* base = dynamic_cast<FilterBase*>(filter);
        if (base == nullptr) return E_POINTER;
        // Connected pins count here, so interfaces can still be found after RenderStream has
        // joined the pin.
        if (PinBase* pin = matchingOutput(*base, category, true); pin != nullptr) {
            if (SUCCEEDED(pin->QueryInterface(riid, object))) return S_OK;
        }
        if (SUCCEEDED(base->QueryInterface(riid, object))) return S_OK;
        return E_NOINTERFACE;
    }

private:
    IFilterGraph* currentGraph() {
        std::lock_guard<std::mutex> lock(mutex_);
        return graph_;
    }

    // Returns the first output pin that fits. Only the capture category narrows the choice; a null
    // or different category accepts any output. Connected pins are skipped unless connected_too is
    // set.
    static PinBase* matchingOutput(FilterBase& filter, const GUID* category, bool connected_too = false) {
        for (auto* pin : filter.pins()) {
            if (pin->direction() != PINDIR_OUTPUT) continue;
            if (category != nullptr && *category == PIN_CATEGORY_CAPTURE && !pin->isCapture()) continue;
            if (!connected_too && pin->connected()) continue;
            return pin;
        }
        return nullptr;
    }

    static PinBase* freePin(FilterBase& filter, PIN_DIRECTION direction) {
        for (auto* pin : filter.pins()) {
            if (pin->direction() == direction && !pin->connected()) return pin;
        }
        return nullptr;
    }

    // Connects two pins directly or, for packed YUV that the input refuses, through a colour
    // converter that joins the graph.
    static bool connect(IFilterGraph& graph, PinBase* output, PinBase* input, std::vector<PinBase*>& made,
                        std::vector<FilterBase*>& converters) {
        if (SUCCEEDED(output->Connect(input, nullptr))) {
            made.push_back(output);
            return true;
        }
        VideoFormat offered;
        // Conversion is tried only when the output offers YUY2; any other refused format fails
        // here.
        if (!output->offeredFormat(offered) || !(offered.subtype == MEDIASUBTYPE_YUY2)) return false;
        IBaseFilter* created = createColourConverter();
        const HRESULT added = graph.AddFilter(created, u"Colour Space Converter");
        auto* converter = dynamic_cast<FilterBase*>(created);
        // If AddFilter failed, this may be the last reference, so converter must not be used
        // before the check below.
        created->Release();  // the graph holds it now
        if (FAILED(added)) return false;
        // Recorded before either connection is tried, so the caller can remove the converter
        // whichever one fails.
        converters.push_back(converter);
        PinBase* converter_in = freePin(*converter, PINDIR_INPUT);
        PinBase* converter_out = freePin(*converter, PINDIR_OUTPUT);
        if (FAILED(output->Connect(converter_in, nullptr))) return false;
        // Recorded at once, so this first half is undone if the second connection fails.
        made.push_back(output);
        if (FAILED(converter_out->Connect(input, nullptr))) return false;
        made.push_back(converter_out);
        return true;
    }

    // Clears both ends of each recorded connection, since each pin holds a reference to the other.
    static void undo(const std::vector<PinBase*>& outputs) {
        for (auto* output : outputs) {
            IPin* peer = nullptr;
            if (SUCCEEDED(output->ConnectedTo(&peer))) {
                peer->Disconnect();
                peer->Release();
            }
            output->Disconnect();
        }
    }

    std::mutex mutex_;  // guards graph_
    IGraphBuilder* graph_ = nullptr;
};

}  // namespace

// Casts through the same base that QueryInterface uses for IUnknown, so both yield the same
// pointer.
IUnknown* createFilterGraph() { return static_cast<IGraphBuilder*>(new FilterGraph()); }
IUnknown* createCaptureGraphBuilder() { return static_cast<ICaptureGraphBuilder2*>(new CaptureGraphBuilder()); }

}  // namespace dshow::detail
