// Pins and the filter base shared by the graph, the capture graph builder and the filters.
//
// A pin shares its filter's reference count. A connection is held from both sides: each pin keeps
// a reference to its peer until it is disconnected or its filter is destroyed. Connections change
// only while the owning filter is stopped; samples travel from an output pin to its peer on the
// source's streaming thread, which takes only pin locks.
#pragma once

#include <string>

#include "Internal.h"

namespace dshow::detail {

class FilterBase;

class PinBase : public IPin {
public:
    PinBase(FilterBase& owner, PIN_DIRECTION direction, std::u16string name, bool capture = false);
    virtual ~PinBase() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* type) override;
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* direction) override;

    FilterBase& owner() { return owner_; }
    PIN_DIRECTION direction() const { return direction_; }
    bool isCapture() const { return capture_; }
    bool connected() const;
    bool connectionFormat(VideoFormat& format) const;

    // Output pins: the format offered to a new connection.
    virtual bool offeredFormat(VideoFormat&) { return false; }
    // Input pins: whether a format is acceptable, and what to do with a sample.
    virtual bool accepts(const VideoFormat&) { return true; }
    virtual void receive(IMediaSample*) {}

    // Output pins: hands a sample to the connected pin.
    void deliver(IMediaSample* sample);
    // Output pins: changes the format of an existing connection (filters stopped).
    HRESULT renegotiate(const VideoFormat& format);
    // Drops the reference to the peer without telling it; for a filter that goes away.
    void dropPeer();

protected:
    virtual HRESULT queryExtra(REFIID riid, void** object);
    // Input pins: the upstream connection now carries another format.
    virtual void upstreamFormatChanged(const VideoFormat&) {}

    FilterBase& owner_;

private:
    const PIN_DIRECTION direction_;
    const std::u16string name_;
    const bool capture_;
    mutable std::mutex mutex_;  // guards peer_ and format_
    PinBase* peer_ = nullptr;
    VideoFormat format_;
};

class FilterBase : public IBaseFilter, public ObjectBase {
public:
    FilterBase() = default;
    ~FilterBase() override;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    DSHOW_OWN_REFCOUNT
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) override;
    HRESULT EnumPins(IEnumPins** pins) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;

    bool running() const { return state_.load() == State_Running; }
    std::vector<PinBase*> pins() const;
    IFilterGraph* graph() const;

protected:
    virtual HRESULT onRun() { return S_OK; }
    virtual void onStop() {}
    PinBase& addPin(std::unique_ptr<PinBase> pin);

private:
    std::vector<std::unique_ptr<PinBase>> pins_;  // fixed after construction
    std::atomic<int> state_{State_Stopped};
    mutable std::mutex graph_mutex_;
    IFilterGraph* graph_ = nullptr;  // not a reference: the graph holds the filter
};

}  // namespace dshow::detail
