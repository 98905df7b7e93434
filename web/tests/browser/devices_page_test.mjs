// The workspace's camera columns against the real program and simulated cameras, headless in
// Debian's Chromium: the device list, connecting by a click, single frames compared byte for byte
// with the program's own answers, the live preview from the program's MJPEG server, applying an
// exposure, the serialised camera actions, zoom and pan, and the page in English.
//   node devices_page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder>
// Fails and names the commands when the program does not have the camera commands.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import {
  fulfillAsProgram, hanLeftovers, holdCommand, holdToasts, loadMachine, openBench, recordCommands, screenshot, toasts, waitUntil,
} from './harness.mjs';

const [stage, driver, work, artifacts] = process.argv.slice(2);
const bench = await openBench({ name: 'devices page test', ms: 540_000, stage, driver, work, artifacts });

const CAMERA_COMMANDS = ['list_devices', 'connect_camera', 'disconnect_camera', 'get_resolution', 'get_fps', 'get_exposure',
  'set_exposure', 'capture_frame', 'start_preview_stream', 'stop_preview_stream'];
const MARKUP_NAME = '<img src=x onerror=window.__xss=1>';
const CHINESE_NAME = '相机 与 B';

// Two industrial cameras (3 channels and 1 channel) and two USB cameras with awkward names.
function writeScenarios() {
  const folder = path.join(work, 'scenarios');
  mkdirSync(folder, { recursive: true });
  const USB_CAMERA = {
    formats: [{ width: 320, height: 240, fps: 30, bottom_up: true }],
    gain: { min: 0, max: 255, step: 1, default: 64, auto: true },
    exposure: { min: -13, max: -1, step: 1, default: -6, auto: true },
  };
  const small = { width: { value: 320, min: 64, max: 2448, inc: 16 }, height: { value: 240, min: 64, max: 2048, inc: 2 } };
  const mvs = {
    cameras: [
      { serial: 'KCCOLOR1', transport: 'usb', model: 'Kelo colour (simulated)', pixel_formats: ['BGR8'], ...small,
        exposure_us: { value: 16000, min: 20, max: 1000000 }, scene_level: 6 },
      { serial: 'KCMONO2', transport: 'usb', model: 'Kelo mono (simulated)', pixel_formats: ['Mono8'], ...small,
        exposure_us: { value: 8000, min: 20, max: 1000000 }, scene_level: 12 },
    ],
  };
  const dshow = {
    devices: [
      { id: 'markup', name: MARKUP_NAME, path: '\\\\?\\usb#vid_1d6b&pid_0103#markup', ...USB_CAMERA },
      { id: 'chinese', name: CHINESE_NAME, path: '\\\\?\\usb#vid_1d6b&pid_0104#chinese', ...USB_CAMERA },
    ],
  };
  const mvsFile = path.join(folder, 'mvs.json');
  const dshowFile = path.join(folder, 'dshow.json');
  writeFileSync(mvsFile, JSON.stringify(mvs));
  writeFileSync(dshowFile, JSON.stringify(dshow));
  return { VREX_MVS_SCENARIO: mvsFile, VREX_DSHOW_SCENARIO: dshowFile };
}

const { check, checkNeeding, finishWaiting, setMissing } = createChecks();
const PREVIEW_COMMANDS = ['start_preview_stream', 'stop_preview_stream'];

// A check that needs commands the program may not have yet waits for them instead of running.
const scenarioEnv = writeScenarios();

const settle = (page) => waitUntil(() => page.evaluate(() => !state.cameraActionBusy && !state.devicesRefreshing && !state.frameBusy),
  'the camera action to end');
const afterCooldown = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, Math.max(0, state.cameraActionCooldownUntil - Date.now()) + 20)));

async function clickCamera(page, deviceId) {
  await afterCooldown(page);
  await page.click(`.device-main[data-device-id="${deviceId}"]`);
  await waitUntil(() => page.evaluate((id) => state.selectedDeviceId === id && state.isConnected && !state.cameraActionBusy, deviceId),
    'camera ' + deviceId + ' connected');
}

async function clickAndSettle(page, selector) {
  await afterCooldown(page);
  await page.click(selector);
  await page.waitForTimeout(50);
  await settle(page);
}

