// Reading of the encoders' text options, shared by both encoders so a value means the same to each.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vrex {

// Reads like a standard string-to-int conversion: leading white space, optional sign, digits up to
// the first non-digit ("12abc" is 12). False when there are no digits or the value exceeds 32 bits.
inline bool readIntOption(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace vrex
