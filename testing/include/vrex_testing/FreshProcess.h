// For a test of something process-wide that counts from the start of the process (handle numbers,
// message sequence numbers, location counters): it runs in a fresh process of the test program of
// its own, whatever the other tests of the program did before it and in whatever order they run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vrex_testing/ChildProcess.h"

namespace vrex::testing {

// True in the fresh process, where the running test goes on. In the test program that runs it,
// runs the test alone in a new process of the program, checks that it passed and gives false: the
// test then returns at once.
inline bool inAFreshProcess() {
    static constexpr const char* kMarker = "VREX_TEST_FRESH_PROCESS";
    if (std::getenv(kMarker) != nullptr) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    TempDir dir;
    const auto result = runChild(self, {"--gtest_filter=" + name}, dir.path(), {{kMarker, "1"}});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    return false;
}

}  // namespace vrex::testing
