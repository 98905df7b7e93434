#include "vrex_framework/Process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vrex::framework {

std::optional<std::filesystem::path> currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    // After an update renamed a new file into place, the link names the old, removed one; the
    // program lives on under its own name.
    static const std::string kDeletedSuffix = " (deleted)";
    std::string text = path.string();
    if (text.size() > kDeletedSuffix.size() && text.compare(text.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        text.resize(text.size() - kDeletedSuffix.size());
    }
    return std::filesystem::path(text);
}

std::vector<std::string> currentArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        const auto stop = end == std::string::npos ? raw.size() : end;
        arguments.push_back(raw.substr(start, stop - start));
        start = stop + 1;
    }
    return arguments;
}

std::string restartProcess() {
    const auto executable = currentExecutable();
    if (!executable) return "cannot read the path of the running executable";
    return restartProcess(*executable);
}

std::string restartProcess(const std::filesystem::path& executable) {
    std::vector<std::string> arguments = currentArguments();
    if (arguments.empty()) arguments.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(executable.c_str(), argv.data());
    return std::string("cannot restart ") + executable.string() + ": " + std::strerror(errno);
}

}  // namespace vrex::framework
