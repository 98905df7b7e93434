// The subset of DirectShow that the USB camera plug-in calls: device enumeration with monikers and
// property bags, the filter graph and capture graph builder, pins, the sample grabber with its
// callback, the null renderer, stream configuration and the two camera property interfaces.
//
// Every interface is reference counted; an object is destroyed by the Release that drops its last
// reference. Pins share the reference count of the filter that owns them.
#pragma once

#include "vrex_dshow/Com.h"

// Classes and categories.
extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoInputDeviceCategory;
extern const CLSID CLSID_FilterGraph;
extern const CLSID CLSID_CaptureGraphBuilder2;
extern const CLSID CLSID_SampleGrabber;
extern const CLSID CLSID_NullRenderer;
extern const GUID PIN_CATEGORY_CAPTURE;
extern const GUID MEDIATYPE_Video;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_YUY2;
extern const GUID FORMAT_VideoInfo;

// Interfaces.
extern const IID IID_ICreateDevEnum;
extern const IID IID_IEnumMoniker;
extern const IID IID_IMoniker;
extern const IID IID_IPropertyBag;
extern const IID IID_IBaseFilter;
extern const IID IID_IPin;
extern const IID IID_IEnumPins;
extern const IID IID_IGraphBuilder;
extern const IID IID_ICaptureGraphBuilder2;
extern const IID IID_IMediaControl;
extern const IID IID_IMediaEventEx;
extern const IID IID_ISampleGrabber;
extern const IID IID_ISampleGrabberCB;
extern const IID IID_IMediaSample;
extern const IID IID_IAMStreamConfig;
extern const IID IID_IAMVideoProcAmp;
extern const IID IID_IAMCameraControl;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// DirectShow callers put the size of this structure, 40 bytes, in biSize. Uncompressed RGB rows
// are padded to a multiple of 4 bytes: 641 pixels at 24 bits are 1923 bytes of colour but occupy
// 1924.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: the last image row comes first (bottom-up)
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

// Layout of the pbFormat block when formattype is FORMAT_VideoInfo. Check formattype, and that
// cbFormat covers these 88 bytes, before casting.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // An interval, not a rate, so the order is reversed: 30 frames per second is 10,000,000 / 30 =
    // 333,333 units, and a slower rate gives a larger number.
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

// A media type. The format block and the optional object belong to the record: the receiver of
// a filled record frees pbFormat with CoTaskMemFree and releases pUnk; a record returned by
// pointer is itself freed with CoTaskMemFree afterwards.
struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

class IPropertyBag : public IUnknown {
public:
    // By the COM contract vt is also an input, the wanted type, with VT_EMPTY for any, so the
    // variant goes through VariantInit first. Test vt before using bstrVal, since a property may
    // hold a number, and finish with VariantClear, which frees a string.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, void* error_log) = 0;
};

class IBaseFilter;

class IMoniker : public IUnknown {
public:
    virtual HRESULT BindToObject(void* bind_context, IMoniker* left, REFIID riid, void** object) = 0;
    virtual HRESULT BindToStorage(void* bind_context, IMoniker* left, REFIID riid, void** object) = 0;
};

class IEnumMoniker : public IUnknown {
public:
    // S_FALSE means fewer than count items were delivered. SUCCEEDED accepts S_FALSE, so a loop
    // has to compare with S_OK to end. Each moniker delivered carries a reference the caller
    // releases.
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
};

class ICreateDevEnum : public IUnknown {
public:
    // For an empty category DirectShow answers S_FALSE with a null enumerator, so a SUCCEEDED test
    // alone does not show that there is something to enumerate.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) = 0;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

inline constexpr int MAX_PIN_NAME = 128;

struct PIN_INFO {
    IBaseFilter* pFilter;  // holds a reference the caller releases
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

class IPin : public IUnknown {
public:
    virtual HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pin) = 0;
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;
};

class IEnumPins : public IUnknown {
public:
    virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
};

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

class IFilterGraph;

class IBaseFilter : public IUnknown {
public:
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Run(REFERENCE_TIME start) = 0;
    virtual HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) = 0;
    virtual HRESULT EnumPins(IEnumPins** pins) = 0;
    virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
    // The graph calls this when a filter is added, and with a null graph when it is removed. By
    // COM convention the filter keeps the pointer without AddRef: the graph already references its
    // filters, and a counted pointer back would keep both alive.
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
};

