/*
 * Runs the loader against a missing path, the system's libc and this test's own executable, and
 * checks how plug-in file names are built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vrex_platform/LibraryNames.h"
#include "vrex_platform/Loader.h"

using namespace vrex::platform;

namespace {
// Its address lies inside the test program's own image, so dladdr resolves it to that file.
int anchor_in_this_executable = 0;
}

TEST(Loader, MissingLibraryFailsWithText) {
    EXPECT_EQ(openLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_NE(lastLoaderError().find("libnothing.so"), std::string::npos);
}

TEST(Loader, SymbolLookupInSystemLibrary) {
    ModuleHandle libc = openLibrary("libc.so.6");
    ASSERT_NE(libc, nullptr) << lastLoaderError();
    EXPECT_NE(librarySymbol(libc, "strlen"), nullptr);
    EXPECT_EQ(librarySymbol(libc, "no_such_symbol_here"), nullptr);
    EXPECT_FALSE(lastLoaderError().empty());
    // The null check must come before dlsym, where glibc takes a null handle as the default search
    // scope.
    EXPECT_EQ(librarySymbol(nullptr, "strlen"), nullptr);
    closeLibrary(libc);
}

TEST(Loader, ModuleDirectoryOfThisExecutable) {
    const std::string dir = moduleDirectoryOf(&anchor_in_this_executable);
    ASSERT_FALSE(dir.empty());
    // Holds only while the executable is named loader_tests.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "loader_tests"));
    EXPECT_EQ(modulePathOf(&anchor_in_this_executable), dir + "/loader_tests");
}

TEST(LibraryNames, PluginFileKeepsNamePlusPlugin) {
    EXPECT_EQ(pluginFileName("KeloCamera"), "KeloCameraPlugin.so");
    EXPECT_EQ(pluginFileName(kUsbPluginName), "DunmorePlugin.so");
}
