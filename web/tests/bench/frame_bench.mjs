// A measurement to run by hand, not part of the tests: one 1920x1080 colour frame from the
// program to the page's canvas, and where its time goes. The program runs headless from the staged
// installation with the demo's simulated cameras (kelo_KC2402002: 1920x1080, three channels); the
// page runs in Debian's Chromium.
//
//   node web/tests/bench/frame_bench.mjs build/default/stage build/default/test-driver [rounds]
//
// Per round it prints the program's share (the capture_frame answer's first byte, and the same
// for get_camera_status, which is the host's own round trip), the transfer and the page's reading
// of the record (read whole then parsed, as before, and read as it arrives, as now), the drawing,
// and the whole of the page's own single-frame path.
import os from 'node:os';
import path from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openContext, openPage, startProgram } from '../browser/harness.mjs';

const [stage, driver, roundsText] = process.argv.slice(2);
if (!stage || !driver) {
  console.error('usage: node frame_bench.mjs <stage folder> <test driver folder> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText || 5);
const CAMERA = 'kelo_KC2402002';
const scenarios = fileURLToPath(new URL('../../../camera_plugins/', import.meta.url));

const work = mkdtempSync(path.join(os.tmpdir(), 'frame-bench-'));
const program = await startProgram({
  stage: path.resolve(stage),
  work,
  env: {
    VREX_MVS_SCENARIO: path.join(scenarios, 'kelo/scenarios/demo.json'),
    VREX_DSHOW_SCENARIO: path.join(scenarios, 'dunmore/scenarios/demo.json'),
  },
});
const browser = await launchBrowser(driver);
try {
  const context = await openContext(browser);
  const page = await openPage(context, program);
  await page.evaluate(async (camera) => {
    await window.__VREX__.core.invoke('list_devices', {});
    await window.__VREX__.core.invoke('connect_camera', { deviceId: camera });
  }, CAMERA);

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const rows = {};
  const add = (name, value) => (rows[name] ||= []).push(value);
  for (let round = 0; round < rounds + 1; round += 1) {
    const times = await page.evaluate(async ({ camera, base }) => {
      const ipc = (command) => base + '__vrex/ipc/' + command;
      const post = (command, args) => fetch(ipc(command), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      });
      const out = {};
      let t = performance.now();
      await (await post('get_camera_status', { deviceId: camera })).text();
      out.host = performance.now() - t;

      // The page's whole single-frame path, as the single-frame button runs it (first, before the
      // measurements below leave their garbage behind).
      t = performance.now();
      await captureLatestFrame({ updateStatusText: false, logFrame: false, resumePreview: false, deviceIdOverride: camera });
      out.pagePath = performance.now() - t;

      // The record as the page has always read it: the whole text, then JSON.parse.
      t = performance.now();
      const response = await post('capture_frame', { deviceId: camera });
      out.firstByte = performance.now() - t;
      t = performance.now();
      const bytes = new Uint8Array(await response.arrayBuffer());
      out.transfer = performance.now() - t;
      out.bytes = bytes.length;
      t = performance.now();
      const frame = JSON.parse(new TextDecoder().decode(bytes));
      out.jsonParse = performance.now() - t;
      t = performance.now();
      const image = frameToImageData(frame);
      out.toRgba = performance.now() - t;

      // The page's own reading: the answer read as it arrives, the data straight into a byte array.
      if (typeof readFrameStream === 'function') {
        t = performance.now();
        const streamed = await post('capture_frame', { deviceId: camera });
        out.streamFirstByte = performance.now() - t;
        t = performance.now();
        const read = await readFrameStream(streamed.body);
        out.pageRead = performance.now() - t;
        t = performance.now();
        const readImage = frameToImageData(read);
        out.pageToRgba = performance.now() - t;
        out.same = read.data.length === frame.data.length;
      }
      t = performance.now();
      drawPreviewFrame(frame, image);
      out.draw = performance.now() - t;

      // For scale: what the browser pays to touch as many fresh bytes once (its memory's first
      // use, which the transfer of the record pays several times over on its way in).
      t = performance.now();
      new Uint8Array(bytes.length).fill(1);
      out.freshBytes = performance.now() - t;

      return out;
    }, { camera: CAMERA, base: program.url });
    if (round === 0) continue;  // the first round warms the camera and the page's code up
    for (const [name, value] of Object.entries(times)) add(name, value);
  }

  const line = (label, name, note = '') => {
    if (!rows[name]) return;
    console.log(`${label.padEnd(58)}${median(rows[name]).toFixed(1).padStart(9)} ms  ${note}`);
  };
  console.log(`one ${CAMERA} frame (1920x1080, 3 channels), median of ${rounds} rounds`);
  console.log(`record size                                              ${(median(rows.bytes) / 1048576).toFixed(1).padStart(9)} MiB`);
  line('host round trip (get_camera_status)', 'host');
  line('program: capture and record written (first byte)', 'firstByte');
  console.log('the record read whole, as the page read it before:');
  line('  transfer (arrayBuffer)', 'transfer');
  line('  JSON.parse', 'jsonParse');
  line('  frameToImageData of the parsed record', 'toRgba');
  console.log('the record read as it arrives (readFrameStream):');
  line('  program: first byte', 'streamFirstByte');
  line('  transfer and reading, the data to a byte array', 'pageRead');
  line('  frameToImageData of that record', 'pageToRgba', rows.same ? `same size: ${rows.same.every(Boolean)}` : '');
  line('drawing (putImageData)', 'draw');
  line('for scale: the page touching as many fresh bytes once', 'freshBytes');
  line('page: the whole single-frame path (captureLatestFrame)', 'pagePath', 'target under 300 ms');
} finally {
  await browser.close();
  await program.stop();
  rmSync(work, { recursive: true, force: true });
}
