#include "vrex_framework/PageShim.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"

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

// The web host's shim holds a command's answer until its event stream has brought the events the
// answer says were sent before it, and lets it go at once when the stream is down. Run in Node with
// a scripted fetch and EventSource.
TEST(PageShim, AnAnswerWaitsForTheEventsSentBeforeIt) {
    const auto node = findProgram("node");
    ASSERT_TRUE(node) << "node is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    std::ofstream(dir.path() / "shim.js") << pageShimScript("http://127.0.0.1:9/abc/", EventTransport::ServerSentEvents);
    std::ofstream(dir.path() / "drive.js") << R"JS(
const fs = require('fs');
const seen = [];
let stream = null;
globalThis.window = globalThis;
globalThis.EventSource = function () { stream = this; };
globalThis.fetch = async () => ({
  status: 200,
  headers: { get: (name) => (name === 'X-Vrex-Events' ? '2' : null) },
  text: async () => '"done"',
});
eval(fs.readFileSync('shim.js', 'utf8'));
const tick = () => new Promise((resolve) => setTimeout(resolve, 20));
const message = (id, data) => stream.onmessage({ lastEventId: String(id), data: JSON.stringify(data) });
(async () => {
  const listening = window.__VREX__.event.listen('step', (event) => seen.push('event ' + event.payload));
  stream.onopen();
  await listening;
  message(0, {});
  window.__VREX__.core.invoke('run', {}).then((value) => seen.push('answer ' + value));
  await tick();
  message(1, { event: 'step', payload: 1 });
  await tick();
  message(2, { event: 'step', payload: 2 });
  await tick();
  // The stream goes down: an answer waits for nothing it cannot bring.
  stream.onerror();
  window.__VREX__.core.invoke('again', {}).then((value) => seen.push('second ' + value));
  await tick();
  console.log(seen.join('|'));
})();
)JS";
    const auto ran = runChild(*node, {"drive.js"}, dir.path());
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "event 1|event 2|answer done|second done\n");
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
