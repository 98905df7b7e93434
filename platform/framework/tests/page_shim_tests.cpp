#include "vrex_framework/PageShim.h"

#include <gtest/gtest.h>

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
