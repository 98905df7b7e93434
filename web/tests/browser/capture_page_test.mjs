// The workspace's capture column against the real program, the cloud stand-in, Debian's mosquitto
// and render-sim, with two simulated industrial cameras that see render-sim's projector light
// through the shared scene file: the sampling registration and the passive preparation, the
// projector switch, auto exposure, and the capture run with its cancel and the controlled-capture
// mirror where the program has their commands.
//   node capture_page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
// A command the program lacks fails the checks that drive it.
import { spawnSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import { addFaults, hanLeftovers, openBench, recordCommands, screenshot, waitUntil } from './harness.mjs';

const [stage, driver, work, artifacts, cloudStandin, renderSim] = process.argv.slice(2);
const bench = await openBench({ name: 'capture page test', ms: 560_000, stage, driver, work, artifacts,
  tools: { cloud: cloudStandin, renderSim } });

const BASE_COMMANDS = ['enter_workspace_mqtt', 'workspace_mqtt_runtime', 'request_app_status',
  'set_sampling_devices_ready', 'sampling_devices_runtime', 'read_capture_preparation_settings', 'workspace_mqtt_publish',
  'list_devices', 'connect_camera'];
const AUTO_EXPOSURE_COMMANDS = ['estimate_exposure_and_apply'];
const PREVIEW_COMMANDS = ['start_preview_stream', 'stop_preview_stream'];
const CAPTURE_COMMANDS = ['run_batch_capture_workflow', 'cancel_current_capture', 'capture_pipeline_status'];
const CONTROLLED_COMMANDS = ['controlled_photo_result', 'cancel_current_capture'];
const BROKER = { username: 'vrex-broker', password: 'broker-secret' };
const OPERATOR = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };
const PROJECT = { projectId: 7, projectName: '展厅 七', status: 1, createTime: '2026-12-01 10:00:00' };
// Two cameras that add the projector's light inside a lit region, so auto exposure finds an answer.
const SCENARIO = { cameras: [
  { serial: 'AE1', transport: 'gige', pixel_formats: ['Mono8'], width: 64, height: 48,
    exposure_us: { value: 10000, min: 20, max: 1000000 }, frame_rate: { value: 30, min: 1, max: 1000 },
    scene_level: 1, projector_level: 6.25, lit_region: { x: 16, y: 12, width: 32, height: 24 } },
  { serial: 'AE2', transport: 'usb', pixel_formats: ['Mono8'], width: 64, height: 48,
    exposure_us: { value: 10000, min: 20, max: 1000000 }, frame_rate: { value: 30, min: 1, max: 1000 },
    scene_level: 1, projector_level: 6.25, lit_region: { x: 8, y: 8, width: 40, height: 30 } },
] };
const CAMERAS = ['kelo_AE1', 'kelo_AE2'];
const { check, checkNeeding, finishWaiting, setMissing } = createChecks();


// The entered workspace of the project, with both cameras listed and the current one connected:
// the cloud stand-in, mosquitto, render-sim for one projector and the program share the scene
// file in the check's folder; `sent` records the commands the page sent.
const WORKSPACE = {
  peers: {
    broker: { users: { [BROKER.username]: BROKER.password } },
    cloud: ({ broker }) => ({ accounts: [OPERATOR], projects: [PROJECT], mqtt: { brokerUrl: broker.url, ...BROKER } }),
    renderSim: ({ broker, folder }) => ({ port: broker.port, ...BROKER, businessUser: OPERATOR.userId, project: String(PROJECT.projectId),
      projectors: '1', scene: path.join(folder, 'scene.json') }),
  },
  env: ({ folder }) => {
    const scenario = path.join(folder, 'scenario.json');
    writeFileSync(scenario, JSON.stringify(SCENARIO));
    return { COMPUTERNAME: 'abc', VREX_MVS_SCENARIO: scenario, VREX_SIM_SCENE: path.join(folder, 'scene.json') };
  },
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api }),
  setUp: async ({ page }) => {
    const { sent } = await recordCommands(page);
    await page.fill('#emailInput', OPERATOR.email);
    await page.fill('#passwordInput', OPERATOR.password);
    await page.click('#loginSubmitBtn');
    await waitUntil(() => page.evaluate(() => state.screen === 'project' && state.projects.length === 1), 'the project list');
    await page.click('#projectList .project-item');
    await waitUntil(() => page.evaluate(() => state.runtime.pcReady && state.devices.length === 2 && state.isConnected &&
      !state.cameraActionBusy), 'the entered workspace with its cameras', 30_000);
    return { sent };
  },
};

