/*
 * Lists the video-input devices the system knows through DirectShow and turns system values into
 * plain ones: identifiers into indices, result codes and wide texts into narrow strings, device
 * paths into bus types. Discovery sets up COM, walks the device monikers and reads each property
 * bag through readTextProperty, which converts with narrowText. An identifier is just the position
 * in that walk, so parseDeviceIndex and getFriendlyNameByIndex find the same device only while the
 * system's list keeps its order. Nothing is kept between calls.
 */
#include "DunmoreSupport.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vrex::dunmore {
namespace {

// Codes are unsigned so that failure values such as 0x80004005 compare equal to an HRESULT cast to
// 32 bits, without sign trouble.
struct KnownResult {
    std::uint32_t code;
    const char* text;
};

const KnownResult kKnownResults[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {0x0004027E, "VFW_S_NOPREVIEWPIN: No preview pin (warning)"},
    {0x80004001, "E_NOTIMPL: Not implemented"},
    {0x80004002, "E_NOINTERFACE: Interface not supported"},
    {0x80004003, "E_POINTER: Invalid pointer"},
    {0x80004005, "E_FAIL: Unspecified failure"},
    {0x80040207, "VFW_E_NO_ACCEPTABLE_TYPES: No acceptable media types"},
    {0x80040209, "VFW_E_NOT_CONNECTED: Filter not connected"},
    {0x80040215, "VFW_E_NO_INTERFACE: Interface not available"},
    {0x80040216, "VFW_E_NOT_FOUND: Filter/pin not found"},
    {0x80040217, "VFW_E_CANNOT_CONNECT: Cannot connect filters"},
    {0x80040218, "VFW_E_CANNOT_RENDER: Cannot render stream"},
    {0x80040227, "VFW_E_WRONG_STATE: Wrong filter state"},
    {0x8007000E, "E_OUTOFMEMORY: Out of memory"},
    {0x80070057, "E_INVALIDARG: Invalid argument"},
};

// Balances a COM initialisation that discovery owns, on every way out.
class ComScope {
public:
    explicit ComScope(bool owned) : owned_(owned) {}
    ~ComScope() {
        // Runs only for a successful initialisation; an unowned one belongs to the thread's
        // earlier caller and must stay in place.
        if (owned_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool owned_;
};

// Changes A to Z only, whatever the locale, and leaves other bytes of an ANSI text as they are.
std::string toLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// "usb_2" and "2" both give 2; "usb_" has no digits and gives 0, which is also the first device.
// Text after the digits is ignored, so "2x" gives 2, and a negative number is returned as it is.
int parseDeviceIndex(const std::string& id) {
    const std::string digits = (id.size() >= 4 && id.compare(0, 4, "usb_") == 0) ? id.substr(4) : id;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    if (end == digits.c_str() || errno == ERANGE) return 0;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<int>(value);
}

ComInitialization initializeCom() {
    ComInitialization com;
    com.result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialised on this thread, yet it still counts as an
    // initialisation and needs its own CoUninitialize.
    if (com.result == S_OK || com.result == S_FALSE) {
        com.usable = true;
        com.owned = true;
    } else if (com.result == RPC_E_CHANGED_MODE) {
        // The thread already runs in another apartment mode: COM works, but this call added
        // nothing to undo, so owned stays false.
        com.usable = true;
    }
    return com;
}

std::string hresultHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<std::uint32_t>(hr));
    return text;
}

std::string hresultToString(HRESULT hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    for (const auto& known : kKnownResults) {
        if (known.code == code) return known.text;
    }
    char* buffer = nullptr;
    // The system allocates the buffer here, so it is copied into a string and then released with
    // LocalFree.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
        std::string text(buffer, length);
        LocalFree(buffer);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        return text;
    }
    if (buffer != nullptr) LocalFree(buffer);
    return "Unknown error (0x" + hresultHex(hr) + ")";
}

std::string hresultDetail(HRESULT hr) { return "0x" + hresultHex(hr) + " (" + hresultToString(hr) + ")"; }

std::string narrowText(const WCHAR* text) {
    if (text == nullptr) return std::string();
    // Length -1 makes the size include the terminator: "cam" needs 4 bytes, an empty text 1, so 0
    // can only mean failure.
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        throw std::runtime_error("Failed to convert device text (error " + std::to_string(GetLastError()) + ")");
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr) != size) {
        throw std::runtime_error("Failed to convert device text (error " + std::to_string(GetLastError()) + ")");
    }
    out.pop_back();  // the converted terminator
    return out;
}

