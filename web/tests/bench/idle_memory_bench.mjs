// A measurement to run by hand (the tests run it once, one batch and one sample, for its report
// alone): the resident memory of an idle program with its page open. The program runs headless from
// the staged installation with the demo's simulated industrial cameras (1280x1024 and 1920x1080),
// the cloud stand-in, mosquitto and render-sim with two projectors; the page runs in Debian's
// Chromium, signs in, enters the workspace, ticks both cameras and runs image batches one after
// another as the operator does. Then nothing runs while the page stays open in the workspace and
// polls the program as it always does, and every 10 s the program's resident memory is set against
// what it held once the pipeline of the last batch had gone idle (target 1.25 or less throughout).
//
//   node web/tests/bench/idle_memory_bench.mjs build/default/stage build/default/test-driver \
//       build/default/tools/cloud-standin build/default/tools/render-sim [batches] [idle minutes]
//
// The idle minutes may be a fraction (0.2 takes one sample).
import { readFileSync, rmSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { openBench, waitUntil } from '../browser/harness.mjs';
import { WORKSPACE } from '../browser/capture_workspace.mjs';

const [stage, driver, cloudStandin, renderSim, batchesText, minutesText] = process.argv.slice(2);
if (!stage || !driver || !cloudStandin || !renderSim) {
  console.error('usage: node idle_memory_bench.mjs <stage folder> <test driver folder> <cloud-standin> <render-sim> [batches] [idle minutes]');
  process.exit(2);
}
const batches = Number(batchesText || 3);
const idleMs = Number(minutesText || 4) * 60_000;
const SAMPLE_MS = 10_000;
const TARGET = 1.25;
const scenario = fileURLToPath(new URL('../../../camera_plugins/kelo/scenarios/demo.json', import.meta.url));

const residentMib = (pid) => Number((readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [])[1]) / 1024;
const mib = (value) => value.toFixed(1).padStart(7) + ' MiB';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const work = mkdtempSync(path.join(os.tmpdir(), 'idle-memory-bench-'));
const bench = await openBench({ name: 'idle memory benchmark', ms: idleMs + 30 * 60_000, stage, driver, work,
  tools: { cloud: cloudStandin, renderSim }, reducedMotion: 'no-preference' });
const workspace = {
  ...WORKSPACE,
  ms: idleMs + 25 * 60_000,
  env: (run) => ({ ...WORKSPACE.env(run), VREX_MVS_SCENARIO: scenario }),
  peers: { ...WORKSPACE.peers, renderSim: (run) => ({ ...WORKSPACE.peers.renderSim(run), projectors: '1,2' }) },
};
try {
  await bench.withProgram(workspace, async ({ page, program }) => {
    const cameras = await page.evaluate(() => state.devices.map((device) => device.device_id));
    console.log(`idle memory: the headless program with its page open in the workspace, ${cameras.length} cameras ` +
      `(${cameras.join(', ')}), 2 projectors, image batches`);
    for (const id of cameras) {
      await page.click(`#deviceList .device-tick[data-device-id="${id}"]`);
      await waitUntil(() => page.evaluate((tick) => state.selectedDeviceIds.has(tick), id), 'the tick of ' + id);
    }
    await page.check('#captureModeImageInput');
    console.log('resident memory once the pipeline is idle:');
    console.log(`  in the workspace, before the first batch      ${mib(residentMib(program.pid))}`);
    let idleMib = 0;
    for (let batch = 1; batch <= batches; batch += 1) {
      await waitUntil(() => page.evaluate(() => !els.startRecordBtn.disabled && !state.cameraActionBusy &&
        Date.now() > state.cameraActionCooldownUntil), 'the start button', 60_000);
      const started = Date.now();
      await page.click('#startRecordBtn');
      await waitUntil(() => page.isVisible('#captureLoadingConfirmBtn'), 'the end of the batch', 300_000);
      await page.click('#captureLoadingConfirmBtn');
      await waitUntil(() => page.evaluate(() => state.pipeline && state.pipeline.phase === 'idle' &&
        state.pipeline.pendingEncode === 0 && state.pipeline.pendingUpload === 0), 'the idle pipeline', 300_000);
      idleMib = residentMib(program.pid);
      console.log(`  after batch ${batch} (${((Date.now() - started) / 1000).toFixed(1).padStart(5)} s to the idle pipeline)   ${mib(idleMib)}`);
    }
    console.log(`then nothing runs for ${idleMs / 1000} s while the page stays open (against ${idleMib.toFixed(1)} MiB):`);
    let highest = 0;
    for (let waited = SAMPLE_MS; waited <= idleMs; waited += SAMPLE_MS) {
      await pause(SAMPLE_MS);
      const now = residentMib(program.pid);
      highest = Math.max(highest, now / idleMib);
      console.log(`  ${String(waited / 1000).padStart(4)} s  ${mib(now)}  ${(now / idleMib).toFixed(2)}`);
    }
    console.log(`highest: ${highest.toFixed(2)} of the figure once the pipeline went idle (target ${TARGET} or less)`);
  });
} finally {
  await bench.close();
  rmSync(work, { recursive: true, force: true });
}