const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toastContainer .toast-message'), (p) => p.textContent));
const registrations = (sent) => sent.filter(([command]) => command === 'set_sampling_devices_ready').map(([, args, at]) => ({ ...args.request, at }));
const runtimeOf = (page) => page.evaluate(async () => (await vrexCamera.samplingDevicesRuntime()).devices);
const byId = (items) => Object.fromEntries(items.map((item) => [item.deviceId, item]));

// Every video the program stored below its folder, as ffprobe reads it: codec, size and frames.
function storedVideos(program) {
  const found = readdirSync(program.tree, { recursive: true }).filter((name) => path.basename(String(name)) === 'video.mp4');
  return found.map((name) => {
    const probe = spawnSync('/usr/bin/ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
      'stream=codec_name,width,height,nb_read_frames', '-of', 'json', path.join(program.tree, String(name))], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const stream = JSON.parse(probe.stdout).streams[0];
    return { file: String(name), codec: stream.codec_name, size: `${stream.width}x${stream.height}`, frames: Number(stream.nb_read_frames) };
  });
}

function assertStoredVideos(program, count) {
  const videos = storedVideos(program);
  assert.equal(videos.length, count, JSON.stringify(videos));
  for (const video of videos) assert.deepEqual([video.codec, video.size, video.frames], ['h264', '64x48', 24], video.file);
}

async function tickBoth(page) {
  for (const id of CAMERAS) {
    await page.click(`#deviceList .device-tick[data-device-id="${id}"]`);
    await waitUntil(() => page.evaluate((tick) => state.selectedDeviceIds.has(tick), id), 'the tick of ' + id);
  }
  await waitUntil(async () => {
    const items = byId(await runtimeOf(page));
    return CAMERAS.every((id) => items[id] && items[id].ready);
  }, 'both cameras ready in the program');
}

