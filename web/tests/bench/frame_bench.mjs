// A measurement to run by hand (the tests run it once, one round, for its report alone): one
// 1920x1080 colour frame from the program to the page's canvas, and where its time goes. The
// program runs headless from the staged installation with the demo's simulated cameras
// (kelo_KC2402002: 1920x1080, three channels); the page runs in Debian's Chromium.
//
//   node web/tests/bench/frame_bench.mjs build/default/stage build/default/test-driver [rounds]
//
// Per round it times the page's own single-frame path, which is the total: captureLatestFrame
// (the frame asked for, read as it arrives, drawn) and the page's next two rendering frames, by
// which the frame is on the screen. Then the same frame's parts one after another:
//   program  the capture_frame answer's first byte, less the host's round trip for a small
//            answer (get_camera_status): the capture and the record's writing;
//   host     that round trip, and the record's bytes from the first to the last, only counted;
//   page     reading the record from those bytes (numbers and pixels) and drawing it.
// The page reads while the bytes arrive, so the parts add up to more than the total.
//
// It runs twice: first in Chromium as the operator's browser runs the page, with no developer
// tools watching its network (driven over a plain DevTools pipe that only evaluates scripts);
// then under Playwright as the browser tests run it, whose network instrumentation copies and
// reports every byte of the record and keeps the page busy after it.
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openContext, openPage, startProgram, VIEWPORT } from '../browser/harness.mjs';

