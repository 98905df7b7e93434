// What discovery and every DunmoreDevice share: device identifiers and enumeration indices, the
// COM initialisation rule, narrow device texts, result-code texts and small COM helpers.
#pragma once

#include <string>
#include <vector>

#include "vrex_camera/CameraInterface.h"
#include "vrex_dshow/DirectShow.h"

namespace vrex::dunmore {

inline constexpr const char* kErrorSource = "DirectShow";

// The enumeration index an identifier names: "usb_<n>" or a bare number; 0 when there is none or
// it does not fit in 32 bits.
int parseDeviceIndex(const std::string& id);

// FriendlyName of the device at an enumeration index, or empty text. Needs COM on the caller's side.
std::string getFriendlyNameByIndex(int index);

// The outcome of the COM initialisation rule for the calling thread.
struct ComInitialization {
    HRESULT result = E_FAIL;
    bool usable = false;  // S_OK, S_FALSE or RPC_E_CHANGED_MODE
    bool owned = false;   // a CoUninitialize is due (S_OK, S_FALSE)
};
ComInitialization initializeCom();

// Text of a result code: the plug-in's own table, then the system's message table, then
// "Unknown error (0x........)".
std::string hresultToString(HRESULT hr);
// The 32-bit value in eight upper-case hexadecimal digits.
std::string hresultHex(HRESULT hr);
// "0x<hex> (<text>)", the tail of log lines that end in "HRESULT=".
std::string hresultDetail(HRESULT hr);

// A device text in the ANSI code page. Throws std::runtime_error when it cannot be converted.
std::string narrowText(const WCHAR* text);

// Bus type derived from a device path ("usb", "root", "sw", ...), or empty text.
std::string busTypeFromDevicePath(const std::string& path);

// Every video-input device the system lists now, as discovery reports it.
std::vector<CameraInfo> discoverCameras();

// Frees what a media type record owns (format block, object reference), not the record.
void freeMediaType(AM_MEDIA_TYPE& type);
// Frees a media type record returned by pointer, with what it owns.
void deleteMediaType(AM_MEDIA_TYPE* type);
// The video-info header of a media type, or null for any other format.
VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE& type);

// Holds one COM reference for a scope.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* pointer) : pointer_(pointer) {}
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    T** out() {
        reset();
        return &pointer_;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    void reset() {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = nullptr;
    }

private:
    T* pointer_ = nullptr;
};

// Reads a text property; empty when the read fails, the value is not text or is a null text.
bool readTextProperty(IPropertyBag* bag, const WCHAR* name, std::string& value);

}  // namespace vrex::dunmore
