// Text services: UTF-16 to the ANSI code page (UTF-8 here), the system-message table, local memory.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Internal.h"

namespace {

// Converts UTF-16 to UTF-8, looks up message texts for result codes and frees the blocks handed
// out for them. Bad arguments, a buffer that is too small and an unknown code make a call return 0
// after storing the reason here, one value per thread, for GetLastError. Success does not clear
// the value, so it means something only straight after such a failure. A message block allocated
// for the caller is counted and has to go back through LocalFree to keep that count even.
thread_local DWORD t_last_error = 0;

struct SystemMessage {
    HRESULT code;
    const char* text;
};

// Like the system's own table, every text ends in a line break.
const SystemMessage kSystemMessages[] = {
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set.\r\n"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called.\r\n"},
    {REGDB_E_CLASSNOTREG, "Class not registered\r\n"},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)\r\n"},
    {E_UNEXPECTED, "Catastrophic failure\r\n"},
    {E_ACCESSDENIED, "Access is denied.\r\n"},
    {E_PROP_ID_UNSUPPORTED, "The property is not supported by this device.\r\n"},
    {VFW_E_ALREADY_CONNECTED, "The operation cannot be performed because the pins are already connected.\r\n"},
    {VFW_E_TYPE_NOT_ACCEPTED, "This pin cannot use the supplied media type.\r\n"},
    {VFW_E_NOT_STOPPED, "The operation cannot be performed because the filter is active.\r\n"},
    {VFW_E_INVALIDMEDIATYPE, "The specified media type is invalid.\r\n"},
    {VFW_E_SAMPLE_TIME_NOT_SET, "No time stamp has been set for this sample.\r\n"},
    {HRESULT_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
};

// A high surrogate followed by a low one encodes a single code point above U+FFFF.
bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Picks the shortest encoding by size. U+20AC falls in the three-byte range and becomes E2 82 AC.
// Surrogate values are not checked here; the caller replaces them first.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

DWORD GetLastError() { return t_last_error; }

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_length, LPSTR narrow, int narrow_size,
                        LPCSTR default_char, BOOL* used_default_char) {
    (void)flags;
    (void)default_char;
    if (used_default_char != nullptr) *used_default_char = FALSE;
    // A length of -1 means that the text is null-terminated, and 0 is refused. A null output
    // buffer is accepted only with size 0, which asks for the needed size.
    if ((code_page != CP_ACP && code_page != CP_UTF8) || wide == nullptr || wide_length == 0 || wide_length < -1 ||
        narrow_size < 0 || (narrow_size > 0 && narrow == nullptr)) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::size_t length = 0;
    if (wide_length == -1) {
        while (wide[length] != 0) ++length;
        // "é" with length -1 thus gives C3 A9 00, three bytes. With an explicit length, no
        // terminator is added.
        ++length;  // the terminator is converted too
    } else {
        length = static_cast<std::size_t>(wide_length);
    }
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t c = wide[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // does not read past the input. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (isHighSurrogate(c) && i + 1 < length && isLowSurrogate(wide[i + 1])) {
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            // An unpaired surrogate becomes the replacement character, three bytes long, and the
            // conversion carries on.
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    if (out.size() > static_cast<std::size_t>(0x7FFFFFFF)) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (narrow_size == 0) return static_cast<int>(out.size());
    // Checked before copying, so a short buffer is left untouched instead of receiving part of the
    // text.
    if (out.size() > static_cast<std::size_t>(narrow_size)) {
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::memcpy(narrow, out.data(), out.size());
    return static_cast<int>(out.size());
}

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                     void* arguments) {
    (void)source;
    (void)language_id;
    (void)arguments;
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const char* text = nullptr;
    for (const auto& message : kSystemMessages) {
        // HRESULT is signed, so the code is cast to compare its bit pattern with the unsigned id.
        if (static_cast<DWORD>(message.code) == message_id) text = message.text;
    }
    if (text == nullptr) {
        t_last_error = ERROR_MR_MID_NOT_FOUND;
        return 0;
    }
    const std::size_t length = std::strlen(text);
    // In this mode buffer is really the address of a char pointer, which receives the new block,
    // and size is ignored.
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        auto* block = static_cast<char*>(std::malloc(length + 1));
        if (block == nullptr) return 0;
        dshow::detail::blockAllocated();
        std::memcpy(block, text, length + 1);
        *reinterpret_cast<char**>(buffer) = block;
        return static_cast<DWORD>(length);
    }
    // The size must cover the terminator, which the returned length leaves out: "Class not
    // registered" with its line break needs 23 and returns 22.
    if (size < length + 1) {
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

// Null is accepted and not counted. Pass only blocks obtained from malloc and counted by
// blockAllocated, as FormatMessageA does.
HLOCAL LocalFree(HLOCAL block) {
    if (block != nullptr) {
        std::free(block);
        dshow::detail::blockFreed();
    }
    return nullptr;
}
