// Shared pieces of the camera file tests: error envelopes taken apart, files read and written
// whole, and the folder where the tests leave their artifacts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/error_code.h"
#include "common/result.h"

namespace camera_files_test {

using Params = std::map<std::string, std::string>;

// The code and params of an envelope; a plain text gives an empty code.
inline std::pair<std::string, Params> envelope_of(const std::string& text) {
  const auto error = zanthore::parse_envelope(text);
  if (!error) return {};
  return {error->code(), Params(error->params().begin(), error->params().end())};
}

template <class T>
::testing::AssertionResult fails_with(const zanthore::Result<T>& result, const std::string& code,
                                      const Params& params = {}) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded, expected " << code;
  const auto [actual_code, actual_params] = envelope_of(result.error());
  if (actual_code != code || actual_params != params) {
    return ::testing::AssertionFailure() << "failed with " << result.error() << ", expected " << code;
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// build/<preset>/test-artifacts/camera_files, created on first use.
inline std::filesystem::path artifacts_dir() {
  const std::filesystem::path folder(CAMERA_FILES_ARTIFACTS);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace camera_files_test
