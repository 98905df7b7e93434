// Runs a program in a child process and collects its output, for tests that need a fresh process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ChildResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// The exit code runChild reports when the child's output holds a sanitizer report, whatever code
// the child ended with.
inline constexpr int kSanitizerReportExitCode = 86;
bool hasSanitizerReport(const std::string& output);

// The exit code runChild reports when the child did not end within its time: it is killed, and its
// output ends with a line saying so.
inline constexpr int kChildTimedOutExitCode = 124;
inline constexpr std::chrono::seconds kChildTimeout{300};

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env = {},
                     std::chrono::milliseconds timeout = kChildTimeout);

// As runChild, with standard error kept apart from standard output.
struct ChildOutputs {
    int exit_code = -1;
    std::string output;        // standard output alone
    std::string error_output;  // standard error alone
};
ChildOutputs runChildApart(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env = {},
                           std::chrono::milliseconds timeout = kChildTimeout);

// Waits for the child `pid` to end, at most `timeout`; true with its wait status in `status` when it
// ended, false when it still runs.
bool waitForChild(pid_t pid, int& status, std::chrono::milliseconds timeout);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// The names a shared library exports (nm -D --defined-only); empty when nm fails.
std::set<std::string> exportedSymbols(const std::filesystem::path& library);
int countOccurrences(const std::string& text, const std::string& needle);