try {
  // Refused arguments prove a command is there without starting anything.
  const missing = await bench.lackingCommands({ argsOf: () => ({ request: 7, deviceId: 7, brightness: 'x', action: 7, mode: 7 }),
    required: BASE_COMMANDS, optional: [...AUTO_EXPOSURE_COMMANDS, ...PREVIEW_COMMANDS, ...CAPTURE_COMMANDS, ...CONTROLLED_COMMANDS] });
  setMissing(missing);

  await check('ticks reach the program; a preparation 100 ms after a camera action goes out 400 ms later, once, with initReady', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent }) => {
      await tickBoth(page);
      const ticked = registrations(sent).filter((request) => request.devices.every((item) => item.ready));
      assert.ok(ticked.length >= 1);
      assert.equal(await page.isDisabled('#passivePrepareInput'), false);
      // A camera action, then the switch 100 ms after its end.
      const timing = await page.evaluate(async () => {
        await runCameraAction('select_device', async () => {});
        const ended = state.cameraActionCooldownUntil - 500;
        await sleep(Math.max(0, ended + 100 - Date.now()));
        const clicked = Date.now();
        els.passivePrepareInput.click();
        return { ended, clicked };
      });
      await waitUntil(() => page.evaluate(() => state.samplingPrepared && !state.cameraActionBusy), 'the preparation');
      const prepared = registrations(sent).filter((request) => request.devices.some((item) => item.initReady));
      assert.equal(prepared.length, 1);
      assert.ok(prepared[0].at >= timing.ended + 480, `sent ${prepared[0].at - timing.ended} ms after the action`);
      assert.deepEqual(prepared[0].capturePreparationSettings, { imagePatternSettleMs: 300 });
      const items = byId(await runtimeOf(page));
      assert.ok(CAMERAS.every((id) => items[id].initReady), JSON.stringify(items));
      assert.equal(await page.textContent('#workspaceStatus'), '已完成 2 台相机准备');
      assert.equal(await page.isChecked('#passivePrepareInput'), true);
      await program.waitForLog('Sampling device status synced: reason=prepare_devices, devices=2, initReady=true');
      // Unticking a camera clears the preparation everywhere.
      await page.click(`#deviceList .device-tick[data-device-id="${CAMERAS[1]}"]`);
      await waitUntil(async () => !byId(await runtimeOf(page))[CAMERAS[1]].ready, 'the untick in the program');
      assert.equal(await page.isChecked('#passivePrepareInput'), false);
    });
  });

  await check('the projector switch lights and blanks the projectors; a silent simulator gives the translated timeout and the switch returns', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sim }) => {
      const published = (action) => sim.received().filter((message) => message.action === action);
      await page.evaluate(() => els.projectorSwitchInput.click());
      await waitUntil(() => published('show_pattern_example').length === 1, 'the example pattern');
      assert.deepEqual(published('show_pattern_example')[0].data, { projector_ids: [], brightness: 1 });
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy), 'the finished action');
      assert.equal(await page.textContent('#workspaceStatus'), '已发送示例条纹指令');
      // Inside the cool-down the change waits instead of being dropped.
      await page.evaluate(() => els.projectorSwitchInput.click());
      const current = await page.evaluate(() => state.selectedDeviceId);
      await waitUntil(() => published('start_gamma_black').length === 1, 'the black');
      assert.deepEqual(published('start_gamma_black')[0].data, { device_id: current });
      assert.equal(await page.isChecked('#projectorSwitchInput'), false);

      sim.send('switch app_status silent on');
      await page.waitForTimeout(600);
      await page.evaluate(() => els.projectorSwitchInput.click());
      await waitUntil(async () => (await toasts(page)).includes('等待投影端响应超时，请检查投影端是否在线。'), 'the timeout toast', 15_000);
      assert.equal(await page.isChecked('#projectorSwitchInput'), false);
      assert.equal(published('show_pattern_example').length, 1);
    });
  });

  await checkNeeding(AUTO_EXPOSURE_COMMANDS, 'auto exposure: calculating, applied, switch off, slider at the nearest stop, the next registration carries it; not ready keeps the switch', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent, sim }) => {
      await tickBoth(page);
      await page.evaluate(() => els.projectorSwitchInput.click());
      await waitUntil(() => page.evaluate(() => els.projectorSwitchInput.checked && !state.cameraActionBusy), 'the lit projector');
      await page.waitForTimeout(550);
      await page.evaluate(() => {
        window.__labels = [];
        const original = setAutoExposureButtonText;
        setAutoExposureButtonText = (text) => { window.__labels.push(text); original(text); };
      });
      const before = registrations(sent).length;
      await page.click('#autoExposureBtn');
      await waitUntil(() => page.evaluate(() => !state.autoExposureBusy && window.__labels.length >= 2), 'the estimate', 90_000);
      assert.deepEqual(await page.evaluate(() => window.__labels), ['计算中', '已应用']);
      assert.equal(await page.textContent('#autoExposureBtnLabel'), '已应用');
      assert.equal(await page.isChecked('#projectorSwitchInput'), false);
      const applied = await program.waitForLog('Auto exposure applied: ');
      const result = sent.find(([command]) => command === 'estimate_exposure_and_apply');
      assert.deepEqual(result[1], { brightness: 1 });
      const current = await page.evaluate(() => state.selectedDeviceId);
      const settings = await page.evaluate((id) => state.cameraSettingsByDeviceId[id], current);
      assert.ok(settings && settings.exposureMs > 0 && settings.fps > 0, JSON.stringify(settings) + ' ' + applied);
      const slider = await page.evaluate((ms) => [Number(els.exposureSlider.value), nearestExposureStopIndex(ms)], settings.exposureMs);
      assert.equal(slider[0], slider[1]);
      await waitUntil(() => registrations(sent).slice(before).some((request) =>
        request.devices.find((item) => item.deviceId === current).cameraSettings), 'the registration with the settings');
      const carried = registrations(sent).slice(before).find((request) =>
        request.devices.find((item) => item.deviceId === current).cameraSettings);
      assert.deepEqual(carried.devices.find((item) => item.deviceId === current).cameraSettings, settings);
      assert.ok(sim.received().some((message) => message.action === 'start_gamma_white'));

      // Not ready: refused before the program is asked, the switch as it was.
      const asked = sent.filter(([command]) => command === 'estimate_exposure_and_apply').length;
      await page.evaluate(() => { els.projectorSwitchInput.checked = true; state.runtime.pcReady = false; state.runtime.lastError = ''; });
      await page.evaluate(() => onAutoExposureClick());
      assert.ok((await toasts(page)).includes('自动曝光失败：PC端未就绪，无法执行自动曝光'));
      assert.equal(await page.isChecked('#projectorSwitchInput'), true);
      assert.equal(sent.filter(([command]) => command === 'estimate_exposure_and_apply').length, asked);
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(150);
      assert.equal(await page.textContent('#autoExposureBtnLabel'), 'Auto exposure');
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'workspace-capture-column-en.png');
      await page.evaluate(() => AppI18n.setLanguage('zh-CN'));
      await screenshot(page, artifacts, 'workspace-capture-column-zh.png');
    });
  });

  await checkNeeding(PREVIEW_COMMANDS, 'auto exposure restarts a live preview on the same camera', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sent }) => {
      await tickBoth(page);
      // The second camera becomes current so that a restart on the first one would show. The
      // ticks' camera actions and the preparation they queue leave cool-downs that swallow a click,
      // so it is clicked again until it takes.
      const secondConnected = () => page.evaluate((id) => state.selectedDeviceId === id && state.isConnected && !state.cameraActionBusy, CAMERAS[1]);
      for (let attempt = 0; attempt < 10 && !(await secondConnected()); attempt += 1) {
        await page.waitForTimeout(600);
        if (await page.evaluate(() => state.cameraActionBusy)) continue;
        await page.click(`#deviceList .device-main[data-device-id="${CAMERAS[1]}"]`);
        await page.waitForTimeout(1500);
      }
      await waitUntil(secondConnected, 'the second camera connected');
      await page.waitForTimeout(550);
      await page.click('#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the live preview');
      await page.waitForTimeout(550);
      const mark = sent.length;
      await page.click('#autoExposureBtn');
      await waitUntil(() => page.evaluate(() => !state.autoExposureBusy && state.previewStreamActive), 'the estimate and the resumed preview', 90_000);
      const after = sent.slice(mark);
      const names = after.map(([command]) => command);
      const estimate = names.indexOf('estimate_exposure_and_apply');
      assert.ok(estimate > names.indexOf('stop_preview_stream') && names.indexOf('stop_preview_stream') >= 0, names.join(','));
      const restarts = after.slice(estimate).filter(([command]) => command === 'start_preview_stream');
      assert.equal(restarts.length, 1, names.join(','));
      assert.equal(restarts[0][1].deviceId, CAMERAS[1]);
      assert.deepEqual(await page.evaluate(() => [state.selectedDeviceId, state.isCapturing]), [CAMERAS[1], true]);
      assert.match(await page.evaluate(() => els.previewImage.getAttribute('src')), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/preview\.mjpeg$/);
      await waitUntil(() => page.evaluate(() => els.previewImage.complete && els.previewImage.naturalWidth > 0), 'the resumed MJPEG image');
      assert.equal(await page.evaluate(() => els.previewTitle.textContent), '实时画面');
    });
  });

  const PIPELINE_COMMANDS = ['run_batch_capture_workflow', 'capture_pipeline_status', 'set_pipeline_session',
    'capture_pipeline_resume_upload', 'clear_capture_cache'];
  await checkNeeding(PIPELINE_COMMANDS, 'in English: a refused upload fails its unit in the task panel; the backlog gate then asks before a run: the backdrop stops, upload and discard go on', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent, cloud }) => {
      // The object store refuses every upload of the second camera.
      await addFaults(cloud.api, [{ route: '/store', kind: 'status', status: 403, body: 'refused', path: `/${CAMERAS[1]}/` }]);
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await tickBoth(page);
      await page.check('#captureModeImageInput');
      assert.equal(await page.textContent('#startRecordBtn'), 'Start image capture');
      const FINISHED = 'Image capture completed. Encoding and uploading continue in the background.';
      const runs = () => sent.filter(([command]) => command === 'run_batch_capture_workflow').length;
      const message = () => page.textContent('#captureLoadingMessage');
      const modalOpen = () => page.evaluate(() => !els.unuploadedCaptureModal.classList.contains('hidden'));
      const pipeline = () => page.evaluate(() => state.pipeline || {});
      let lastStatus = {};
      const settled = async (uploaded, failed) => {
        const status = lastStatus = await pipeline();
        // A unit whose upload failed also waits for upload (a retry).
        return status.pendingEncode === 0 && status.pendingUpload === failed && status.uploaded === uploaded && status.failed === failed;
      };
      const waitSettled = (uploaded, failed) => waitUntil(() => settled(uploaded, failed), `${uploaded} uploaded and ${failed} failed units`, 120_000)
        .catch((error) => { throw new Error(error.message + ': ' + JSON.stringify(lastStatus)); });
      // The start button, once the page's camera actions and their cool-downs are over.
      const start = async () => {
        await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'an idle page');
        await page.click('#startRecordBtn');
      };
      // The task list's rows: [label, units, reason].
      const taskRows = () => page.$$eval('#taskList .task-row', (rows) => rows.map((row) => [row.querySelector('.task-label').textContent,
        row.querySelector('.task-units').textContent, row.querySelector('.task-reason') ? row.querySelector('.task-reason').textContent : '']));
      // A refused upload: the catalogue's text and what to try, never the raw answer; each unit once.
      const REFUSED = 'Upload failed: Object storage refused the file upload (the upload link may have expired, or writing is not allowed). ' +
        'Press "Retry failed units" to get a new link; if it fails again, contact your administrator.';
      const assertRefusedUploadShown = async (failed, uploaded) => {
        await waitUntil(async () => (await page.textContent('#pipelinePhase')) === 'Failed units are waiting for a retry', 'the phase of failed units');
        const panelMessage = await page.textContent('#pipelineMessage');
        assert.equal(panelMessage, `${failed} failed units can be retried · ${REFUSED}`);
        assert.deepEqual(await taskRows(), [['Failed units', String(failed), REFUSED], ['Completed', String(uploaded), '']]);
        assert.equal(await page.textContent('#taskCount'), `${uploaded}/${uploaded + failed}`);
        assert.equal(await page.textContent('#pipelinePercent'), `${Math.round((uploaded * 100) / (uploaded + failed))}%`);
        assert.equal(await page.isDisabled('#pipelineRetryBtn'), false);
        assert.equal(await page.isDisabled('#retryAllBtn'), false);
        assert.deepEqual([await page.getAttribute('#taskFabBadge', 'class'), await page.textContent('#taskFabBadge')], ['fab-badge fail', String(failed)]);
      };
      // The final modal of a run (the text of the one before stays in the hidden modal).
      const finished = async () => (await page.isVisible('#captureLoadingConfirmBtn')) && (await message()) === FINISHED;
      const finishRun = async () => {
        await waitUntil(finished, 'the completion message', 240_000);
        await page.click('#captureLoadingConfirmBtn');
      };

      await start();
      await waitUntil(async () => /^Capture progress [1-9]\d*%/.test(await message()), 'the progress', 60_000);
      await screenshot(page, artifacts, 'capture-progress-en.png');
      await waitUntil(finished, 'the completion message', 240_000);
      await screenshot(page, artifacts, 'capture-final-en.png');
      await page.click('#captureLoadingConfirmBtn');
      await waitUntil(() => page.evaluate(() => !els.taskPanel.classList.contains('hidden')), 'the task panel');
      // The refused camera's unit fails, the other one is uploaded; the panel says so.
      await waitSettled(1, 1);
      await waitUntil(async () => (await page.textContent('#pipelineCounts')) === 'To encode 0 · To upload 1 · Uploaded 1 · Failed 1', 'the counts');
      await assertRefusedUploadShown(1, 1);
      assert.match(await page.textContent('#pipelineTime'), /^Task time \d+s$/);
      assert.ok((await cloud.requests()).some((request) => request.method === 'PUT' && request.path.includes(`/${CAMERAS[1]}/`)));
      assertStoredVideos(program, 2);
      await screenshot(page, artifacts, 'capture-task-panel-failed-en.png');
      await page.click('#taskPanelCloseBtn');

      // The backdrop: the gate stops the start without a run or a message.
      const before = runs();
      const toastCount = (await toasts(page)).length;
      await start();
      await waitUntil(modalOpen, 'the backlog question');
      assert.equal(await page.textContent('#unuploadedCaptureMessage'),
        'The pipeline still has unuploaded capture data. Upload it first or clear the cache to discard it.');
      await page.click('#unuploadedCaptureBackdrop', { position: { x: 5, y: 5 } });
      await waitUntil(async () => !(await modalOpen()), 'the closed question');
      await page.waitForTimeout(500);
      assert.equal(runs(), before);
      assert.equal((await toasts(page)).length, toastCount);
      assert.equal(await page.evaluate(() => els.captureLoadingModal.classList.contains('hidden')), true);

      // Upload: the pipeline's upload is resumed and the run goes on; its refused unit fails too.
      await start();
      await waitUntil(modalOpen, 'the backlog question');
      await page.click('#uploadUnuploadedCaptureBtn');
      await waitUntil(async () => (await toasts(page)).includes('Started uploading pending units'), 'the resume toast');
      assert.ok(sent.some(([command]) => command === 'capture_pipeline_resume_upload'));
      await finishRun();
      assert.equal(runs(), before + 1);
      await waitSettled(2, 2);
      await page.click('#taskPanelCloseBtn');

      // Discard: the cache is cleared whole and the run goes on; with the store taking every
      // upload again, the panel ends idle with every unit of the new run uploaded.
      await fetch(cloud.api + '/__control/faults', { method: 'DELETE' });
      await start();
      await waitUntil(modalOpen, 'the backlog question');
      await page.click('#discardUnuploadedCaptureBtn');
      await finishRun();
      const cleared = sent.filter(([command]) => command === 'clear_capture_cache');
      assert.deepEqual(cleared.map(([, args]) => args), [{ mode: 'all', force: true }]);
      assert.equal(runs(), before + 2);
      await waitSettled(2, 0);
      await waitUntil(async () => (await page.textContent('#pipelinePhase')) === 'Pipeline idle', 'the idle pipeline', 30_000);
      assertStoredVideos(program, 2);
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'capture-task-panel-en.png');

      // Refused again, then retried with the store taking uploads: the failure's text goes.
      await addFaults(cloud.api, [{ route: '/store', kind: 'status', status: 403, body: 'refused', path: `/${CAMERAS[1]}/` }]);
      await page.click('#taskPanelCloseBtn');
      await start();
      await finishRun();
      await waitSettled(3, 1);
      await assertRefusedUploadShown(1, 3);
      await fetch(cloud.api + '/__control/faults', { method: 'DELETE' });
      await page.click('#pipelineRetryBtn');
      await waitSettled(4, 0);
      await waitUntil(async () => (await page.textContent('#pipelinePhase')) === 'Pipeline idle', 'the idle pipeline', 30_000);
      assert.equal(await page.isVisible('#pipelineMessage'), false);
      assert.deepEqual(await taskRows(), [['Completed', '4', '']]);
      assert.deepEqual([await page.getAttribute('#taskFabBadge', 'class'), await page.textContent('#taskFabBadge')], ['fab-badge ok', '✓']);
      await screenshot(page, artifacts, 'capture-task-panel-retried-en.png');
    });
  });

  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'a double click starts one run whose modal stays until it ends; a cancel confirmed after the end keeps the final message', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sent }) => {
      await tickBoth(page);
      await page.check('#captureModeImageInput');
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'an idle page');
      await page.evaluate(() => {
        // Every time the modal goes from shown to hidden, with the message it showed.
        window.__hidden = [];
        let shown = false;
        new MutationObserver(() => {
          const hidden = els.captureLoadingModal.classList.contains('hidden');
          if (hidden && shown) window.__hidden.push(els.captureLoadingMessage.textContent);
          shown = !hidden;
        }).observe(els.captureLoadingModal, { attributes: true, attributeFilter: ['class'] });
      });
      const runs = () => sent.filter(([command]) => command === 'run_batch_capture_workflow').length;
      await page.dblclick('#startRecordBtn');
      await waitUntil(async () => /^采集进度/.test(await page.textContent('#captureLoadingMessage')), 'the running capture', 30_000);
      // The question is asked during the run and answered only after it has ended.
      await page.click('#captureCancelBtn');
      await page.waitForSelector('#appConfirmModal:not(.hidden)');
      const FINISHED = '图片采集完成，编码和上传将在后台继续';
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === FINISHED, 'the end of the run', 240_000);
      await page.click('#appConfirmOkBtn');
      await page.waitForTimeout(2500);
      assert.equal(runs(), 1);
      assert.deepEqual(await page.evaluate(() => window.__hidden), [], 'the modal was never closed');
      assert.equal(await page.textContent('#captureLoadingMessage'), FINISHED);
      assert.equal(await page.isVisible('#captureLoadingConfirmBtn'), true);
      assert.ok(!sent.some(([command]) => command === 'cancel_current_capture'));
      assert.ok(!(await toasts(page)).includes('当前没有正在运行的采集'));
      await screenshot(page, artifacts, 'capture-cancel-after-end-zh.png');
    });
  });

  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'image batch of two cameras and one projector: progress, completion, every unit uploaded; idle cancel; cancel mid-run', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent }) => {
      await tickBoth(page);
      await page.check('#captureModeImageInput');
      assert.equal(await page.textContent('#startRecordBtn'), '开始采图');
      await page.evaluate(() => {
        window.__messages = [];
        const original = renderCaptureLoadingModal;
        renderCaptureLoadingModal = (options = {}) => { window.__messages.push(options.message || ''); original(options); };
      });
      await page.click('#startRecordBtn');
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === '图片采集完成，编码和上传将在后台继续',
        'the completion message', 240_000);
      const messages = await page.evaluate(() => window.__messages);
      assert.ok(messages.some((text) => /^采集进度 \d+%/.test(text)), messages.join(' | '));
      const request = sent.find(([command]) => command === 'run_batch_capture_workflow')[1].request;
      assert.deepEqual([request.deviceIds, request.mode, request.projectorIds, request.imageIntervalMs], [CAMERAS, 'image', [1], 100]);
      await screenshot(page, artifacts, 'capture-final-zh.png');
      await page.click('#captureLoadingConfirmBtn');
      await waitUntil(() => page.evaluate(() => !els.taskPanel.classList.contains('hidden')), 'the task panel');
      await waitUntil(() => page.evaluate(() => state.pipeline && state.pipeline.pendingEncode === 0 && state.pipeline.pendingUpload === 0 &&
        !(state.pipeline.failed > 0) && state.pipeline.uploaded >= 2), 'every unit uploaded', 240_000);
      await waitUntil(async () => (await page.textContent('#pipelinePhase')) === '管线空闲', 'the idle pipeline', 30_000);
      await screenshot(page, artifacts, 'capture-task-panel-zh.png');
      assertStoredVideos(program, 2);

      // Nothing runs: the program answers "idle".
      await page.evaluate(() => { renderCaptureLoadingModal({ cancelVisible: true }); });
      await page.click('#captureCancelBtn');
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'appConfirmCancelBtn');
      await page.click('#appConfirmOkBtn');
      await waitUntil(async () => (await toasts(page)).includes('当前没有正在运行的采集'), 'the idle toast');
      assert.equal(await page.evaluate(() => els.captureLoadingModal.classList.contains('hidden')), true);

      // Cancel mid-run, with the task panel that the first run opened closed again: it lies over the start button.
      if (await page.isVisible('#taskPanel')) await page.click('#taskPanelCloseBtn');
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'an idle page');
      await page.click('#startRecordBtn');
      await waitUntil(async () => /^采集进度/.test(await page.textContent('#captureLoadingMessage')), 'the running capture', 30_000);
      await page.click('#captureCancelBtn');
      await page.click('#appConfirmOkBtn');
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === '采集已终止，本次结果不会上传', 'the cancelled run', 60_000);
    });
  });

  await checkNeeding(CONTROLLED_COMMANDS, 'a controlled capture driven by the simulator: progress, preview released once, the final modal once, the task panel', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sim, sent }) => {
      await tickBoth(page);
      // Prepared, so both cameras are ready and initReady, the targets a controlled start accepts.
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'the camera actions settled');
      await page.click('#passivePrepareInput');
      await waitUntil(async () => {
        const items = byId(await runtimeOf(page));
        return CAMERAS.every((id) => items[id] && items[id].ready && items[id].initReady);
      }, 'both cameras prepared in the program');
      // A live preview of the current camera, which the controlled capture takes over.
      await waitUntil(() => page.evaluate(() => state.isConnected && !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil),
        'the current camera idle');
      await page.click('#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the live preview');
      await page.evaluate(() => {
        window.__controlled = { messages: [], finals: [] };
        const loading = renderCaptureLoadingModal;
        renderCaptureLoadingModal = (options = {}) => { window.__controlled.messages.push(`${options.title || ''}|${options.message || ''}`); loading(options); };
        const final = renderFinalCaptureModal;
        renderFinalCaptureModal = (message, title) => { window.__controlled.finals.push(message); final(message, title); };
      });
      const mark = sent.length;

      sim.send('photo ' + JSON.stringify({ device_ids: CAMERAS, photo_count: 3 }));
      await waitUntil(async () => (await page.textContent('#captureLoadingTitle')) === '受控采集任务' &&
        /^采集进度 \d+%$/.test(await page.textContent('#captureLoadingMessage')), 'the controlled progress', 30_000);
      await screenshot(page, artifacts, 'controlled-progress-zh.png');
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === '受控采集完成，编码和上传将在后台继续',
        'the controlled end text', 120_000);
      await screenshot(page, artifacts, 'controlled-final-zh.png');

      // render-sim's driver saw every request answered, status 0 throughout.
      await waitUntil(() => sim.output().includes('{"error":"","photo":true'), 'the driver\'s result', 30_000);
      const line = sim.output().split('\n').find((text) => text.startsWith('{"error":'));
      const run = JSON.parse(line);
      assert.deepEqual(run.replies.map((reply) => reply.action),
        ['start_photo_capture_ok', 'take_photo_ok', 'take_photo_ok', 'take_photo_ok', 'stop_photo_capture_ok']);
      assert.ok(run.replies.slice(1).every((reply) => reply.data.status === 0), line);
      assert.deepEqual(run.replies[4].data.captured_counts, [3, 3]);

      // The preview was given up once; the end was shown once, with its title, after the progress.
      await page.waitForTimeout(2500);
      const stops = sent.slice(mark).filter(([command]) => command === 'stop_preview_stream');
      assert.equal(stops.length, 1, sent.slice(mark).map(([command]) => command).join(','));
      assert.equal(await page.evaluate(() => state.previewStreamActive), false);
      const { messages, finals } = await page.evaluate(() => window.__controlled);
      assert.deepEqual(finals, ['受控采集完成，编码和上传将在后台继续']);
      assert.ok(messages.some((text) => /^受控采集任务\|采集进度 \d+%$/.test(text)), messages.join(' | '));
      assert.equal(await page.textContent('#captureLoadingTitle'), '受控采集任务');

      // The task panel opens on completion; the program lists each camera's package.
      await waitUntil(() => page.evaluate(() => !els.taskPanel.classList.contains('hidden')), 'the task panel');
      const results = await page.evaluate(() => invoke('controlled_photo_result', {}));
      const locations = run.replies[0].data.location_ids;
      assert.deepEqual(results.map((item) => [item.deviceId, item.locationId, item.files.length]),
        [[CAMERAS[0], locations[0], 1], [CAMERAS[1], locations[1], 1]]);
      for (const [i, item] of results.entries()) {
        assert.equal(item.files[0].projectorId, 1);
        assert.equal(item.files[0].remoteFileName, `vrex/3dmapping/controlled/${CAMERAS[i]}/capture/1/${locations[i]}/video.mp4`);
      }
      await page.click('#captureLoadingConfirmBtn');
      await waitUntil(() => page.evaluate(() => state.pipeline && state.pipeline.uploaded >= 2 && state.pipeline.pendingUpload === 0 &&
        !(state.pipeline.failed > 0)), 'both packages uploaded', 120_000);
      await screenshot(page, artifacts, 'controlled-task-panel-zh.png');
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
