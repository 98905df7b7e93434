// The text of an exception caught with catch (...), for log lines and error records.
#pragma once

#include <exception>
#include <string>

namespace vrex {

inline std::string exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace vrex
