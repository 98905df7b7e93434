// The page in Debian's Chromium against the real program: every program runs from its own copy
// of the staged installation (hard links where the file system allows) in its own folders, as
// `ZanthoreCamera --headless --port 0`, with the peers a check asks for (mosquitto, the cloud
// stand-in, render-sim) beside it; `withProgram` starts them, opens the page, runs the check and
// stops them all. The page's deployment settings (config.js) are answered by the test; single
// commands can be held, failed or answered in the browser (with the program's proof, PageShim.h).
import { spawn, spawnSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const VIEWPORT = Object.freeze({ width: 1360, height: 900 });
export const HAN = /\p{Script=Han}/u;

export function loadDriver(driver) {
  return createRequire(path.join(path.resolve(driver), 'package.json'))('playwright-core');
}

// Debian's headless shell: the same engine as its Chromium without the desktop browser around it,
// which costs a fresh page (a check's context) about a quarter of the processor time.
export const BROWSER_PROGRAM = '/usr/bin/chromium-headless-shell';

export async function launchBrowser(driver) {
  const { chromium } = loadDriver(driver);
  return chromium.launch({
    executablePath: BROWSER_PROGRAM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    timeout: 30_000,
  });
}

function copyTree(from, to) {
  // Hard links are instant and cost no space; a copy where they cannot be made.
  let result = spawnSync('cp', ['-al', from, to]);
  if (result.status !== 0) {
    rmSync(to, { recursive: true, force: true });
    result = spawnSync('cp', ['-a', from, to]);
    if (result.status !== 0) throw new Error('cannot copy ' + from + ': ' + result.stderr);
  }
  // Logs, the pipeline and the captures of earlier runs (the demo's among them) belong to those
  // runs.
  for (const folder of ['logs', 'pipeline', 'vrex']) rmSync(path.join(to, folder), { recursive: true, force: true });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or an error with `message` when it has not settled after `ms`.
export function within(promise, ms, message) {
  let timer;
  const bound = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// Polls `predicate` until it gives a true value, which it returns. A call that hangs (a page that
// no longer answers) is given up as well: each gets what is left of `ms`, and at least 5 s.
async function waitUntil(predicate, what, ms = 20_000) {
  const end = Date.now() + ms;
  const failure = 'timed out waiting for ' + what;
  while (Date.now() < end) {
    const value = await within(Promise.resolve().then(predicate), Math.max(end - Date.now(), 5000), failure);
    if (value) return value;
    await sleep(50);
  }
  throw new Error(failure);
}

// Every helper process started here and still running. Whatever way the test program ends (also
// by the bound of its whole run), none of them outlives it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function track(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

// A loaded machine for as long as a check needs one: `processes` busy loops (one per core by
// default) beside the program, each ending by itself after `ms` at the latest; `stop` ends them.
export function loadMachine({ processes = os.availableParallelism(), ms = 120_000 } = {}) {
  const loop = `const end = Date.now() + ${Number(ms)}; while (Date.now() < end) {}`;
  const children = Array.from({ length: processes }, () => track(spawn(process.execPath, ['-e', loop], { stdio: 'ignore' })));
  return {
    processes,
    stop() {
      for (const child of children) child.kill('SIGKILL');
    },
  };
}

// One program from its own copy of the stage, or from the installation in `installation` (another
// program's, as a second launch on one installation runs). `output` gathers its console; `url` is
// the page's address (after a restart, the newest one).
export async function startProgram({ stage, work, env = {}, installation }) {
  mkdirSync(work, { recursive: true });
  const root = mkdtempSync(path.join(work, 'run-'));
  const tree = installation || path.join(root, 'stage');
  if (!installation) copyTree(stage, tree);
  // The single-instance socket lives in the runtime folder; a Unix socket path holds at most 107
  // bytes, which a runtime folder deep in the build tree can pass.
  const runtime = mkdtempSync(path.join(os.tmpdir(), 'zc-run-'));
  const child = track(spawn(path.join(tree, 'ZanthoreCamera'), ['--headless', '--port', '0'], {
    cwd: root,
    env: {
      ...process.env,
      ...env,
      HOME: root,
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_CACHE_HOME: path.join(root, 'cache'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  const program = {
    root,
    tree,
    pid: child.pid,
    output: '',
    exited: null,
    urls() {
      return [...this.output.matchAll(/http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//g)].map((match) => match[0]);
    },
    get url() {
      const all = this.urls();
      return all[all.length - 1];
    },
    // The program's log, all files of this copy in the order they were made.
    log() {
      const folder = path.join(tree, 'logs');
      if (!existsSync(folder)) return '';
      return readdirSync(folder).filter((name) => name.endsWith('.log')).sort()
        .map((name) => readFileSync(path.join(folder, name), 'utf8')).join('');
    },
    waitForLog(text, ms = 20_000) {
      return waitUntil(() => this.log().includes(text), 'the log line ' + JSON.stringify(text) + '\n' + this.log(), ms);
    },
    waitForOutput(predicate, what, ms = 20_000) {
      return waitUntil(() => predicate(this.output), what + '\n' + this.output, ms);
    },
    // Ends it at once, with no clean-up of its own (stop() still removes its folders).
    kill(signal = 'SIGKILL') {
      child.kill(signal);
      return exited;
    },
    async stop() {
      if (this.exited === null) await endChild(child, exited);
      rmSync(root, { recursive: true, force: true });
      rmSync(runtime, { recursive: true, force: true });
    },
  };
  child.stdout.on('data', (chunk) => { program.output += chunk; });
  child.stderr.on('data', (chunk) => { program.output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    program.exited = { code, signal };
    resolve(program.exited);
  }));
  // A loaded machine (the whole test run in parallel) can take well over 20 s to start it.
  try {
    await program.waitForOutput(() => program.url || program.exited, 'the page address', 90_000);
    if (!program.url) throw new Error('the program ended before it showed the page address: ' + JSON.stringify(program.exited) + '\n' + program.output);
  } catch (error) {
    await program.stop();
    throw error;
  }
  return program;
}

export function configScript(config) {
  return 'window.APP_CONFIG = Object.freeze(' + JSON.stringify(config) + ');\n';
}

// A browser context at the window's size whose config.js says what the test wants (config null:
// the program's own). Its system asks for less motion unless `reducedMotion` says otherwise: the
// page then runs no animation. An animation keeps the browser painting 60 frames a second, and the
// capture dialog's spinner over its blurred backdrop took more than half of the capture checks'
// processor time; what the checks look at is the same. The benchmarks measure the page as an
// operator's browser shows it, in motion.
export async function openContext(browser, { config = {}, locale = 'zh-CN', javaScriptEnabled = true, viewport = VIEWPORT,
  reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport, locale, javaScriptEnabled, reducedMotion });
  if (config === null) return context;
  await context.route((url) => url.pathname.endsWith('/config.js'), (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: configScript(config) }));
  return context;
}

const INITIALISED = 'Application initialization completed';
const occurrences = (text, part) => text.split(part).length - 1;

// The page of a program, started and settled: its own start-up line in the program's log (a
// program that served pages before has theirs already).
export async function openPage(context, program, { waitForInit = true, beforeLoad } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  if (beforeLoad) await beforeLoad(page);
  const load = () => page.goto(program.url);
  if (waitForInit) await loadSettled(program, load);
  else await load();
  return page;
}

// The page loaded again, settled as openPage settles it: its state record says the sign-in screen
// from its first line on, before its start-up has filled the form.
export async function reloadPage(page, program) {
  await loadSettled(program, () => page.reload());
}

// Loads a page and waits for its start-up line, one more than the program's log held before.
async function loadSettled(program, load) {
  const before = occurrences(program.log(), INITIALISED);
  await load();
  await waitUntil(() => occurrences(program.log(), INITIALISED) > before, `the page's line "${INITIALISED}" in the log`);
}

const commandMatcher = (name) => (url) => url.pathname.endsWith('/__vrex/ipc/' + encodeURIComponent(name));

// Holds every call of one command until released; then each goes on to the program.
// Every command the page sends, in order, as [command, argument object, time sent]; the answers
// of the commands in `keep` are read on their way back to the page.
export async function recordCommands(page, keep = []) {
  const record = { sent: [], answers: {} };
  await page.route((url) => url.pathname.includes('/__vrex/ipc/'), async (route) => {
    const command = decodeURIComponent(route.request().url().split('/__vrex/ipc/')[1]);
    if (command === 'frontend_log') return route.fallback();
    record.sent.push([command, JSON.parse(route.request().postData() || '{}'), Date.now()]);
    if (!keep.includes(command)) return route.fallback();
    const response = await route.fetch();
    const text = await response.text();
    (record.answers[command] ||= []).push({ status: response.status(), text });
    return route.fulfill({ response, body: text });
  });
  record.names = () => record.sent.map(([command]) => command);
  record.since = (mark) => record.sent.slice(mark).map(([command]) => command);
  return record;
}

// The program's secret, port and image as its page's shim holds them.
const shimProofs = new WeakMap();
function shimProof(page) {
  if (!shimProofs.has(page)) {
    shimProofs.set(page, page.evaluate(() => {
      const shim = Array.from(document.scripts, (script) => script.textContent).find((text) => text.includes('const proofLabel')) || '';
      const value = (pattern) => (shim.match(pattern) || [])[1];
      return { secret: value(/const secret = "([0-9a-f]*)";/), port: value(/const port = (\d+);/), image: value(/const image = "([0-9a-f]*)";/) };
    }));
  }
  return shimProofs.get(page);
}

// The page secret the program wrote into the page, which the page never sends.
export async function pageSecret(page) {
  return (await shimProof(page)).secret;
}

// Answers a command of the page in the program's place, with the proof the program gives every
// answer for the page's nonce.
export async function fulfillAsProgram(page, route, { status = 200, contentType = 'application/json', body }) {
  const { secret, port, image } = await shimProof(page);
  const nonce = route.request().headers()['x-vrex-nonce'] || '';
  const proof = createHmac('sha256', secret).update(`vrex-page-proof ${port} ${nonce}`).digest('hex');
  return route.fulfill({ status, contentType, body, headers: { 'X-Vrex-Proof': proof, 'X-Vrex-Image': image } });
}

export async function holdCommand(page, name) {
  const waiting = [];
  let open = false;
  const held = { calls: 0, outstanding: 0, maxOutstanding: 0 };
  const handler = async (route) => {
    held.calls += 1;
    held.outstanding += 1;
    held.maxOutstanding = Math.max(held.maxOutstanding, held.outstanding);
    if (!open) await new Promise((resolve) => waiting.push(resolve));
    try {
      await route.continue();
    } finally {
      held.outstanding -= 1;
    }
  };
  await page.route(commandMatcher(name), handler);
  held.release = () => {
    open = true;
    waiting.splice(0).forEach((resolve) => resolve());
  };
  held.unroute = () => page.unroute(commandMatcher(name), handler);
  return held;
}

// Answers one command in place of the program: status 200 carries the value, any other the text.
export async function answerCommand(page, name, { value = null, status = 200, text, delayMs = 0 } = {}) {
  const seen = [];
  await page.route(commandMatcher(name), async (route) => {
    seen.push(route.request().postData());
    if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
    await fulfillAsProgram(page, route, { status, body: status === 200 ? JSON.stringify(value) : text });
  });
  return seen;
}

export function failCommand(page, name, text) {
  return answerCommand(page, name, { status: 500, text });
}

// Visible texts and translated attributes with a Han character, outside subtrees whose names stay
// as written.
export function hanLeftovers(page) {
  return page.evaluate(() => {
    const han = /\p{Script=Han}/u;
    const found = [];
    const walk = (node) => {
      if (node.nodeType === Node.ELEMENT_NODE) {
        if (node.hasAttribute('data-i18n-skip') || node.tagName === 'SCRIPT' || node.tagName === 'STYLE') return;
        for (const name of ['placeholder', 'title', 'aria-label', 'alt']) {
          const value = node.getAttribute(name);
          if (value && han.test(value)) found.push('@' + name + ': ' + value);
        }
      }
      if (node.nodeType === Node.TEXT_NODE && han.test(node.data)) found.push(node.data.trim());
      node.childNodes.forEach(walk);
    };
    walk(document.body);
    if (han.test(document.title)) found.push('title: ' + document.title);
    return found;
  });
}

// Whether the element is shown: present, not inside a hidden subtree, displayed.
export const visible = (page, selector) => page.evaluate((s) => {
  const element = document.querySelector(s);
  return Boolean(element) && !element.closest('.hidden') && getComputedStyle(element).display !== 'none';
}, selector);

// The texts of the toasts on screen, and their removal.
export const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toastContainer .toast-message'), (p) => p.textContent));
export const clearToasts = (page) => page.evaluate(() => { document.getElementById('toastContainer').textContent = ''; });
// Keeps every toast the document shows from now on until the check clears it, for a check that
// looks at a toast again after a further step (a change of language, a second read): a toast
// leaves after a few seconds, which a busy machine can pass between two steps. A page loaded again
// lets its toasts leave as usual.
export const holdToasts = (page) => page.evaluate(() => {
  const show = showToast;
  showToast = (message, options = {}) => show(message, { ...options, duration: 60 * 60 * 1000 });
});
// Every toast from now on, as it is added (a toast leaves after a few seconds, which on a busy
// machine can be before a check reads the screen), and the texts recorded so far: those of the
// document shown, also when the page was loaded again since.
const TOAST_RECORDER = `(() => {
  window.__toastsShown = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        const message = node.classList && node.classList.contains('toast') && node.querySelector('.toast-message');
        if (message) window.__toastsShown.push(message.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();`;
export async function recordToasts(page) {
  await page.addInitScript(TOAST_RECORDER);
  await page.evaluate(TOAST_RECORDER);
}
// While the page loads again, none so far.
export const toastsShown = (page) => page.evaluate(() => window.__toastsShown || []).catch(() => []);

// Signs `account` in through the login form and waits for its project list of `projects` rows.
// Signing in is how most checks start, not what they check: a busy machine gets 60 s for it. Where
// the project list does not come, the failure says what the page showed (its hint says whether the
// service answered).
export async function signInThroughForm(page, account, projects) {
  await page.fill('#emailInput', account.email);
  await page.fill('#passwordInput', account.password);
  await page.click('#loginSubmitBtn');
  try {
    await waitUntil(() => page.evaluate((count) => state.screen === 'project' && state.projects.length === count, projects), 'the project list', 60_000);
  } catch (error) {
    const shown = await within(page.evaluate(() => ({ screen: state.screen, projects: state.projects.length,
      hint: document.getElementById('loginHint')?.textContent })), 5000, 'the page did not answer').catch((failure) => failure.message);
    throw new Error(`${error.message}; the page showed ${JSON.stringify(shown)}`);
  }
}

export async function screenshot(page, artifacts, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name) });
}

export { waitUntil };

// The cloud service's stand-in (tools/cloud_standin) with a configuration of the test's own; its
// `api` is the base address the page's config.js names.
export async function startStandin({ program: standinProgram, work, config }) {
  mkdirSync(work, { recursive: true });
  const folder = mkdtempSync(path.join(work, 'cloud-'));
  const configFile = path.join(folder, 'cloud.json');
  writeFileSync(configFile, JSON.stringify(config));
  const child = track(spawn(standinProgram, ['--config', configFile], { stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let api;
  try {
    api = await waitUntil(() => (output.match(/^api (http:\/\/127\.0\.0\.1:\d+)$/m) || [])[1], 'the stand-in\'s address', 10_000);
  } catch (error) {
    await endChild(child, exited);
    rmSync(folder, { recursive: true, force: true });
    throw new Error(error.message + '\n' + output);
  }
  const control = async (route) => (await fetch(api + '/__control/' + route)).json();
  return {
    api,
    folder,
    requests: () => control('requests'),
    async stop() {
      await endChild(child, exited);
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Ends a helper process: SIGTERM, and SIGKILL when it is still there after `ms`.
async function endChild(child, exited, ms = 10_000) {
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  await exited;
  clearTimeout(timer);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Debian's mosquitto on a free loopback port with a password file of the given users and no
// anonymous access; `url` is what the cloud stand-in hands out as the broker address.
export async function startMosquitto({ work, users }) {
  mkdirSync(work, { recursive: true });
  const folder = mkdtempSync(path.join(work, 'broker-'));
  const passwords = path.join(folder, 'passwords');
  let first = true;
  for (const [user, password] of Object.entries(users)) {
    const made = spawnSync('mosquitto_passwd', [...(first ? ['-c'] : []), '-b', passwords, user, password], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error('mosquitto_passwd: ' + made.stderr);
    first = false;
  }
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await freePort();
    const log = path.join(folder, 'mosquitto.log');
    // Run as ourselves: as root mosquitto would switch to its own user, who cannot read our folder.
    writeFileSync(path.join(folder, 'mosquitto.conf'), ['per_listener_settings false', 'allow_anonymous false', 'persistence false',
      'user ' + os.userInfo().username,
      'password_file ' + passwords, 'log_dest file ' + log, 'log_type all', `listener ${port} 127.0.0.1`, ''].join('\n'));
    const child = track(spawn('mosquitto', ['-c', path.join(folder, 'mosquitto.conf')], { stdio: 'ignore' }));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    let gone = false;
    exited.then(() => { gone = true; });
    const end = Date.now() + 5000;
    while (Date.now() < end && !gone && !(await portAccepts(port))) await new Promise((resolve) => setTimeout(resolve, 50));
    if (gone || !(await portAccepts(port))) {
      child.kill('SIGKILL');
      continue;
    }
    return {
      port,
      url: `mqtt://127.0.0.1:${port}`,
      log: () => (existsSync(log) ? readFileSync(log, 'utf8') : ''),
      async stop() {
        await endChild(child, exited);
        rmSync(folder, { recursive: true, force: true });
      },
    };
  }
  throw new Error('mosquitto did not start');
}

// The rendering application's stand-in (tools/render_sim) for one project; `received()` gives the
// messages it got, one JSON record each; `send(line)` writes to its standard input.
export async function startRenderSim({ program: simProgram, work, port, username, password, businessUser, project, projectors = '1,2', scene }) {
  mkdirSync(work, { recursive: true });
  const folder = mkdtempSync(path.join(work, 'render-sim-'));
  const record = path.join(folder, 'received.jsonl');
  const args = ['--host', '127.0.0.1', '--port', String(port), '--username', username, '--password', password,
    '--business-user', businessUser, '--project', project, '--projectors', projectors, '--record', record];
  if (scene) args.push('--scene-file', scene);
  const child = track(spawn(simProgram, args, { stdio: ['pipe', 'pipe', 'pipe'] }));
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    output: () => output,
    received() {
      if (!existsSync(record)) return [];
      return readFileSync(record, 'utf8').split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line));
    },
    send(line) {
      child.stdin.write(line + '\n');
    },
    async stop() {
      child.stdin.end('quit\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Adds faults to the stand-in (POST /__control/faults).
export async function addFaults(api, faults) {
  const answer = await fetch(api + '/__control/faults', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(faults) });
  if (!answer.ok) throw new Error('faults refused: ' + (await answer.text()));
}

// `value` itself, or what it gives for `run` when it is a function: settings that depend on the
// peers started before them.
const given = (value, run) => (typeof value === 'function' ? value(run) : value);

// One check's world, in order: its own folder (removed at the end), the peers it asks for, the
// program, a browser context and the page; then `setUp` and the body, which get the run
// ({ page, context, program, folder, broker, cloud, sim } and what `setUp` returned; `newPage`
// opens one more page on the same program, in a context of its own; `stopAtEnd`(peer) gives the
// peer back and stops it at the end with the rest). Everything
// started is stopped again in reverse order, also when a start, `setUp` or the body throws, or
// when the check has not ended within `ms`; a failure prints what failed, then the program's
// output and log (and render-sim's output).
//   browser, stage, work, tools   the browser, the staged installation, the folder for the runs,
//                                 and the peers' programs ({ cloud, renderSim })
//   peers    { broker: { users }, cloud: stand-in config, renderSim: options }, each one or a
//            function of the run so far (the broker starts first, render-sim last)
//   env      the program's environment, or a function of the run
//   config   the page's config.js (null: the program's own), or a function of the run
//   viewport, locale, javaScriptEnabled, reducedMotion, beforeLoad, waitForInit
//            as openContext and openPage,
//            for the first page and for `newPage`
export async function withProgram(options, body) {
  const { browser, stage, work, tools = {}, peers = {}, env = {}, config = {}, setUp, ms = 300_000 } = options;
  mkdirSync(work, { recursive: true });
  const folder = mkdtempSync(path.join(work, 'check-'));
  const run = { folder };
  const started = [];
  let ended = false;
  // What is started after the check was given up is stopped at once.
  const keep = async (peer) => {
    if (ended) {
      await peer.stop();
      throw new Error('started after the check ended');
    }
    started.push(peer);
    return peer;
  };
  const world = async () => {
    if (peers.broker) run.broker = await keep(await startMosquitto({ work: folder, ...given(peers.broker, run) }));
    if (peers.cloud) run.cloud = await keep(await startStandin({ program: tools.cloud, work: folder, config: given(peers.cloud, run) }));
    if (peers.renderSim) run.sim = await keep(await startRenderSim({ program: tools.renderSim, work: folder, ...given(peers.renderSim, run) }));
    run.program = await keep(await startProgram({ stage, work: folder, env: given(env, run) }));
    // What the check starts itself (a second program, say) is stopped with the rest.
    run.stopAtEnd = keep;
    run.newPage = async (pageOptions = {}) => {
      const context = await openContext(browser, { reducedMotion: options.reducedMotion, ...pageOptions, config: given(pageOptions.config === undefined ? {} : pageOptions.config, run) });
      await keep({ stop: () => context.close() });
      const scripts = pageOptions.javaScriptEnabled !== false;
      return openPage(context, run.program, { waitForInit: scripts && pageOptions.waitForInit !== false, beforeLoad: pageOptions.beforeLoad });
    };
    run.page = await run.newPage({ ...options, config });
    run.context = run.page.context();
    if (setUp) Object.assign(run, await setUp(run));
    return body(run);
  };
  const going = world();
  // A check given up still runs on until its page and program are gone; what it throws then is
  // no longer news.
  going.catch(() => {});
  try {
    return await within(going, ms, `the check did not end within ${ms / 1000} s`);
  } catch (error) {
    // What failed comes first: a reader who sees only the head of a long output still sees it.
    console.error('--- the check failed: ' + (error && error.message ? error.message : error));
    if (run.program) console.error('--- program output\n' + run.program.output + '\n--- program log\n' + run.program.log());
    if (run.sim) console.error('--- render-sim\n' + run.sim.output());
    throw error;
  } finally {
    ended = true;
    for (const peer of started.reverse()) {
      await within(peer.stop(), 30_000, 'a peer did not stop within 30 s').catch((error) => console.error(error.message));
    }
    rmSync(folder, { recursive: true, force: true });
  }
}

// One browser test program: the browser, the folders and peer programs of every check, and the
// bound of the whole run, at whose end the run fails (the helper processes still running are
// killed on the way out). `close` ends it. `reducedMotion` is every page's, as openContext's.
export async function openBench({ name, ms, stage, driver, work, artifacts, tools = {}, reducedMotion }) {
  const overall = setTimeout(() => {
    console.error(`${name}: timed out after ${ms / 1000} s`);
    process.exit(1);
  }, ms);
  mkdirSync(work, { recursive: true });
  if (artifacts) mkdirSync(artifacts, { recursive: true });
  const browser = await launchBrowser(driver);
  const bench = {
    browser,
    withProgram: (options, body) => withProgram({ browser, stage, work, tools, reducedMotion, ...options }, body),
    // The commands of `required` and `optional` that a freshly started program does not have;
    // the run ends failed when one of `required` is among them. Each is called once with
    // `argsOf(command)` (empty arguments by default), which a command that exists refuses or
    // runs harmlessly.
    async lackingCommands({ required, optional = [], env = {}, argsOf = () => ({}) }) {
      const calls = [...new Set([...required, ...optional])].map((command) => [command, argsOf(command)]);
      const lacking = await bench.withProgram({ env }, ({ page }) => page.evaluate(async (list) => {
        const found = [];
        for (const [command, args] of list) {
          const text = await invoke(command, args).then(() => '', (error) => rawErrorMessage(error));
          if (text.includes(`Command ${command} not found`)) found.push(command);
        }
        return found;
      }, calls));
      if (lacking.some((command) => required.includes(command))) {
        console.error('FAILED: the program lacks the commands ' + lacking.join(', '));
        await bench.close();
        process.exit(1);
      }
      return lacking;
    },
    async close() {
      clearTimeout(overall);
      await within(browser.close(), 30_000, 'the browser did not close within 30 s').catch((error) => console.error(error.message));
    },
  };
  return bench;
}