// The canvas pixels at a few places, against the frame answer converted by hand.
async function compareCanvasWithFrame(page, frame) {
  const size = await page.evaluate(() => [els.previewCanvas.width, els.previewCanvas.height]);
  assert.deepEqual(size, [frame.width, frame.height]);
  const points = [[0, 0], [frame.width - 1, 0], [Math.floor(frame.width / 2), Math.floor(frame.height / 2)], [5, frame.height - 1],
    [frame.width - 1, frame.height - 1]];
  const canvas = await page.evaluate((list) => list.map(([x, y]) => Array.from(els.previewContext.getImageData(x, y, 1, 1).data)), points);
  points.forEach(([x, y], index) => {
    const at = y * frame.step + x * frame.channels;
    const expected = frame.channels === 1
      ? [frame.data[at], frame.data[at], frame.data[at], 255]
      : [frame.data[at + 2], frame.data[at + 1], frame.data[at], frame.channels === 4 ? frame.data[at + 3] : 255];
    assert.deepEqual(canvas[index], expected, `pixel ${x},${y}`);
  });
}

// The workspace of a program with the scenario's cameras, reached directly, its device list
// loaded; `record` holds the commands the page sent and the answers of those in `keep`.
const workspace = ({ keep = [], env = () => ({}) } = {}) => ({
  env: (run) => ({ ...scenarioEnv, ...env(run) }),
  setUp: async ({ page }) => {
    const record = await recordCommands(page, keep);
    // Until login exists the workspace is reached directly.
    await page.evaluate(() => switchScreen('workspace'));
    await page.click('#refreshDevices');
    await waitUntil(() => page.evaluate(() => state.devices.length > 0 && !state.devicesRefreshing && !state.cameraActionBusy), 'the device list');
    await afterCooldown(page);
    return { record };
  },
});

