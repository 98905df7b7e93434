/*
 * Runs the logger probe and the vrexcam tool as child processes, then checks their exit codes,
 * console output and the log file left behind. Each run gets a temporary folder, and the tests
 * look for the dated log there. VREXCAMERA_DEBUG, set per child, decides whether that file is
 * expected.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "vrex_testing/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Builds the name from the local date, not UTC, so 5 March 2024 gives camera_20240305.log.
std::string todaysLogName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    return std::string("camera_") + date + ".log";
}

TEST(SdkLogger, NoFileUnlessDebugIsExactlyOne) {
    // Near misses such as "01" or " 1" would pass a numeric parse, so they pin an exact string
    // comparison.
    for (const char* value : {"", "0", "01", "true", " 1", "1 "}) {
        SCOPED_TRACE(std::string("VREXCAMERA_DEBUG='") + value + "'");
        TempDir dir;
        const auto result = runChild(VREX_LOGGER_PROBE, {}, dir.path(), {{"VREXCAMERA_DEBUG", value}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_FALSE(fs::exists(dir.path() / todaysLogName()));
        // Shows that the probe ran and still logs to the console, so the missing file is not just
        // a failed start.
        EXPECT_NE(result.output.find("probe warning"), std::string::npos);
        EXPECT_EQ(result.output.find("probe debug line"), std::string::npos);
    }
    TempDir dir;
    runChild(VREX_LOGGER_PROBE, {}, dir.path());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "unset variable writes nothing";
}

TEST(SdkLogger, DebugFileIsTruncatedAndKeepsBracesAndDebugLines) {
    TempDir dir;
    // Taken once, so the planted file and the one read back share a name.
    const fs::path log = dir.path() / todaysLogName();
    {
        std::FILE* stale = std::fopen(log.c_str(), "w");
        std::fputs("stale line from an earlier process\n", stale);
        std::fclose(stale);
    }
    const auto result = runChild(VREX_LOGGER_PROBE, {}, dir.path(), {{"VREXCAMERA_DEBUG", "1"}});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string text = readFile(log);
    EXPECT_EQ(text.find("stale line"), std::string::npos);
    EXPECT_NE(text.find("[Vrex] [info] Logger initialized."), std::string::npos);
    EXPECT_NE(text.find("probe info {} stays verbatim"), std::string::npos);
    EXPECT_NE(text.find("probe formatted 42 and 1.50"), std::string::npos);
    EXPECT_NE(text.find("[debug] probe debug line"), std::string::npos);
    EXPECT_EQ(result.output.find("probe debug line"), std::string::npos) << "console stays at info";
    // The earlier file was readable by all; the log leaves it readable by its user alone.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SdkLogger, WarningIsOnDiskBeforeAnAbruptExit) {
    TempDir dir;
    // The probe leaves through _exit(0), which skips static destructors and stdio flushing, so the
    // warning must already have been handed to the system. The exit code is still 0.
    const auto result = runChild(VREX_LOGGER_PROBE, {"crash-after-warn"}, dir.path(), {{"VREXCAMERA_DEBUG", "1"}});
    ASSERT_EQ(result.exit_code, 0);
    const std::string text = readFile(dir.path() / todaysLogName());
    EXPECT_NE(text.find("[warning] probe warning"), std::string::npos) << text;
}

// The operator's check: version text, and the first line of the day's file in an empty folder.
TEST(Vrexcam, VersionAndDebugListInEmptyFolder) {
    TempDir dir;
    const auto version = runChild(VREX_VREXCAM, {"version"}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    // Compares the whole output, newline included; a version change must update this text and the
    // log check below.
    EXPECT_EQ(version.output, "VrexCamera SDK version 2.0.1 (plugin ABI 2)\n");

    const auto list = runChild(VREX_VREXCAM, {"list"}, dir.path(), {{"VREXCAMERA_DEBUG", "1"}});
    EXPECT_EQ(list.exit_code, 0) << list.output;
    const std::string text = readFile(dir.path() / todaysLogName());
    // Without a newline, find returns npos and substr keeps the whole text.
    const auto first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find("Logger initialized."), std::string::npos) << text;
    EXPECT_NE(text.find("VrexCamera SDK version 2.0.1 (plugin ABI 2)"), std::string::npos);

    const auto bad = runChild(VREX_VREXCAM, {"frobnicate"}, dir.path());
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.output.find("usage: vrexcam"), std::string::npos);
}

}  // namespace
