// The subset of COM that the USB camera plug-in calls, for Linux: result codes, GUIDs, IUnknown,
// per-thread initialisation, object creation for the five DirectShow classes, task memory, BSTR
// and VARIANT, and the text services (WideCharToMultiByte, FormatMessageA, LocalFree).
//
// Widths follow the Windows ABI the plug-in was written for: HRESULT, LONG and ULONG are 32 bits
// (not the 64-bit `long` of Linux), and wide characters are UTF-16 code units.
//
// Identifiers and result codes the plug-in depends on by value carry the values it expects; all
// other identifiers and codes of this layer are our own and mean nothing outside it.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using UINT = unsigned int;
using BOOL = int;
using LONGLONG = std::int64_t;
using REFERENCE_TIME = std::int64_t;  // 100-ns units
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPCOLESTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using BSTR = WCHAR*;
using HLOCAL = void*;
using VARTYPE = std::uint16_t;

static_assert(sizeof(HRESULT) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4, "COM widths are 32 bits");
static_assert(sizeof(WCHAR) == 2, "wide characters are UTF-16 code units");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr HRESULT makeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Results the plug-in's own text table names.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT VFW_S_NOPREVIEWPIN = makeHresult(0x0004027E);
inline constexpr HRESULT E_NOTIMPL = makeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = makeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = makeHresult(0x80004003);
inline constexpr HRESULT E_FAIL = makeHresult(0x80004005);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = makeHresult(0x80040207);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = makeHresult(0x80040209);
inline constexpr HRESULT VFW_E_NO_INTERFACE = makeHresult(0x80040215);
inline constexpr HRESULT VFW_E_NOT_FOUND = makeHresult(0x80040216);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = makeHresult(0x80040217);
inline constexpr HRESULT VFW_E_CANNOT_RENDER = makeHresult(0x80040218);
inline constexpr HRESULT VFW_E_WRONG_STATE = makeHresult(0x80040227);
inline constexpr HRESULT E_OUTOFMEMORY = makeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = makeHresult(0x80070057);

// Results of this layer only; FormatMessageA knows a text for each of them.
inline constexpr HRESULT RPC_E_CHANGED_MODE = makeHresult(0x8001A106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = makeHresult(0x8004A1F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = makeHresult(0x8004A154);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = makeHresult(0x8004A110);
inline constexpr HRESULT E_UNEXPECTED = makeHresult(0x8000AFFF);
inline constexpr HRESULT E_ACCESSDENIED = makeHresult(0x8007A005);
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = makeHresult(0x8007A490);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = makeHresult(0x8004A204);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = makeHresult(0x8004A22A);
inline constexpr HRESULT VFW_E_NOT_STOPPED = makeHresult(0x8004A224);
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = makeHresult(0x8004A200);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = makeHresult(0x8004A249);
inline constexpr HRESULT HRESULT_DEVICE_NOT_CONNECTED = makeHresult(0x8007A48F);

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

bool operator==(const GUID& a, const GUID& b);
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

extern const GUID GUID_NULL;
extern const IID IID_IUnknown;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // objects go away through Release only
};

// Initialisation. The apartment model is kept per thread: the first successful call fixes it,
// a repeated call with the same model answers S_FALSE, another model RPC_E_CHANGED_MODE. Objects
// can be created while any thread of the process has COM initialised.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* block);

// Texts. A BSTR keeps its length in front of the characters and ends in a NUL.
BSTR SysAllocString(LPCOLESTR text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
};

void VariantInit(VARIANT* variant);
HRESULT VariantClear(VARIANT* variant);

// WideCharToMultiByte converts UTF-16 to the active ANSI code page, which is UTF-8 here: unpaired
// surrogates become U+FFFD. A length of -1 includes the terminating NUL; an output size of 0 asks
// for the size needed. 0 means failure; GetLastError then says why.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_length, LPSTR narrow,
                        int narrow_size, LPCSTR default_char, BOOL* used_default_char);
DWORD GetLastError();

// FormatMessageA over the layer's own system-message table. With FORMAT_MESSAGE_ALLOCATE_BUFFER the
// buffer argument is really a char** that receives a block to be released with LocalFree.
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) { return static_cast<DWORD>((sub << 10) | primary); }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, void* arguments);
HLOCAL LocalFree(HLOCAL block);