try {
  const missing = await bench.lackingCommands({ env: scenarioEnv, required: CAMERA_COMMANDS.filter((command) => !PREVIEW_COMMANDS.includes(command)),
    optional: PREVIEW_COMMANDS });
  setMissing(missing);

  await check('the list in the program order, names as text, a click connects a camera with its settings shown', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices', 'get_resolution', 'get_fps', 'get_exposure'] }), async ({ page, program, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      const rows = await page.$$eval('#deviceList .device-item', (items) => items.map((item) => item.getAttribute('data-device-id')));
      assert.deepEqual(rows, listed.map((device) => device.device_id));
      assert.equal(listed.length, 4, JSON.stringify(listed));
      const names = await page.$$eval('#deviceList .device-main', (buttons) => buttons.map((button) => button.textContent));
      assert.ok(names.includes(MARKUP_NAME) && names.includes(CHINESE_NAME), names.join(' | '));
      assert.equal(await page.evaluate(() => typeof window.__xss), 'undefined');
      assert.equal(await page.$$eval('#deviceList img', (images) => images.length), 0);
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot off');
      assert.equal(await page.isDisabled('#livePreviewBtn'), true);
      assert.equal(await page.isDisabled('#refreshFrameBtn'), false);

      const colour = listed.find((device) => String(device.device_name).includes('KCCOLOR1'));
      assert.ok(colour, 'the colour camera is listed');
      await clickCamera(page, colour.device_id);
      await waitUntil(async () => (await page.getAttribute(`.device-item[data-device-id="${colour.device_id}"] .dot`, 'class')) === 'dot ok', 'the row dot');
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot ok');
      await afterCooldown(page);
      assert.equal(await page.isDisabled('#livePreviewBtn'), false);
      const resolution = JSON.parse(record.answers.get_resolution.at(-1).text);
      const fps = JSON.parse(record.answers.get_fps.at(-1).text);
      const exposure = JSON.parse(record.answers.get_exposure.at(-1).text);
      assert.deepEqual([resolution.width, resolution.height], [320, 240]);
      // Values the operator reads, not fields to type into.
      assert.deepEqual(await page.$$eval('#widthInput, #heightInput, #fpsInput', (items) => items.map((item) => item.tagName)),
        ['OUTPUT', 'OUTPUT', 'OUTPUT']);
      assert.equal(await page.textContent('#widthInput'), '320');
      assert.equal(await page.textContent('#heightInput'), '240');
      assert.equal(await page.textContent('#fpsInput'), await page.evaluate((value) => formatSettingNumber(value), fps));
      assert.equal(await page.inputValue('#exposureSlider'), String(await page.evaluate((ms) => nearestExposureStopIndex(ms), exposure)));
      assert.equal(await page.textContent('#currentPreviewDevice'), `相机名称：${colour.device_name} · 已连接`);
    });
  });

  await check('single frames equal the program answers: B,G,R to R,G,B, grey for one channel, the third of three', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices', 'capture_frame'] }), async ({ page, program, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      for (const serial of ['KCCOLOR1', 'KCMONO2']) {
        const camera = listed.find((device) => String(device.device_name).includes(serial));
        await clickCamera(page, camera.device_id);
        const before = (record.answers.capture_frame || []).length;
        await clickAndSettle(page, '#refreshFrameBtn');
        const answers = record.answers.capture_frame.slice(before);
        assert.equal(answers.length, 1, serial);
        const frame = JSON.parse(answers[0].text);
        assert.equal(frame.channels, serial === 'KCMONO2' ? 1 : 3, serial);
        await compareCanvasWithFrame(page, frame);
        assert.equal(await page.textContent('#frameInfo'),
          `${frame.width} x ${frame.height} | ch=${frame.channels} | step=${frame.step} | ts=${frame.timestamp_us}`);
        assert.equal(await page.textContent('#workspaceStatus'), '画面已刷新');
      }
      const before = record.answers.capture_frame.length;
      await page.evaluate(() => captureLatestFrame({ discardFrames: 2 }));
      const three = record.answers.capture_frame.slice(before).map((answer) => JSON.parse(answer.text));
      assert.equal(three.length, 3);
      assert.ok(three[2].timestamp_us !== three[0].timestamp_us);
      assert.match(await page.textContent('#frameInfo'), new RegExp(`\\| ts=${three[2].timestamp_us}$`));
      await compareCanvasWithFrame(page, three[2]);

      // A frame whose connection drops is said in the page's words, as any command's.
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/capture_frame'), (route) => route.abort(), { times: 1 });
      await holdToasts(page);
      await clickAndSettle(page, '#refreshFrameBtn');
      await waitUntil(async () => (await toasts(page)).length > 0, 'the failure toast');
      assert.deepEqual(await toasts(page), ['单帧预览失败：提供此页面的程序没有响应']);
    });
  });

  await checkNeeding(PREVIEW_COMMANDS, 'live preview from the MJPEG server; a start answered after a stop stays off with one stop, which the stop waits for', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices'] }), async ({ page, program, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      const colour = listed.find((device) => String(device.device_name).includes('KCCOLOR1'));
      await clickCamera(page, colour.device_id);
      await clickAndSettle(page, '#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => els.previewImage.complete && els.previewImage.naturalWidth > 0), 'the MJPEG image');
      assert.equal(await page.textContent('#previewTitle'), '实时画面');
      assert.equal(await page.textContent('#livePreviewBtn'), '停止预览');
      assert.match(await page.textContent('#frameInfo'), /^实时预览 \| \d+ FPS \| JPEG q=\d+$/);
      assert.match(await page.getAttribute('#previewImage', 'src'), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/preview\.mjpeg$/);
      assert.equal(await page.evaluate(() => els.previewImage.naturalWidth), 320);
      await screenshot(page, artifacts, 'workspace-live-preview-zh.png');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(100);
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      assert.equal(await page.textContent('#previewTitle'), 'Live view');
      await screenshot(page, artifacts, 'workspace-live-preview-en.png');
      await page.evaluate(() => AppI18n.setLanguage('zh-CN'));

      await clickAndSettle(page, '#livePreviewBtn');
      assert.equal(await page.textContent('#livePreviewBtn'), '实时预览');
      assert.equal(await page.textContent('#workspaceStatus'), '实时预览已停止');
      // Under the single-frame title the stream's rate is no longer claimed.
      assert.deepEqual([await page.textContent('#previewTitle'), await page.textContent('#frameInfo')], ['单帧画面', '实时预览已停止']);
      const frameLine = await page.evaluate(async () => { await stopLivePreview({ clearImage: true }); return els.frameInfo.textContent; });
      assert.equal(frameLine, await page.evaluate(() => state.lastFrameLine));
      assert.match(frameLine, /^\d+ x \d+ \| ch=\d \| step=\d+ \| ts=\d+$/);

      const held = await holdCommand(page, 'start_preview_stream');
      const started = page.evaluate(() => startLivePreview());
      await waitUntil(() => held.calls === 1, 'the held start');
      const mark = record.sent.length;
      // The stop ends once the start it overtook has stopped its stream again: the camera is free then.
      const sentByStop = page.evaluate(() => stopLivePreview()).then(() => record.since(mark));
      await page.waitForTimeout(200);
      held.release();
      assert.equal(await started, null);
      assert.deepEqual(await sentByStop, ['stop_preview_stream']);
      await page.waitForTimeout(200);
      assert.deepEqual(record.since(mark), ['stop_preview_stream']);
      assert.deepEqual(await page.evaluate(() => [state.previewStreamActive, state.previewStreamUrl, state.isCapturing]), [false, '', false]);
      assert.equal(await page.textContent('#previewTitle'), '单帧画面');
    });
  });

  await checkNeeding(PREVIEW_COMMANDS, 'on a loaded machine: live preview on one camera, the other chosen, a single frame once the page looks idle, 20 of 20 taken', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices'] }), async ({ page, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      const cameras = ['KCCOLOR1', 'KCMONO2'].map((serial) => listed.find((device) => String(device.device_name).includes(serial)).device_id);
      // While a camera is chosen, the answer to the live preview's start on it is held back, as a
      // loaded machine delays it: the program gives the camera to the stream well before the page
      // hears so. The answer goes on once the program has answered a frame that the page asked for
      // meanwhile (as a page that looks idle does), or once the page is seen waiting for it; a
      // frame asked for while a start is out reaches the program after that start.
      const ipc = (command) => (url) => url.pathname.endsWith('/__vrex/ipc/' + command);
      let holdStarts = false;  // the next start's answer is held
      let startInProgram = Promise.resolve();
      let releaseStart = null;
      await page.route(ipc('capture_frame'), async (route) => {
        await startInProgram;
        const response = await route.fetch();
        const body = await response.body();
        if (releaseStart) releaseStart();
        return route.fulfill({ response, body });
      });
      await page.route(ipc('start_preview_stream'), async (route) => {
        const hold = holdStarts;
        holdStarts = false;
        let answered;
        startInProgram = new Promise((resolve) => { answered = resolve; });
        const response = await route.fetch();
        const body = await response.text();
        answered();
        if (hold) await new Promise((resolve) => { releaseStart = resolve; setTimeout(resolve, 20_000); });
        releaseStart = null;
        return route.fulfill({ response, body });
      });
      const busy = () => page.evaluate(() => state.cameraActionBusy);
      const looksIdleOn = (id) => page.evaluate((chosen) => state.selectedDeviceId === chosen && state.isConnected &&
        !els.refreshFrameBtn.disabled && els.statusDot.className !== 'dot busy', id);
      await clickCamera(page, cameras[0]);
      const load = loadMachine({ ms: 150_000 });
      const failures = [];
      try {
        for (let round = 1; round <= 20; round += 1) {
          const chosen = cameras[round % 2];
          await clickAndSettle(page, '#livePreviewBtn').catch(async (error) => {
            // What kept the button from being pressed.
            const seen = await page.evaluate(() => ({ disabled: els.livePreviewBtn.disabled, connected: state.isConnected,
              chosen: state.selectedDeviceId, silence: state.programSilence, status: els.workspaceStatus.textContent })).catch(() => ({}));
            throw new Error(`round ${round}: ${error.message.split('\n')[0]} ${JSON.stringify(seen)}`);
          });
          await waitUntil(() => page.evaluate(() => state.previewStreamActive), 'the live preview, round ' + round);
          holdStarts = true;
          await afterCooldown(page);
          await page.click(`.device-main[data-device-id="${chosen}"]`);
          await waitUntil(async () => (releaseStart !== null && await busy()) || looksIdleOn(chosen), 'the camera chosen, round ' + round);
          if (releaseStart !== null && await busy()) releaseStart();
          await waitUntil(() => looksIdleOn(chosen), 'an idle page, round ' + round);
          await clickAndSettle(page, '#refreshFrameBtn');
          const status = await page.textContent('#workspaceStatus');
          if (status !== '画面已刷新') failures.push(`round ${round}: ${status}`);
        }
      } finally {
        load.stop();
      }
      assert.deepEqual(failures, [], `with ${load.processes} busy processes`);
    });
  });

  await checkNeeding(PREVIEW_COMMANDS, 'apply 1/60: 16.667 sent, warm-up frames before the settings read, the preview resumed; busy and refused actions', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices'] }), async ({ page, program, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      const colour = listed.find((device) => String(device.device_name).includes('KCCOLOR1'));
      await clickCamera(page, colour.device_id);
      await clickAndSettle(page, '#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive), 'the preview');
      await page.fill('#exposureSlider', '3');
      assert.equal(await page.textContent('#exposureValue'), '1/60');
      await afterCooldown(page);
      const mark = record.sent.length;
      await page.click('#applySettingsBtn');
      // A second action at once is refused and logged, and the first one shows as busy.
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot busy');
      assert.equal(await page.isDisabled('#applySettingsBtn'), true);
      await page.evaluate(() => runCameraAction('refresh_frame', async () => { window.__secondRan = true; }));
      await waitUntil(() => page.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the resumed preview');
      const sent = record.sent.slice(mark);
      const names = sent.map(([command]) => command);
      const exposureCall = sent.find(([command]) => command === 'set_exposure');
      assert.deepEqual(exposureCall[1], { deviceId: colour.device_id, exposureMs: 16.667 });
      const from = names.indexOf('set_exposure');
      assert.deepEqual(names.slice(from, from + 5), ['set_exposure', 'capture_frame', 'capture_frame', 'capture_frame', 'capture_frame']);
      const reads = ['get_resolution', 'get_fps', 'get_exposure'].map((command) => names.lastIndexOf(command));
      assert.ok(reads.every((index) => index > from + 4), names.join(','));
      assert.ok(names.lastIndexOf('start_preview_stream') > Math.max(...reads), names.join(','));
      assert.ok(names.indexOf('stop_preview_stream') < from, names.join(','));
      assert.equal(await page.evaluate(() => window.__secondRan), undefined);
      await program.waitForLog('[camera-flow] camera_action_ignored | label=refresh_frame');
      await program.waitForLog('Exposure applied: requested=16.667ms');
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot ok');
    });
  });

  await check('a USB camera after its first frame: 1/20 and 1/2 are applied as the camera takes them (1/16 s at 16 fps, 1/2 s at 2 fps) and shown so, frames following; 1/30 (32 fps) is refused, only logged, and the slider shows the camera\'s exposure again', async () => {
    await bench.withProgram(workspace({ keep: ['set_exposure', 'capture_frame'] }), async ({ page, program, record }) => {
      const usb = await page.evaluate((name) => state.devices.find((device) => device.device_name === name).device_id, CHINESE_NAME);
      // Connecting takes a frame: the camera's graph runs from then on.
      await clickCamera(page, usb);
      await settle(page);
      await page.evaluate(() => { document.getElementById('toastContainer').textContent = ''; });
      const apply = async (stop) => {
        await afterCooldown(page);
        await page.fill('#exposureSlider', stop);
        const mark = { sent: record.sent.length, exposures: (record.answers.set_exposure || []).length, frames: (record.answers.capture_frame || []).length };
        await page.click('#applySettingsBtn');
        await page.waitForTimeout(50);
        await settle(page);
        return { set: record.answers.set_exposure.slice(mark.exposures), frames: (record.answers.capture_frame || []).slice(mark.frames),
          names: record.since(mark.sent) };
      };
      const shown = () => page.evaluate(() => [els.exposureValue.textContent, els.fpsInput.textContent]);

      for (const [stop, answer, label, fps] of [['6', '{"exposureMs":62.5,"fps":16.0}', '1/15', '16'], ['13', '{"exposureMs":500.0,"fps":2.0}', '1/2', '2']]) {
        const { set, frames } = await apply(stop);
        assert.deepEqual(set, [{ status: 200, text: answer }], stop);
        // The three warm-up frames and the one shown, all at the camera's size.
        assert.equal(frames.length, 4, stop);
        for (const frame of frames) assert.deepEqual([frame.status, JSON.parse(frame.text).width], [200, 320], stop);
        assert.deepEqual(await shown(), [label, fps], stop);
      }
      await program.waitForLog('Exposure applied: requested=500ms, actual=500ms, fps=2');

      const { set, names } = await apply('5');
      assert.equal(set[0].status, 400);
      assert.match(set[0].text, /The camera refused the frame rate 32 fps/);
      assert.deepEqual(names, ['set_exposure', 'get_exposure']);
      await program.waitForLog('Apply settings failed: 相机 SDK 调用失败：camera_error: The camera refused the frame rate 32 fps');
      assert.deepEqual(await shown(), ['1/2', '2'], 'the camera as it was');
      assert.deepEqual(await toasts(page), []);
      // And a frame still follows.
      await clickAndSettle(page, '#refreshFrameBtn');
      assert.equal(JSON.parse(record.answers.capture_frame.at(-1).text).width, 320);
    });
  });

  await checkNeeding(PREVIEW_COMMANDS, 'an unplugged camera is shown as lost within seconds, its frozen preview and a failed single frame said; replugged it is back', async () => {
    // The simulated cameras' control FIFO, made by the camera layer at its first call.
    const control = (folder) => path.join(folder, 'cameras.ctl');
    const env = ({ folder }) => ({ VREX_MVS_CONTROL: control(folder) });
    await bench.withProgram(workspace({ keep: ['list_devices', 'capture_frame'], env }), async ({ page, program, record, folder }) => {
      const send = (line) => writeFileSync(control(folder), line + '\n');
      const listed = JSON.parse(record.answers.list_devices[0].text);
      const colour = listed.find((device) => String(device.device_name).includes('KCCOLOR1'));
      const row = `.device-item[data-device-id="${colour.device_id}"]`;
      await clickCamera(page, colour.device_id);
      await clickAndSettle(page, '#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive), 'the preview');
      // The workspace poll, whose every other round looks for the connected cameras.
      await page.evaluate(() => startWorkspaceMqttRuntimePolling());
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot ok');

      send('unplug KCCOLOR1');
      const unplugged = Date.now();
      await waitUntil(async () => (await page.getAttribute('#statusDot', 'class')) === 'dot lost', 'the lost camera', 10_000);
      const seconds = (Date.now() - unplugged) / 1000;
      assert.ok(seconds < 8, 'lost after ' + seconds + ' s');
      assert.equal(await page.textContent('#currentPreviewDevice'), `相机名称：${colour.device_name} · 连接已断开`);
      assert.equal(await page.textContent('#workspaceStatus'), '相机连接已断开');
      assert.equal(await page.getAttribute(`${row} .dot`, 'class'), 'dot lost');
      assert.equal(await page.textContent(`${row} .device-state`), '连接已断开');
      assert.equal(await page.isVisible('#previewNotice'), true);
      assert.equal(await page.textContent('#previewNotice'),
        '相机连接已断开，实时画面已停止更新。请检查相机的线缆和电源；相机重新接入后画面会恢复。');
      // The live view of the lost camera is stopped in the program too, and the button says so.
      await waitUntil(async () => (await page.textContent('#livePreviewBtn')) === '实时预览', 'the live view stopped');
      assert.equal(await page.evaluate(() => state.previewStreamActive), false);
      await screenshot(page, artifacts, 'workspace-camera-lost-zh.png');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(100);
      assert.equal(await page.textContent('#currentPreviewDevice'), `Camera: ${colour.device_name} · Connection lost`);
      assert.match(await page.textContent('#previewNotice'), /^Camera connection lost, so the live view has stopped\./);
      await screenshot(page, artifacts, 'workspace-camera-lost-en.png');
      await page.evaluate(() => AppI18n.setLanguage('zh-CN'));

      // A single frame of the lost camera fails on screen, not only in the log.
      await page.evaluate(() => { document.getElementById('toastContainer').textContent = ''; });
      await clickAndSettle(page, '#refreshFrameBtn');
      const failed = '单帧预览失败：此相机不在线，请刷新设备列表';
      await waitUntil(async () => (await page.textContent('#workspaceStatus')) === failed, 'the failed frame said');
      assert.ok((await page.$$eval('#toastContainer .toast-message', (items) => items.map((item) => item.textContent))).includes(failed));
      assert.equal(await page.textContent('#previewNotice'), '相机连接已断开。请检查相机的线缆和电源。');

      send('replug KCCOLOR1');
      await waitUntil(async () => (await page.getAttribute('#statusDot', 'class')) === 'dot ok', 'the camera back', 10_000);
      assert.equal(await page.textContent('#workspaceStatus'), '相机已重新接入');
      assert.equal(await page.isVisible('#previewNotice'), false);
      assert.equal(await page.getAttribute(`${row} .dot`, 'class'), 'dot ok');
      const before = (record.answers.capture_frame || []).length;
      await clickAndSettle(page, '#refreshFrameBtn');
      assert.equal(await page.textContent('#workspaceStatus'), '画面已刷新');
      assert.equal(record.answers.capture_frame.slice(before).at(-1).status, 200);
      await program.waitForLog('Camera lost: ' + colour.device_id);
    });
  });

  await check('a failing listing with a connected camera releases it and lists once more', async () => {
    await bench.withProgram(workspace({ keep: ['list_devices'] }), async ({ page, program, record }) => {
      const listed = JSON.parse(record.answers.list_devices[0].text);
      await clickCamera(page, listed[0].device_id);
      let failed = 0;
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/list_devices'), (route) => {
        if (failed > 0) return route.fallback();
        failed += 1;
        return fulfillAsProgram(page, route, { status: 400, contentType: 'text/plain', body: 'enumeration failed' });
      });
      const mark = record.sent.length;
      await clickAndSettle(page, '#refreshDevices');
      // The failed listing was answered by the fault above, so the record shows what followed it.
      assert.equal(failed, 1);
      const names = record.since(mark);
      assert.deepEqual(names.filter((command) => ['list_devices', 'disconnect_camera'].includes(command)),
        ['disconnect_camera', 'list_devices'], names.join(','));
      assert.equal(await page.evaluate(() => state.isConnected), false);
      assert.equal(await page.textContent('#workspaceStatus'), '发现 4 台相机');
      await program.waitForLog('Device enumeration failed, releasing current camera before retry');
    });
  });

  await check('wheel zoom and double click; the workspace in English keeps camera names as written', async () => {
    await bench.withProgram(workspace(), async ({ page }) => {
      const box = await page.locator('#previewStage').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -100);
      await waitUntil(async () => (await page.textContent('#previewZoomHud')) === '1.2x', 'the zoom badge');
      assert.match(await page.evaluate(() => els.previewCanvas.style.transform), /^translate\(-?[\d.]+px, -?[\d.]+px\) scale\(1\.2\)$/);
      assert.equal(await page.evaluate(() => els.previewStage.classList.contains('zoomed')), true);
      await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
      assert.equal(await page.evaluate(() => els.previewCanvas.style.transform), '');
      assert.equal(await page.evaluate(() => els.previewZoomHud.classList.contains('hidden')), true);

      const chinese = await page.evaluate((name) => state.devices.find((device) => device.device_name === name).device_id, CHINESE_NAME);
      await clickCamera(page, chinese);
      await settle(page);
      await page.evaluate(() => { document.getElementById('toastContainer').textContent = ''; });
      await screenshot(page, artifacts, 'workspace-devices-zh.png');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(100);
      const label = await page.textContent('#currentPreviewDevice');
      assert.match(label, new RegExp(`^Camera: ${CHINESE_NAME} · (Connected|Disconnected)$`));
      const names = await page.$$eval('#deviceList .device-main', (buttons) => buttons.map((button) => button.textContent));
      assert.ok(names.includes(CHINESE_NAME), names.join(' | '));
      assert.equal(await page.getAttribute(`.device-tick[data-device-id="${chinese}"]`, 'aria-label'), 'Included: ' + CHINESE_NAME);
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'workspace-devices-en.png');
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
