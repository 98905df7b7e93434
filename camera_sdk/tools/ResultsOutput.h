// Standard output for a tool's results alone. The SDK's logger writes its console lines to the
// process's standard output; a tool that calls keepStandardOutputForResults() before the SDK logs
// anything keeps the standard output it was given for its results and points the process's standard
// output at standard error, so the log lands there and another program can read the results.
// Without a standard output or error to move, both stay as they are and the results go to stdout.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

inline std::FILE* keepStandardOutputForResults() {
    const int given = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (given < 0) return stdout;
    std::FILE* stream = ::fdopen(given, "w");
    if (stream == nullptr) {
        ::close(given);
        return stdout;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(stream);
        return stdout;
    }
    return stream;
}