const [stage, driver, roundsText] = process.argv.slice(2);
if (!stage || !driver) {
  console.error('usage: node frame_bench.mjs <stage folder> <test driver folder> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText || 5);
const CAMERA = 'kelo_KC2402002';
const scenarios = fileURLToPath(new URL('../../../camera_plugins/', import.meta.url));

// One round in the page: the times of its parts in milliseconds.
async function measureRound({ camera, base }) {
  const post = (command, args) => fetch(base + '__vrex/ipc/' + command, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  });
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const out = {};
  await painted();

  // The whole single-frame path, as the single-frame button runs it, until it is on the screen.
  let t = performance.now();
  const shown = await captureLatestFrame({ updateStatusText: false, logFrame: false, resumePreview: false, deviceIdOverride: camera });
  out.drawn = performance.now() - t;
  await painted();
  out.total = performance.now() - t;
  out.shownBytes = shown.data.length;

  // The page's path in two: the answer's first byte, then its reading as it arrives.
  t = performance.now();
  const stream = await window.__VREX__.core.invokeStream('capture_frame', { deviceId: camera });
  out.streamHead = performance.now() - t;
  t = performance.now();
  await readFrameStream(stream);
  out.streamRead = performance.now() - t;
  await painted();

  t = performance.now();
  await (await post('get_camera_status', { deviceId: camera })).text();
  out.host = performance.now() - t;

  // The record's bytes, counted as they arrive and kept in one buffer for the page's part.
  t = performance.now();
  const response = await post('capture_frame', { deviceId: camera });
  out.firstByte = performance.now() - t;
  t = performance.now();
  const keep = (window.frameBenchBytes ||= new Uint8Array(32 * 1024 * 1024));
  const reader = response.body.getReader({ mode: 'byob' });
  let buffer = new ArrayBuffer(512 * 1024);
  let length = 0;
  const pieces = [];
  for (;;) {
    const { done, value } = await reader.read(new Uint8Array(buffer));
    if (done) break;
    keep.set(value, length);
    pieces.push([length, value.length]);
    length += value.length;
    buffer = value.buffer;
  }
  out.transfer = performance.now() - t;
  out.bytes = length;
  await painted();

  // The page's reading of the same bytes, in the pieces they came in, and the drawing.
  t = performance.now();
  const records = frameRecordReader();
  for (const [at, size] of pieces) records.push(keep.subarray(at, at + size));
  const frame = records.finish();
  const image = frameToImageData(frame);
  out.read = performance.now() - t;
  t = performance.now();
  drawPreviewFrame(frame, image);
  out.draw = performance.now() - t;
  await painted();
  return out;
}

// Chromium with nothing but a DevTools pipe (file descriptors 3 and 4, one JSON message per NUL)
// over which the page is opened and scripts are evaluated; no network domain is ever enabled.
async function plainChromium() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'frame-bench-profile-'));
  const child = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, `--window-size=${VIEWPORT.width},${VIEWPORT.height}`, 'about:blank'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const waiting = new Map();
  let nextId = 0;
  let text = '';
  child.stdio[4].on('data', (chunk) => {
    text += chunk;
    for (let end = text.indexOf('\0'); end !== -1; end = text.indexOf('\0')) {
      const message = JSON.parse(text.slice(0, end));
      text = text.slice(end + 1);
      const entry = waiting.get(message.id);
      if (!entry) continue;
      waiting.delete(message.id);
      if (message.error) entry.reject(new Error(JSON.stringify(message.error)));
      else entry.resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = ++nextId;
    const timer = setTimeout(() => reject(new Error(method + ' had no answer within 120 s')), 120_000);
    waiting.set(id, { resolve: (value) => { clearTimeout(timer); resolve(value); }, reject: (error) => { clearTimeout(timer); reject(error); } });
    child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  });
  let sessionId = null;
  return {
    async open(url) {
      const { targetId } = await send('Target.createTarget', { url });
      ({ sessionId } = await send('Target.attachToTarget', { targetId, flatten: true }));
    },
    async evaluate(fn, arg) {
      const expression = `(${fn})(${JSON.stringify(arg)})`;
      const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (exceptionDetails) throw new Error(exceptionDetails.exception ? exceptionDetails.exception.description : exceptionDetails.text);
      return result.value;
    },
    async close() {
      const exited = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      send('Browser.close').catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// Rounds of one browser: the medians of each part, the first round (warming up) left out.
async function run(label, evaluate) {
  await evaluate(async (camera) => {
    await window.__VREX__.core.invoke('list_devices', {});
    await window.__VREX__.core.invoke('connect_camera', { deviceId: camera });
  }, CAMERA);
  const rows = {};
  for (let round = 0; round < rounds + 1; round += 1) {
    const times = await evaluate(measureRound, { camera: CAMERA, base: program.url });
    if (round === 0) continue;
    for (const [name, value] of Object.entries(times)) (rows[name] ||= []).push(value);
  }
  const ms = (name) => [...rows[name]].sort((a, b) => a - b)[Math.floor(rows[name].length / 2)];
  const line = (text, value, note = '') => console.log(`  ${text.padEnd(62)}${value.toFixed(1).padStart(8)} ms  ${note}`);
  console.log(`${label}: median of ${rounds} rounds, load average ${os.loadavg()[0].toFixed(1)}`);
  line('program: capture and record written (first byte less host)', ms('firstByte') - ms('host'));
  line('host: round trip of a small answer (get_camera_status)', ms('host'));
  line('host: the record from its first byte to its last', ms('transfer'), `${(ms('bytes') / 1048576 / ms('transfer') * 1000).toFixed(0)} MiB/s`);
  line('page: the record read, numbers and pixels', ms('read'));
  line('page: drawn (putImageData)', ms('draw'));
  line('total: captureLatestFrame, the frame drawn', ms('drawn'));
  line('  of it: the answer\'s first byte (invokeStream)', ms('streamHead'));
  line('  of it: the answer read as it arrives, numbers and pixels', ms('streamRead'));
  line('total: captureLatestFrame and painted (two animation frames)', ms('total'), 'target under 300 ms');
  if (rows.shownBytes.some((bytes) => bytes !== 1920 * 1080 * 3)) console.log('  warning: a frame shown was not 1920x1080x3 bytes');
}

const work = mkdtempSync(path.join(os.tmpdir(), 'frame-bench-'));
const program = await startProgram({
  stage: path.resolve(stage),
  work,
  env: {
    VREX_MVS_SCENARIO: path.join(scenarios, 'kelo/scenarios/demo.json'),
    VREX_DSHOW_SCENARIO: path.join(scenarios, 'dunmore/scenarios/demo.json'),
  },
});
try {
  console.log(`one ${CAMERA} frame (1920x1080, 3 channels) from the program to the page's canvas`);
  const plain = await plainChromium();
  try {
    await plain.open(program.url);
    await program.waitForLog('Application initialization completed');
    await run('Chromium, no developer tools on its network (as the operator\'s browser)', plain.evaluate);
  } finally {
    await plain.close();
  }
  const browser = await launchBrowser(driver);
  try {
    // The page's own config.js: a routed one would put every request of the page through the driver.
    const page = await openPage(await openContext(browser, { config: null, reducedMotion: 'no-preference' }), program, { waitForInit: false });
    await page.waitForFunction(() => typeof captureLatestFrame === 'function' && window.__VREX__);
    await run('under Playwright (its network instrumentation on, as in the browser tests)', (fn, arg) => page.evaluate(fn, arg));
  } finally {
    await browser.close();
  }
} finally {
  await program.stop();
  rmSync(work, { recursive: true, force: true });
}