// On false, value keeps what it held before. The variant is cleared on each way out, including
// when narrowText throws, because it owns the string it received.
bool readTextProperty(IPropertyBag* bag, const WCHAR* name, std::string& value) {
    VARIANT variant;
    VariantInit(&variant);
    const HRESULT hr = bag->Read(name, &variant, nullptr);
    bool found = false;
    try {
        if (SUCCEEDED(hr) && variant.vt == VT_BSTR && variant.bstrVal != nullptr) {
            value = narrowText(variant.bstrVal);
            found = true;
        }
    } catch (...) {
        VariantClear(&variant);
        throw;
    }
    VariantClear(&variant);
    return found;
}

// Takes the text between "?\" and the next "#" or "\": in \\?\USB#VID the marker is at 2, the
// start at 4 and the delimiter at 7, which gives "usb". Without a marker the search starts at 0,
// so the "@device_pnp_" prefix has to be removed first. No delimiter, or nothing before it, gives
// empty text.
std::string busTypeFromDevicePath(const std::string& path) {
    if (path.empty()) return "";
    if (path.rfind("@device_sw_", 0) == 0) return "sw";
    if (path.rfind("@device_cm_", 0) == 0) return "cm";
    std::string rest = path;
    if (rest.size() >= 12 && rest.compare(0, 12, "@device_pnp_") == 0) rest.erase(0, 12);
    const auto marker = rest.find("?\\");
    const std::size_t start = marker == std::string::npos ? 0 : marker + 2;
    if (start >= rest.size()) return "";
    const auto delimiter = rest.find_first_of("#\\", start);
    if (delimiter == std::string::npos || delimiter == start) return "";
    return toLowerAscii(rest.substr(start, delimiter - start));
}

std::string getFriendlyNameByIndex(int index) {
    ComRef<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devices.outVoid()))) {
        return "";
    }
    ComRef<IEnumMoniker> monikers;
    // With no device in the category the call succeeds with S_FALSE and a null enumerator, so the
    // pointer is tested as well.
    if (FAILED(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0)) || !monikers) {
        return "";
    }
    std::string name;
    ComRef<IMoniker> moniker;
    // Each out() releases the previous moniker before the next is stored. A negative index, or one
    // past the end, matches no position and leaves the name empty.
    for (int position = 0; monikers->Next(1, moniker.out(), nullptr) == S_OK; ++position) {
        if (position != index) continue;
        ComRef<IPropertyBag> bag;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid()))) {
            try {
                readTextProperty(bag.get(), u"FriendlyName", name);
            } catch (const std::exception&) {
                // Unlike discoverCameras, a name that cannot be converted ends as empty text here,
                // not as an exception.
                name.clear();
            }
        }
        break;
    }
    return name;
}

std::vector<CameraInfo> discoverCameras() {
    std::vector<CameraInfo> cameras;
    const ComInitialization com = initializeCom();
    if (!com.usable) return cameras;
    // Declared before the COM references, so it is destroyed after them: each interface is
    // released before CoUninitialize runs.
    ComScope scope(com.owned);

    ComRef<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devices.outVoid()))) {
        return cameras;
    }
    ComRef<IEnumMoniker> monikers;
    if (FAILED(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0)) || !monikers) {
        return cameras;
    }
    ComRef<IMoniker> moniker;
    // The index also advances over devices that are skipped, so it stays equal to the position
    // getFriendlyNameByIndex counts. If the second of three has no name, the list holds usb_0 and
    // usb_2.
    for (int index = 0; monikers->Next(1, moniker.out(), nullptr) == S_OK; ++index) {
        ComRef<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid()))) continue;
        std::string path;
        // A missing path is accepted and leaves the path and bus type empty, whereas a missing
        // name drops the device.
        readTextProperty(bag.get(), u"DevicePath", path);
        std::string name;
        if (!readTextProperty(bag.get(), u"FriendlyName", name)) continue;
        CameraInfo info;
        info.device_id = "usb_" + std::to_string(index);
        info.device_name = name;
        info.manufacturer = "DirectShow";
        info.bus_type = busTypeFromDevicePath(path);
        info.device_path = path;
        cameras.push_back(std::move(info));
    }
    return cameras;
}

void freeMediaType(AM_MEDIA_TYPE& type) {
    CoTaskMemFree(type.pbFormat);
    // Cleared fields make a second call on the same record harmless.
    type.pbFormat = nullptr;
    type.cbFormat = 0;
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void deleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    // The contents go first, since their pointers live in the record. The record itself must come
    // from the COM task allocator, so one on the stack takes freeMediaType instead.
    freeMediaType(*type);
    CoTaskMemFree(type);
}

// The result points into the type's own format block: writing through it edits the type, and it is
// invalid once the type is freed. The size check keeps a short block from being read past its end.
VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE& type) {
    if (!(type.formattype == FORMAT_VideoInfo) || type.pbFormat == nullptr || type.cbFormat < sizeof(VIDEOINFOHEADER)) {
        return nullptr;
    }
    return reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat);
}

}  // namespace vrex::dunmore
