// The headless host driven by Debian's Chromium: the page loads through the host, commands
// resolve and reject as the page expects, events make the round trip, and requests without the
// token, with a wrong Host or a foreign Origin are refused.
//   node browser_test.mjs <ZanthoreCamera> <driver folder with playwright-core> <work folder> <artifact folder>
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import assert from 'node:assert/strict';

import { createChecks } from '../../../../web/tests/browser/checks.mjs';
import { BROWSER_PROGRAM } from '../../../../web/tests/browser/harness.mjs';

const [program, driver, work, artifacts] = process.argv.slice(2);
const { chromium } = createRequire(path.join(path.resolve(driver), 'package.json'))('playwright-core');
const overall = setTimeout(() => {
  console.error('browser test: timed out');
  process.exit(1);
}, 100_000);

const runDir = path.join(work, 'run');
mkdirSync(runDir, { recursive: true, mode: 0o700 });
mkdirSync(artifacts, { recursive: true });

const child = spawn(program, ['--headless', '--port', '0'], {
  env: { ...process.env, XDG_RUNTIME_DIR: runDir, XDG_DATA_HOME: path.join(work, 'data') },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let output = '';
child.stdout.on('data', (chunk) => { output += chunk; });
child.stderr.on('data', (chunk) => { output += chunk; });
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

async function waitFor(predicate, what, ms = 20_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = predicate();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('timed out waiting for ' + what + '\n' + output);
}

function request(port, requestPath, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: requestPath, method, headers }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const { check, record, finish } = createChecks();

let context;
try {
  const url = await waitFor(() => (output.match(/http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//) || [])[0], 'the URL');
  const { port, pathname: base } = new URL(url);
  const host = '127.0.0.1:' + port;

  await check('requests without the token, with a wrong Host or a foreign Origin are refused', async () => {
    assert.equal((await request(port, base, { headers: { Host: host } })).status, 200);
    assert.equal((await request(port, '/', { headers: { Host: host } })).status, 403);
    assert.equal((await request(port, '/index.html', { headers: { Host: host } })).status, 403);
    const wrongToken = base.replace(/[0-9a-f]{32}/, '0'.repeat(32));
    assert.equal((await request(port, wrongToken, { headers: { Host: host } })).status, 403);
    assert.equal((await request(port, base, { headers: { Host: 'attacker.example:' + port } })).status, 403);
    assert.equal((await request(port, base, { headers: { Host: host, Origin: 'http://attacker.example' } })).status, 403);
    const command = base + '__vrex/ipc/frontend_log';
    const body = JSON.stringify({ request: { level: 'info', message: 'must never be logged' } });
    const foreign = await request(port, command, {
      method: 'POST', body, headers: { Host: host, Origin: 'http://attacker.example', 'Content-Type': 'application/json' },
    });
    assert.equal(foreign.status, 403);
    const rebound = await request(port, command, {
      method: 'POST', body, headers: { Host: 'attacker.example', 'Content-Type': 'application/json' },
    });
    assert.equal(rebound.status, 403);
    assert.equal((await request(port, base + '__vrex/events', { headers: { Host: host, Origin: 'http://localhost:1' } })).status, 403);
  });

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: BROWSER_PROGRAM,
    headless: true,
    viewport: { width: 1360, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30_000,
  });
  const page = context.pages()[0] || await context.newPage();
  // Waits for the page, which starts slowly beside other browsers on two busy cores.
  page.setDefaultTimeout(60_000);
  await page.goto(url);
  // The page has started once it names the version in the window title.
  await page.waitForFunction(() => document.title === 'ZanthoreCamera v0.1.17');

  await check('the framework answers the version and sets the title', async () => {
    assert.equal(await page.evaluate(() => window.__VREX__.app.getVersion()), '0.1.17');
    await page.evaluate(() => window.__VREX__.window.setTitle('ZanthoreCamera title check'));
    assert.equal(await page.title(), 'ZanthoreCamera title check');
  });

  await check('a command resolves with its value', async () => {
    const value = await page.evaluate(() => window.__VREX__.core.invoke('last_list_devices_trace'));
    assert.equal(value, 'source=sdk_direct');
    const report = await page.evaluate(() => window.__VREX__.core.invoke('diagnostics'));
    assert.ok(Array.isArray(report.devices));
  });

  await check('a cross-origin frame inside the page cannot call a command', async () => {
    const outcome = await page.evaluate(async (commandUrl) => {
      const answered = new Promise((resolve) => {
        window.addEventListener('message', (e) => resolve(String(e.data)), { once: true });
      });
      // A sandboxed frame has an origin of its own; it knows the address, token and all.
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      const body = JSON.stringify({ request: { level: 'info', message: 'framed page must never be logged' } });
      frame.srcdoc = '<script>fetch(' + JSON.stringify(commandUrl) + ', { method: "POST", body: ' + JSON.stringify(body) +
        ' }).then((r) => parent.postMessage("answered " + r.status, "*"), () => parent.postMessage("refused", "*"));<\/script>';
      document.body.appendChild(frame);
      const result = await answered;
      frame.remove();
      return result;
    }, url + '__vrex/ipc/frontend_log');
    assert.match(outcome, /^(refused|answered 403)$/);
  });

  const rejection = (command, args) => page.evaluate(async ([c, a]) => {
    try {
      await window.__VREX__.core.invoke(c, a);
      return { resolved: true };
    } catch (error) {
      return { type: typeof error, text: error };
    }
  }, [command, args]);

  await check('an argument error rejects with plain text', async () => {
    const outcome = await rejection('frontend_log', {});
    assert.equal(outcome.type, 'string');
    assert.match(outcome.text, /^invalid args `request` for command `frontend_log`/);
  });

  await check('an unknown command rejects with "Command x not found"', async () => {
    assert.deepEqual(await rejection('x', {}), { type: 'string', text: 'Command x not found' });
  });

  await check('an event makes the round trip through the program', async () => {
    const received = await page.evaluate(async () => {
      const payload = { n: 7, text: 'grüße <\/script>', list: [1, 2] };
      // A listener hears what is emitted once its listen has resolved.
      let deliver;
      const got = new Promise((resolve) => { deliver = resolve; });
      await window.__VREX__.event.listen('round-trip', (event) => deliver(event.payload));
      await window.__VREX__.event.emit('round-trip', payload);
      return got;
    });
    assert.deepEqual(received, { n: 7, text: 'grüße </script>', list: [1, 2] });
  });

  await check('a large event payload arrives whole', async () => {
    const size = await page.evaluate(async () => {
      const big = 'x'.repeat(3 * 1024 * 1024);
      let deliver;
      const got = new Promise((resolve) => { deliver = resolve; });
      await window.__VREX__.event.listen('big', (e) => deliver(e.payload.length));
      await window.__VREX__.event.emit('big', big);
      return got;
    });
    assert.equal(size, 3 * 1024 * 1024);
  });

  await page.screenshot({ path: path.join(artifacts, 'browser-page.png') });
} catch (error) {
  record('set-up', false);
  console.error(error && error.stack ? error.stack : error);
} finally {
  if (context) await context.close().catch(() => {});
  child.kill('SIGTERM');
}

const { code, signal } = await exited;
const cleanups = output.split('Camera cleanup completed during window_close.').length - 1;
const closedCleanly = code === 0 && cleanups === 1;
record('SIGTERM runs the clean-up once and exits 0', closedCleanly);
record('a refused request never reaches its command', !output.includes('must never be logged'));
if (!closedCleanly) console.error('program ended with ' + (signal || code) + '\n' + output);
clearTimeout(overall);
finish();
