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

namespace {

// A Node driver's start for the web host's shim: `page()` gives a page of its own whose port
// `run.peer` answers, the program by default; the driver sees what went out in `run.sent`
// ("<peer> <command>", "<peer> proof", "<peer> stream"), its event streams in `run.streams`, and
// proves a stream as the program does with `run.prove(stream)`.
std::string shimDriver(const std::filesystem::path& folder) {
    std::ofstream(folder / "shim.js") << pageShimScript("http://127.0.0.1:9/abc/", EventTransport::ServerSentEvents, "page-secret", 9,
                                                       "image-1");
    return R"JS(
const fs = require('fs');
const vm = require('vm');
const assert = require('assert/strict');
const { createHmac } = require('crypto');
const shim = fs.readFileSync('shim.js', 'utf8');
const proof = (port, nonce) => createHmac('sha256', 'page-secret').update(`vrex-page-proof ${port} ${nonce}`).digest('hex');
const tick = (ms = 20) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (holds, what, ms = 10000) => {
  for (const end = Date.now() + ms; !holds(); await tick()) if (Date.now() > end) throw new Error('no ' + what + ' within ' + ms + ' ms');
};

// Peers of the page's port. `answer` gives {status, text, headers} (or a promise of them), 'hold'
// (never answers) or 'drop'.
const peers = {
  // The program that served the page, or a new start of it with another image.
  program: (image = 'image-1') => ({
    name: image === 'image-1' ? 'program' : 'restarted',
    answer: ({ asked, nonce }) => (asked ? { status: 200, text: proof(9, nonce), headers: { 'X-Vrex-Image': image } }
      : { status: 200, text: '"done"', headers: { 'X-Vrex-Proof': proof(9, nonce), 'X-Vrex-Image': image } }),
  }),
  gone: () => ({ name: 'gone', answer: () => 'drop' }),
  // Others on the port: every command answered 200, the proof question as each does.
  stranger: (name, question) => ({ name, answer: ({ asked, nonce }) => (asked ? question(nonce) : { status: 200, text: '{}', headers: {} }) }),
};
const holds = () => 'hold';

function page() {
  const run = { peer: peers.program(), sent: [], streams: [] };
  const context = vm.createContext({
    URL, TextEncoder, AbortController, ReadableStream, crypto: globalThis.crypto, setTimeout, clearTimeout, console,
    fetch: (url, options = {}) => {
      const target = new URL(url);
      const asked = target.pathname === '/__vrex/proof';
      const nonce = asked ? target.searchParams.get('nonce') : (options.headers || {})['X-Vrex-Nonce'];
      assert.match(nonce, /^[0-9a-f]{32}$/);
      if (asked) {
        assert.equal(options.referrerPolicy, 'no-referrer');
        assert.ok(!url.includes('/abc/'), 'the question carries the token: ' + url);
      }
      run.sent.push(`${run.peer.name} ${asked ? 'proof' : decodeURIComponent(target.pathname.replace('/abc/__vrex/ipc/', ''))}`);
      const reply = run.peer.answer({ asked, nonce });
      if (reply === 'drop') return Promise.reject(new TypeError('Failed to fetch'));
      if (reply === 'hold') {
        return new Promise((resolve, reject) => {
          if (options.signal) options.signal.addEventListener('abort', () => reject(new Error('The operation was aborted')));
        });
      }
      return Promise.resolve(reply).then((answer) => {
        const headers = answer.headers || {};
        return { status: answer.status, body: null, headers: { get: (name) => (name in headers ? headers[name] : null) },
          text: async () => answer.text };
      });
    },
    EventSource: function (url) {
      const target = new URL(url);
      assert.equal(target.pathname, '/abc/__vrex/events');
      this.nonce = target.searchParams.get('nonce');
      assert.match(this.nonce, /^[0-9a-f]{32}$/);
      this.closed = false;
      this.close = () => { this.closed = true; };
      run.sent.push(`${run.peer.name} stream`);
      run.streams.push(this);
    },
  });
  context.window = context;
  vm.runInContext(shim, context);
  run.vrex = context.__VREX__;
  const outcome = (error) => 'rejected: ' + (error && error.program ? error.program : String(error));
  run.call = (command, args = {}, options) => run.vrex.core.invoke(command, args, options).then((value) => value, outcome);
  run.prove = (stream, { image = 'image-1', by = proof(9, stream.nonce), at = 0 } = {}) =>
    stream.onmessage({ lastEventId: String(at), data: JSON.stringify({ proof: by, image }) });
  // The page with its line to the program standing.
  run.standing = async () => {
    await until(() => run.streams.length === 1, 'event stream');
    run.prove(run.streams[0]);
    await until(() => run.vrex.program.status() === 'proven', 'proven line');
    return run;
  };
  // The program ends: its line breaks, and `next` takes the port.
  run.ends = (next) => {
    run.peer = peers.gone();
    run.streams[run.streams.length - 1].onerror();
    run.peer = next;
  };
  run.since = (mark) => run.sent.slice(mark);
  return run;
}

// Named scenarios, run side by side: prints "checked", or each failure with its name.
const failed = [];
const scenario = (name, body) => body().catch((error) => failed.push(name + ': ' + error.stack));
const scenarios = (running) => Promise.all(running).then(() => {
  console.log(failed.length === 0 ? 'checked' : failed.join('\n'));
  process.exit(0);
});
)JS";
}

