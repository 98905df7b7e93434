#include "vrex_framework/PageShim.h"
#include "vrex_testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace vrex::framework;

TEST(PageShim, TextLiteralsNeverCloseTheScriptElementOrBreakTheLine) {
    EXPECT_EQ(scriptStringLiteral("plain"), "\"plain\"");
    EXPECT_EQ(scriptStringLiteral("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
    EXPECT_EQ(scriptStringLiteral("</script><script>alert(1)"), "\"\\u003c/script>\\u003cscript>alert(1)\"");
    EXPECT_EQ(scriptStringLiteral("grüße"), "\"grüße\"");
}

TEST(PageShim, CarriesItsBaseAndTransportAndDeliversEvents) {
    const auto web = pageShimScript("http://127.0.0.1:9/abc/", EventTransport::ServerSentEvents);
    EXPECT_NE(web.find("const base = \"http://127.0.0.1:9/abc/\";"), std::string::npos);
    EXPECT_NE(web.find("const sse = true;"), std::string::npos);
    const auto window = pageShimScript("zanthore://app/", EventTransport::Evaluate);
    EXPECT_NE(window.find("const sse = false;"), std::string::npos);
    EXPECT_EQ(eventDeliveryScript("a\"b", R"({"x":1})"),
              "window.__VREX__ && window.__VREX__.__deliver(\"a\\\"b\", {\"x\":1});");
    EXPECT_EQ(eventDeliveryScript("e", ""), "window.__VREX__ && window.__VREX__.__deliver(\"e\", null);");
}

// File names from the web folder become C++ literals: a quote, a backslash or a line break in a
// name must neither break the generated source nor change the served path.
TEST(EmbedAssets, FileNamesBecomeEscapedLiteralsThatCompile) {
    TempDir dir;
    const auto web = dir.path() / "web";
    std::filesystem::create_directories(web);
    const std::string hostile = "a\"b\\c\nd\x7f\xc3\xa9.txt";
    std::ofstream(web / hostile) << "text";
    std::ofstream(web / "index.html") << "<p>";
    const auto generated = dir.path() / "assets.cpp";
    const auto made = runChild(EMBED_ASSETS_TOOL, {web.string(), generated.string(), "test_assets::table"}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string source = readFile(generated);
    EXPECT_NE(source.find(R"({"/a\"b\\c\012d\177\303\251.txt", kAsset0, )"), std::string::npos) << source;
    const auto compiled = runChild(CXX_COMPILER, {"-std=c++20", "-fsyntax-only", "-I", FRAMEWORK_INCLUDE_DIR, generated.string()}, dir.path());
    EXPECT_EQ(compiled.exit_code, 0) << compiled.output;
}
