// Drives a JSON-lines program (zanthore-cli) one call at a time: each line goes in only after the
// answer to the one before has come out, which the tool's concurrent reading would not give.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vrex_testing/ChildProcess.h"

// Copies `program` into `folder` (so nothing it writes beside itself lands in the build), runs it
// there and feeds it `lines`; the output holds one answer line per input line, or "no answer to
// {line}" and exit code 1 when an answer does not come within `timeoutSeconds`.
inline ChildResult runLineSession(const std::filesystem::path& program, const std::filesystem::path& folder,
                                  const std::vector<std::string>& lines, int timeoutSeconds = 60) {
    const std::filesystem::path copy = folder / program.filename();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    {
        std::ofstream requests(folder / "requests.jsonl");
        for (const std::string& line : lines) requests << line << '\n';
    }
    const std::string script = R"(
coproc TOOL { exec "$0" 2>tool.err; }
while IFS= read -r request; do
  printf '%s\n' "$request" >&"${TOOL[1]}"
  IFS= read -r -t "$1" line <&"${TOOL[0]}" || { echo "no answer to $request"; exit 1; }
  printf '%s\n' "$line"
done < requests.jsonl
exec {TOOL[1]}>&-
wait
)";
    return runChild("/bin/bash", {"-c", script, copy.string(), std::to_string(timeoutSeconds)}, folder);
}
