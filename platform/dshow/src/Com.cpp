// COM basics: identifiers, per-thread initialisation, object creation, task memory, BSTR, VARIANT.
#include <cstdlib>
#include <cstring>
#include <new>

#include "Internal.h"

namespace {

// Identifiers that no caller depends on by value get values of this layer's own.
constexpr GUID ownGuid(std::uint8_t n) {
    return GUID{0x5652D500u + n, 0x4453, 0x4857, {0x9E, 0x11, 0x56, 0x52, 0x45, 0x58, 0x00, n}};
}

}  // namespace

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

const GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

const CLSID CLSID_SystemDeviceEnum{0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const CLSID CLSID_VideoInputDeviceCategory{0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const CLSID CLSID_FilterGraph{0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const CLSID CLSID_CaptureGraphBuilder2{0xBF87B6E1, 0x8C27, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
const CLSID CLSID_SampleGrabber{0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID CLSID_NullRenderer{0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const GUID PIN_CATEGORY_CAPTURE{0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
const IID IID_IPropertyBag{0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IMediaControl{0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const IID IID_IMediaEventEx{0x56A868C0, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const IID IID_ISampleGrabber{0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
const IID IID_ISampleGrabberCB{0x0579154A, 0x2B53, 0x4994, {0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85}};
const IID IID_IAMStreamConfig{0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
const IID IID_IAMVideoProcAmp{0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
const IID IID_IAMCameraControl{0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

const IID IID_IUnknown = ownGuid(0x01);
const IID IID_ICreateDevEnum = ownGuid(0x02);
const IID IID_IEnumMoniker = ownGuid(0x03);
const IID IID_IMoniker = ownGuid(0x04);
const IID IID_IBaseFilter = ownGuid(0x05);
const IID IID_IPin = ownGuid(0x06);
const IID IID_IEnumPins = ownGuid(0x07);
const IID IID_IGraphBuilder = ownGuid(0x08);
const IID IID_ICaptureGraphBuilder2 = ownGuid(0x09);
const IID IID_IMediaSample = ownGuid(0x0A);
const GUID MEDIATYPE_Video = ownGuid(0x20);
const GUID MEDIASUBTYPE_RGB24 = ownGuid(0x21);
const GUID MEDIASUBTYPE_YUY2 = ownGuid(0x22);
const GUID FORMAT_VideoInfo = ownGuid(0x23);

namespace dshow::detail {
namespace {

std::atomic<long> g_live_objects{0};
std::atomic<long> g_blocks{0};
std::atomic<int> g_initialised_threads{0};

// The calling thread's COM state.
struct ThreadApartment {
    int depth = 0;
    DWORD model = 0;
};
thread_local ThreadApartment t_apartment;

struct NamedIid {
    const IID* iid;
    const char* name;
};

const NamedIid kInterfaceNames[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_ICreateDevEnum, "ICreateDevEnum"},
    {&IID_IEnumMoniker, "IEnumMoniker"},
    {&IID_IMoniker, "IMoniker"},
    {&IID_IPropertyBag, "IPropertyBag"},
    {&IID_IBaseFilter, "IBaseFilter"},
    {&IID_IPin, "IPin"},
    {&IID_IEnumPins, "IEnumPins"},
    {&IID_IGraphBuilder, "IGraphBuilder"},
    {&IID_ICaptureGraphBuilder2, "ICaptureGraphBuilder2"},
    {&IID_IMediaControl, "IMediaControl"},
    {&IID_IMediaEventEx, "IMediaEventEx"},
    {&IID_ISampleGrabber, "ISampleGrabber"},
    {&IID_ISampleGrabberCB, "ISampleGrabberCB"},
    {&IID_IMediaSample, "IMediaSample"},
    {&IID_IAMStreamConfig, "IAMStreamConfig"},
    {&IID_IAMVideoProcAmp, "IAMVideoProcAmp"},
    {&IID_IAMCameraControl, "IAMCameraControl"},
};

struct BstrHeader {
    UINT length;  // characters, without the terminator
};

}  // namespace

ObjectBase::ObjectBase() { ++g_live_objects; }
ObjectBase::~ObjectBase() { --g_live_objects; }

const char* interfaceName(REFIID riid) {
    for (const auto& entry : kInterfaceNames) {
        if (*entry.iid == riid) return entry.name;
    }
    return "unknown interface";
}

HRESULT answerQuery(REFIID riid, void** object, std::initializer_list<std::pair<const IID*, IUnknown*>> table) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (const HRESULT injected = fault("QueryInterface", interfaceName(riid)); injected != S_OK) return injected;
    for (const auto& [iid, pointer] : table) {
        if (*iid == riid && pointer != nullptr) {
            pointer->AddRef();
            *object = pointer;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

void blockAllocated() { ++g_blocks; }
void blockFreed() { --g_blocks; }

bool comInitialisedAnywhere() { return g_initialised_threads.load() > 0; }

std::u16string toWide(const std::string& text) {
    // Scenario texts are UTF-8.
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = 0xFFFD;
        std::size_t length = 1;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte >> 5) == 0x6 && i + 1 < text.size()) {
            code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            length = 2;
        } else if ((byte >> 4) == 0xE && i + 2 < text.size()) {
            code = ((byte & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            length = 3;
        } else if ((byte >> 3) == 0x1E && i + 3 < text.size()) {
            code = ((byte & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                   ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            length = 4;
        }
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string toNarrow(std::u16string_view text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

}  // namespace dshow::detail

using namespace dshow::detail;

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
    if (const HRESULT injected = fault("CoInitializeEx"); injected != S_OK) return injected;
    if (reserved != nullptr) return E_INVALIDARG;
    if (coinit != COINIT_APARTMENTTHREADED && coinit != COINIT_MULTITHREADED) return E_INVALIDARG;
    ThreadApartment& apartment = t_apartment;
    if (apartment.depth > 0) {
        if (apartment.model != coinit) return RPC_E_CHANGED_MODE;
        ++apartment.depth;
        return S_FALSE;
    }
    apartment.depth = 1;
    apartment.model = coinit;
    ++g_initialised_threads;
    return S_OK;
}

void CoUninitialize() {
    ThreadApartment& apartment = t_apartment;
    if (apartment.depth == 0) return;  // nothing to balance on this thread
    if (--apartment.depth == 0) --g_initialised_threads;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    struct Class {
        const CLSID* clsid;
        const char* name;
        IUnknown* (*create)();
    };
    static const Class kClasses[] = {
        {&CLSID_SystemDeviceEnum, "SystemDeviceEnum", createSystemDeviceEnum},
        {&CLSID_FilterGraph, "FilterGraph", createFilterGraph},
        {&CLSID_CaptureGraphBuilder2, "CaptureGraphBuilder2", createCaptureGraphBuilder},
        {&CLSID_SampleGrabber, "SampleGrabber", createSampleGrabber},
        {&CLSID_NullRenderer, "NullRenderer", createNullRenderer},
    };
    const Class* found = nullptr;
    for (const auto& entry : kClasses) {
        if (*entry.clsid == clsid) found = &entry;
    }
    if (const HRESULT injected = fault("CoCreateInstance", found ? found->name : "unknown"); injected != S_OK) {
        return injected;
    }
    if (!comInitialisedAnywhere()) return CO_E_NOTINITIALIZED;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if ((context & CLSCTX_INPROC_SERVER) == 0 || found == nullptr) return REGDB_E_CLASSNOTREG;
    IUnknown* instance = found->create();
    if (instance == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = instance->QueryInterface(riid, object);
    instance->Release();
    return hr;
}

void* CoTaskMemAlloc(std::size_t bytes) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr) blockAllocated();
    return block;
}

void CoTaskMemFree(void* block) {
    if (block == nullptr) return;
    std::free(block);
    blockFreed();
}

BSTR SysAllocString(LPCOLESTR text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    auto* raw = static_cast<unsigned char*>(std::malloc(sizeof(BstrHeader) + (length + 1) * sizeof(WCHAR)));
    if (raw == nullptr) return nullptr;
    blockAllocated();
    reinterpret_cast<BstrHeader*>(raw)->length = length;
    auto* characters = reinterpret_cast<WCHAR*>(raw + sizeof(BstrHeader));
    std::memcpy(characters, text, (length + 1) * sizeof(WCHAR));
    return characters;
}

void SysFreeString(BSTR text) {
    if (text == nullptr) return;
    std::free(reinterpret_cast<unsigned char*>(text) - sizeof(BstrHeader));
    blockFreed();
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) return 0;
    return reinterpret_cast<const BstrHeader*>(reinterpret_cast<unsigned char*>(text) - sizeof(BstrHeader))->length;
}

void VariantInit(VARIANT* variant) {
    if (variant == nullptr) return;
    variant->vt = VT_EMPTY;
    variant->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* variant) {
    if (variant == nullptr) return E_POINTER;
    if (variant->vt == VT_BSTR) SysFreeString(variant->bstrVal);
    variant->vt = VT_EMPTY;
    variant->bstrVal = nullptr;
    return S_OK;
}

namespace dshow::sim {

long liveObjects() { return g_live_objects.load(); }
long outstandingBlocks() { return g_blocks.load(); }

}  // namespace dshow::sim
