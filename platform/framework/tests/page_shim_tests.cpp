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
    std::ofstream(dir.path() / "shim.js") << pageShimScript("http://127.0.0.1:9/abc/", EventTransport::ServerSentEvents, "s", 9);
    std::ofstream(dir.path() / "drive.js") << R"JS(
const fs = require('fs');
const { createHmac } = require('crypto');
const seen = [];
let stream = null;
globalThis.window = globalThis;
globalThis.EventSource = function () { stream = this; this.close = () => {}; };
globalThis.fetch = async (url) => {
  const nonce = new URL(url).searchParams.get('nonce');
  return {
    status: 200,
    headers: { get: (name) => (name === 'X-Vrex-Events' ? '2' : null) },
    text: async () => (nonce ? createHmac('sha256', 's').update('vrex-page-proof 9 ' + nonce).digest('hex') : '"done"'),
  };
};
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
  // The stream goes down: an answer waits for nothing it cannot bring (a held one would wait 5 s),
  // once the program has proved itself again.
  stream.onerror();
  const second = window.__VREX__.core.invoke('again', {}).then((value) => seen.push('second ' + value));
  await Promise.race([second, new Promise((resolve) => setTimeout(resolve, 2000))]);
  console.log(seen.join('|'));
  process.exit(0);
})();
)JS";
    const auto ran = runChild(*node, {"drive.js"}, dir.path());
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "event 1|event 2|answer done|second done\n");
}

// The web host's shim sends nothing to a program that cannot prove the page's secret for the page's
// port: after a command gets no answer, the next one waits for a proof; an answer without the
// proof (a plain answer, or a proof passed on from a program on another port) ends all sending.
// The proof's question carries neither the token nor a referrer. Run in Node with a scripted
// fetch, whose peer the driver switches, and EventSource.
TEST(PageShim, NothingGoesToAProgramThatCannotProveThePageSecret) {
    const auto node = findProgram("node");
    ASSERT_TRUE(node) << "node is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    std::ofstream(dir.path() / "shim.js") << pageShimScript("http://127.0.0.1:9/abc/", EventTransport::ServerSentEvents,
                                                            "page-secret", 9);
    std::ofstream(dir.path() / "drive.js") << R"JS(
const fs = require('fs');
const vm = require('vm');
const assert = require('assert/strict');
const { createHmac } = require('crypto');
const shim = fs.readFileSync('shim.js', 'utf8');
const proof = (port, nonce) => createHmac('sha256', 'page-secret').update(`vrex-page-proof ${port} ${nonce}`).digest('hex');
const tick = (ms = 20) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (holds, what) => {
  for (const end = Date.now() + 10000; !holds(); await tick()) if (Date.now() > end) throw new Error('no ' + what + ' within 10 s');
};

// A page of its own; `peer` answers on the page's port: 'program', 'gone', or an impostor that
// answers 200 with no proof ('plain') or with the proof of the program on port 10 ('relay').
function page() {
  const run = { peer: 'program', sent: [], streams: [] };
  const answer = (text) => ({ status: 200, headers: { get: () => null }, text: async () => text });
  const context = vm.createContext({
    URL, TextEncoder, crypto: globalThis.crypto, setTimeout, clearTimeout, console,
    fetch: async (url, options = {}) => {
      const target = new URL(url);
      const nonce = target.searchParams.get('nonce');
      const asked = target.pathname === '/__vrex/proof';
      if (asked) {
        assert.match(nonce, /^[0-9a-f]{32}$/);
        assert.equal(options.referrerPolicy, 'no-referrer');
      }
      run.sent.push(`${run.peer} ${asked ? 'proof' : target.pathname.replace('/abc/__vrex/ipc/', '')}`);
      if (run.peer === 'gone') throw new TypeError('Failed to fetch');
      if (run.peer === 'plain') return answer('{}');
      if (run.peer === 'relay') return answer(asked ? proof(10, nonce) : '{}');
      return answer(asked ? proof(9, nonce) : '"done"');
    },
    EventSource: function (url) {
      run.sent.push(`${run.peer} stream ${new URL(url).pathname}`);
      this.closed = false;
      this.close = () => { this.closed = true; };
      run.streams.push(this);
    },
  });
  context.window = context;
  vm.runInContext(shim, context);
  run.vrex = context.__VREX__;
  run.call = (command) => run.vrex.core.invoke(command, {}).then((value) => value, (error) => 'rejected: ' + error);
  return run;
}

// The two impostors side by side, each with a page of its own.
const checkAgainst = async (impostor) => {
  const run = page();
  const listening = run.vrex.event.listen('step', () => {});
  run.streams[0].onopen();
  await listening;
  assert.equal(await run.call('first'), 'done');

  // The program ends: the command gets no answer, the stream is closed rather than left to
  // reconnect, and the next command waits for a proof that does not come.
  run.peer = 'gone';
  assert.match(await run.call('lost'), /^rejected: Failed to fetch/);
  assert.equal(run.vrex.program.status(), 'unproven');
  run.streams[0].onerror();
  assert.equal(run.streams[0].closed, true);
  assert.equal(await run.call('held'), 'rejected: the program that served this page does not answer');

  // It proves itself again: commands go, and the stream opens again once it has.
  run.peer = 'program';
  assert.equal(await run.call('back'), 'done');
  assert.equal(run.vrex.program.status(), 'proven');
  await until(() => run.streams.length === 2, 'second stream');

  // It ends again, and another program takes the port.
  run.peer = 'gone';
  run.streams[1].onerror();
  run.peer = impostor;
  assert.equal(await run.vrex.program.check(), 'refused');
  assert.equal(run.vrex.program.status(), 'refused');
  assert.equal(run.streams[1].closed, true);
  const before = run.sent.length;
  assert.equal(await run.call('enter_workspace_mqtt'), 'rejected: the program that served this page could not prove itself; nothing more is sent to it');
  await assert.rejects(run.vrex.event.listen('other', () => {}));
  assert.equal(await run.vrex.program.check(), 'refused');
  // Past the time at which the broken stream would have opened again.
  await tick(2300);
  assert.deepEqual(run.sent.slice(before), [], impostor);
  assert.deepEqual(run.sent, ['program stream /abc/__vrex/events', 'program first', 'gone lost', 'gone proof', 'program proof',
    'program back', 'program stream /abc/__vrex/events', `${impostor} proof`], impostor);
};

Promise.all([checkAgainst('plain'), checkAgainst('relay')]).then(() => {
  console.log('checked');
  process.exit(0);
}, (error) => {
  console.log(error.stack);
  process.exit(1);
});
)JS";
    const auto ran = runChild(*node, {"drive.js"}, dir.path());
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "checked\n");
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