// Runs the driver's start and then `body` in Node; the body prints what the test expects.
ChildResult runShimDriver(const std::string& body) {
    const auto node = findProgram("node");
    if (!node) throw std::runtime_error("node is not installed (scripts/install-deps.sh installs it)");
    TempDir dir;
    std::ofstream(dir.path() / "drive.js") << shimDriver(dir.path()) << body;
    return runChild(*node, {"drive.js"}, dir.path());
}

}  // namespace

// The web host's shim holds a command's answer until its event stream has brought the events the
// answer says were sent before it, and lets it go at once when the stream is down.
TEST(PageShim, AnAnswerWaitsForTheEventsSentBeforeIt) {
    const auto ran = runShimDriver(R"JS(
(async () => {
  const seen = [];
  const run = page();
  run.vrex.event.listen('step', (event) => seen.push('event ' + event.payload));
  await run.standing();
  // Its answers say that two events were sent before them.
  const program = peers.program();
  run.peer = { name: 'program', answer: (request) => {
    const reply = program.answer(request);
    if (!request.asked) reply.headers['X-Vrex-Events'] = '2';
    return reply;
  } };
  const message = (id, data) => run.streams[0].onmessage({ lastEventId: String(id), data: JSON.stringify(data) });
  run.vrex.core.invoke('run', {}).then((value) => seen.push('answer ' + value));
  await tick();
  message(1, { event: 'step', payload: 1 });
  await tick();
  message(2, { event: 'step', payload: 2 });
  await tick();
  // The stream goes down: an answer waits for nothing it cannot bring (a held one would wait 5 s),
  // once the program has proved itself again.
  run.streams[0].onerror();
  const second = run.vrex.core.invoke('again', {}).then((value) => seen.push('second ' + value));
  await Promise.race([second, tick(2000)]);
  console.log(seen.join('|'));
  process.exit(0);
})().catch((error) => { console.log(error.stack); process.exit(1); });
)JS");
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "event 1|event 2|answer done|second done\n");
}