class IFilterGraph : public IUnknown {
public:
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    virtual HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT Disconnect(IPin* pin) = 0;
};

class IGraphBuilder : public IFilterGraph {
public:
    // May insert further filters between the two pins, whereas ConnectDirect joins exactly these
    // two or fails.
    virtual HRESULT Connect(IPin* output, IPin* input) = 0;
};

class ICaptureGraphBuilder2 : public IUnknown {
public:
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    // The source is an IUnknown because it can be a filter or a pin. Success is not always S_OK:
    // VFW_S_NOPREVIEWPIN is positive, so test the result with FAILED.
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                 IBaseFilter* intermediate, IBaseFilter* sink) = 0;
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                  void** object) = 0;
};

using OAFilterState = LONG;

class IMediaControl : public IUnknown {
public:
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeout_ms, OAFilterState* state) = 0;
};

// The graph's event queue. The simulated graph raises no events: GetEvent answers VFW_E_NOT_FOUND.
class IMediaEventEx : public IUnknown {
public:
    virtual HRESULT GetEvent(LONG* event_code, LONG* param1, LONG* param2, LONG timeout_ms) = 0;
    virtual HRESULT FreeEventParams(LONG event_code, LONG param1, LONG param2) = 0;
};

class IMediaSample : public IUnknown {
public:
    virtual HRESULT GetPointer(BYTE** buffer) = 0;
    virtual LONG GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    // Valid bytes in the buffer, which can be fewer than GetSize, its capacity.
    virtual LONG GetActualDataLength() = 0;
};

// The calls arrive on the streaming thread, so state shared with other threads needs
// synchronising, and a slow callback holds up the stream. sample_time is in seconds, not
// REFERENCE_TIME units: 0.5 here corresponds to 5,000,000 there.
class ISampleGrabberCB : public IUnknown {
public:
    virtual HRESULT SampleCB(double sample_time, IMediaSample* sample) = 0;
    // The buffer belongs to the sample, so copy what must outlive the call. The length bounds that
    // copy: it can be less than a whole image, or 0.
    virtual HRESULT BufferCB(double sample_time, BYTE* buffer, LONG length) = 0;
};

class ISampleGrabber : public IUnknown {
public:
    virtual HRESULT SetOneShot(BOOL one_shot) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL buffer_them) = 0;
    // Called twice: a null buffer asks for the size, then a buffer of that size receives the data.
    // Despite the LONG pointer, size counts bytes. Buffering must have been switched on with
    // SetBufferSamples.
    virtual HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) = 0;
    virtual HRESULT GetCurrentSample(IMediaSample** sample) = 0;
    // which: 0 calls SampleCB, 1 calls BufferCB.
    virtual HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) = 0;
};

class IAMStreamConfig : public IUnknown {
public:
    // The usual order is GetFormat, edit the record, SetFormat, then free the record; the caller
    // still owns it after this call.
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
};

enum VideoProcAmpProperty { VideoProcAmp_Gain = 9 };
enum VideoProcAmpFlags { VideoProcAmp_Flags_Auto = 0x1, VideoProcAmp_Flags_Manual = 0x2 };
// DirectShow gives exposure as a base-2 logarithm of seconds: -6 means 1/64 s, and adding 1
// doubles the time.
enum CameraControlProperty { CameraControl_Exposure = 4 };
enum CameraControlFlags { CameraControl_Flags_Auto = 0x1, CameraControl_Flags_Manual = 0x2 };

class IAMVideoProcAmp : public IUnknown {
public:
    // caps_flags is a bit mask: 3 means both automatic and manual control, so test single bits
    // rather than compare for equality.
    virtual HRESULT GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* default_value,
                             LONG* caps_flags) = 0;
    virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;
};

class IAMCameraControl : public IUnknown {
public:
    virtual HRESULT GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* default_value,
                             LONG* caps_flags) = 0;
    virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;
};
