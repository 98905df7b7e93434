// Collects the SDK logger's lines in memory so tests can check what was logged. Install it once,
// before any adapter thread runs; it stays for the rest of the process.
#pragma once

#include <string>
#include <vector>

namespace vrex::testing {

class LogCapture {
public:
    static LogCapture& install();

    void clear();
    std::vector<std::string> lines() const;  // "<level>: <message>"
    int count(const std::string& needle) const;
};

}  // namespace vrex::testing