// Once the program's line broke, nothing goes out before a proof, and whoever took the port gets
// no command: one that holds the question open is given up within a few seconds ('no-answer'),
// one that gives a wrong proof (a plain answer, or a proof passed on from the program on another
// port) is refused for good. While the line stands, commands go without a question, but arguments
// that carry a secret only after a fresh proof. A stranger that answered a command before the page
// knew gets that one command: its answer, without the proof, is dropped, and so is one with a wrong
// proof; of commands sent together, a program that ended gets the first only. Questions carry neither
// the token nor a referrer.
TEST(PageShim, NothingGoesToAProgramThatCannotProveThePageSecret) {
    const auto ran = runShimDriver(R"JS(

const afterTheLineBroke = (name, question, expected) => scenario(name, async () => {
  const run = await page().standing();
  assert.equal(await run.call('first'), 'done');
  assert.equal(await run.call('set_pipeline_session', { request: 'token' }, { secret: true }), 'done');
  assert.deepEqual(run.sent, ['program stream', 'program first', 'program proof', 'program set_pipeline_session']);
  run.ends(peers.stranger(name, question));
  assert.equal(run.vrex.program.status(), 'unproven');
  assert.equal(run.streams[0].closed, true);
  const mark = run.sent.length;
  // A check, a poll and an entry wait for one question, which takes a few seconds at most.
  const started = Date.now();
  const found = await Promise.all([run.vrex.program.check(), run.call('workspace_mqtt_runtime'),
    run.call('enter_workspace_mqtt', { request: 'password' }, { secret: true })]);
  assert.deepEqual(found, [expected, 'rejected: ' + expected, 'rejected: ' + expected]);
  assert.ok(Date.now() - started < 3600, `${name}: the check took ${Date.now() - started} ms`);
  if (expected === 'refused') await assert.rejects(run.vrex.event.listen('other', () => {}));
  // Past the time at which the broken line would have opened again.
  await tick(2300);
  const after = run.since(mark);
  assert.ok(after.length > 0 && after.every((sent) => sent === `${name} proof`), `${name}: ${after}`);
  assert.equal(run.vrex.program.status(), expected === 'refused' ? 'refused' : 'unproven');
});

const beforeThePageKnew = (name, headers, expected) => scenario(name, async () => {
  const run = await page().standing();
  run.peer = { name, answer: ({ asked, nonce }) => (asked ? 'hold' : { status: 200, text: '{}', headers: headers(nonce) }) };
  assert.equal(await run.call('one'), 'rejected: ' + expected);
  assert.equal(run.vrex.program.status(), expected === 'refused' ? 'refused' : 'unproven');
  assert.equal(await run.call('two'), 'rejected: ' + expected);
  assert.deepEqual(run.sent.filter((sent) => !sent.endsWith(' proof')), ['program stream', `${name} one`]);
});

// Commands sent together: each after the first waits for the program to have answered something
// sent since the one before it. The program ends before the page knows (its line still stands) and
// a silent stranger takes the port: of a burst, it gets the first command only.
const together = scenario('commands sent together', async () => {
  const run = await page().standing();
  assert.deepEqual(await Promise.all(['a', 'b', 'c'].map((command) => run.call(command))), ['done', 'done', 'done']);
  assert.deepEqual(run.sent.filter((sent) => !sent.endsWith(' proof')), ['program stream', 'program a', 'program b', 'program c']);
  assert.equal(run.sent.filter((sent) => sent.endsWith(' proof')).length, 2);
  run.peer = { name: 'silent', answer: holds };
  const burst = ['d', 'e', 'f', 'g'].map((command) => run.call(command));
  assert.deepEqual(await Promise.all(burst.slice(1)), Array(3).fill('rejected: no-answer'));
  assert.deepEqual(run.sent.slice(6).filter((sent) => !sent.endsWith(' proof')), ['silent d']);
});

scenarios([
  together,
  afterTheLineBroke('holder', holds, 'no-answer'),
  afterTheLineBroke('plain', () => ({ status: 200, text: '{}' }), 'refused'),
  afterTheLineBroke('relay', (nonce) => ({ status: 200, text: proof(10, nonce), headers: { 'X-Vrex-Image': 'image-1' } }), 'refused'),
  beforeThePageKnew('unproven', () => ({}), 'no-answer'),
  beforeThePageKnew('forger', () => ({ 'X-Vrex-Proof': 'f'.repeat(64), 'X-Vrex-Image': 'image-1' }), 'refused'),
]);
)JS");
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "checked\n");
}

// Without a line that broke (here: put aside for a newer page's), a program that takes the question
// and answers none in time is there but slow: a check says 'slow', and a command that cannot go out
// fails 'no-answer' as for a program that has gone, which nothing on the port answers for. Once it
// answers again, it is trusted again. A proof that reaches the page after the line broke, of a
// question asked before, does not make up for the break: the program answered it as it ended.
TEST(PageShim, AProgramThatTakesTheQuestionAndAnswersNoneInTimeIsSlowUnlessItsLineBroke) {
    const auto ran = runShimDriver(R"JS(

const withoutLine = (name, peer, checked) => scenario(name, async () => {
  const run = await page().standing();
  run.streams[0].onmessage({ lastEventId: '0', data: JSON.stringify({ setAside: true }) });
  assert.equal(run.vrex.program.line(), 'set-aside');
  run.peer = peer;
  const started = Date.now();
  assert.equal(await run.vrex.program.check(), checked);
  assert.ok(Date.now() - started < 3600, `${name}: the check took ${Date.now() - started} ms`);
  assert.equal(run.vrex.program.status(), 'unproven');
  assert.equal(await run.call('poll'), 'rejected: no-answer');
  run.peer = peers.program();
  assert.equal(await run.vrex.program.check(), 'ok');
  assert.equal(await run.call('later'), 'done');
});

// A secret argument waits for a fresh proof: the program takes that question and ends, and its
// answer comes after the line broke, when a stranger that holds every question holds the port.
const proofOlderThanTheBreak = scenario('a proof asked for before the break', async () => {
  const run = await page().standing();
  let answer = null;
  run.peer = { name: 'program', answer: ({ asked, nonce }) => (asked ? new Promise((resolve) => {
    answer = () => resolve(peers.program().answer({ asked, nonce }));
  }) : peers.program().answer({ asked, nonce })) };
  const entry = run.call('enter_workspace_mqtt', { request: 'password' }, { secret: true });
  await until(() => answer !== null, 'the question');
  run.ends(peers.stranger('holder', holds));
  answer();
  // The command went out on that proof, to whatever held the port by then.
  assert.equal(await entry, 'rejected: no-answer');
  const started = Date.now();
  assert.equal(await run.vrex.program.check(), 'no-answer');
  assert.ok(Date.now() - started < 3600, `the check took ${Date.now() - started} ms`);
  assert.deepEqual(run.sent.filter((sent) => !sent.endsWith(' proof')), ['program stream', 'holder enter_workspace_mqtt']);
});

scenarios([
  withoutLine('frozen', { name: 'frozen', answer: holds }, 'slow'),
  withoutLine('gone', peers.gone(), 'no-answer'),
  proofOlderThanTheBreak,
]);
)JS");
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "checked\n");
}

