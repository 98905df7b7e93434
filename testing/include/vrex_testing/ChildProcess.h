// Runs a program in a child process and collects its output, for tests that need a fresh process.
#pragma once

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

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir, const std::map<std::string, std::string>& env = {});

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