// A question answered with an error status or a dropped connection is no proof at all: it is asked
// again, at most three times, while nothing else goes out; then the program counts as not
// answering, not as refused, and is trusted again once it proves itself; the line opens again
// then. Only a wrong proof refuses. A proof of another image of the program (it started again)
// ends all sending, as the page must be loaded again.
TEST(PageShim, OnlyAWrongProofRefusesAndARestartedProgramEndsSending) {
    const auto ran = runShimDriver(R"JS(

// The program whose first `misses` questions get `miss` (503 or a dropped connection) answers.
const flaky = (misses, miss) => {
  let left = misses;
  const program = peers.program();
  return { name: 'flaky', answer: (request) => (request.asked && left-- > 0 ? miss : program.answer(request)) };
};
const unavailable = { status: 503, text: 'busy' };

const askedAgain = (name, misses, miss, expected) => scenario(name, async () => {
  const run = await page().standing();
  run.ends(flaky(misses, miss));
  const mark = run.sent.length;
  assert.equal(await run.call('poll'), expected === 'ok' ? 'done' : 'rejected: no-answer');
  const questions = Math.min(misses + 1, 3);
  const commands = run.since(mark).filter((sent) => !sent.endsWith(' stream'));
  assert.deepEqual(commands, [...Array(questions).fill('flaky proof'), ...(expected === 'ok' ? ['flaky poll'] : [])]);
  assert.equal(run.vrex.program.status(), expected === 'ok' ? 'proven' : 'unproven');
  // Answering rightly, it is trusted again, and its line opens again.
  run.peer = peers.program();
  assert.equal(await run.call('later'), 'done');
  assert.equal(run.vrex.program.status(), 'proven');
  await until(() => run.streams.length === 2, 'the line opening again');
  assert.notEqual(run.streams[1].nonce, run.streams[0].nonce);
  run.prove(run.streams[1]);
  const before = run.sent.length;
  assert.equal(await run.call('standing'), 'done');
  assert.deepEqual(run.since(before), ['program standing']);
});

scenarios([
  askedAgain('503 twice', 2, unavailable, 'ok'),
  askedAgain('dropped twice', 2, 'drop', 'ok'),
  askedAgain('503 always', 9, unavailable, 'no-answer'),
  scenario('restarted', async () => {
    const run = await page().standing();
    run.ends(peers.program('image-2'));
    assert.equal(await run.call('poll'), 'rejected: restarted');
    assert.equal(run.vrex.program.status(), 'restarted');
    assert.equal(await run.vrex.program.check(), 'restarted');
    await tick(2300);
    assert.deepEqual(run.sent.slice(-1), ['restarted proof']);
    assert.equal(run.sent.filter((sent) => sent.startsWith('restarted')).length, 1);
  }),
  scenario('a line proved by another image', async () => {
    const run = page();
    await until(() => run.streams.length === 1, 'event stream');
    run.prove(run.streams[0], { image: 'image-2' });
    assert.equal(run.vrex.program.status(), 'restarted');
    assert.equal(run.streams[0].closed, true);
  }),
  scenario('a line with a wrong proof', async () => {
    const run = page();
    await until(() => run.streams.length === 1, 'event stream');
    run.prove(run.streams[0], { by: proof(10, run.streams[0].nonce) });
    assert.equal(run.vrex.program.status(), 'refused');
    assert.equal(await run.call('poll'), 'rejected: refused');
    assert.deepEqual(run.sent, ['program stream']);
  }),
]);
)JS");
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
