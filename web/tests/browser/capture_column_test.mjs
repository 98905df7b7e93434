// The workspace's capture column against the real program and its peers (capture_workspace.mjs):
// the sampling registration and the passive preparation, the projector switch, auto exposure (also
// left during its white phase while another tab keeps asking the program), and the start button's
// double click with a cancel confirmed after the end.
//   node capture_column_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
// A command the program lacks fails the checks that drive it.
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import {
  AUTO_EXPOSURE_COMMANDS, CAMERAS, CAPTURE_COMMANDS, OPERATOR, PREVIEW_COMMANDS, WORKSPACE, byId, openCaptureBench, registrations, runtimeOf,
  tickBoth,
} from './capture_workspace.mjs';
import { hanLeftovers, recordToasts, screenshot, signInThroughForm, toastsShown, waitUntil } from './harness.mjs';

const { bench, artifacts, missing } = await openCaptureBench('capture column test');
const { check, checkNeeding, finishWaiting, setMissing } = createChecks();
setMissing(missing);

try {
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
      await recordToasts(page);
      await page.evaluate(() => els.projectorSwitchInput.click());
      await waitUntil(async () => (await toastsShown(page)).includes('等待投影端响应超时，请检查投影端是否在线。'), 'the timeout toast', 15_000);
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
      assert.deepEqual(result[1], { brightness: 1, claim: await page.evaluate(() => state.workspaceClaim) });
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

      // Not ready: refused before the program is asked, the switch as it was. A click while a
      // camera action (the device refresh after the estimate) still runs is ignored, so it waits.
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && !state.autoExposureBusy), 'the camera actions after the estimate to end');
      const asked = sent.filter(([command]) => command === 'estimate_exposure_and_apply').length;
      // Set and clicked in one go, with the workspace poll stopped: a poll's answer would otherwise
      // put the program's ready state back before the click is judged.
      await recordToasts(page);
      await page.evaluate(() => {
        stopWorkspaceMqttRuntimePolling();
        els.projectorSwitchInput.checked = true;
        state.runtime.pcReady = false;
        state.runtime.lastError = '';
        return onAutoExposureClick();
      });
      assert.ok((await toastsShown(page)).includes('自动曝光失败：PC端未就绪，无法执行自动曝光'));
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
      // While the estimate holds the preview stopped, the status line says so, as the button does.
      // The estimate waits here, then goes on to the recorder and the program.
      let asked = 0;
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/estimate_exposure_and_apply'), async (route) => {
        asked += 1;
        await released;
        await route.fallback();
      }, { times: 1 });
      await page.click('#autoExposureBtn');
      await waitUntil(() => asked === 1, 'the estimate asked for');
      assert.deepEqual([await page.textContent('#workspaceStatus'), await page.textContent('#livePreviewBtn')], ['实时预览已停止', '实时预览']);
      release();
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

  // Leaving during its own auto exposure: each way out (the sign-out, then the change of project) is
  // timed with nothing running and in the white phase of an auto exposure, while another tab asks
  // the program a quick question every 200 ms.
  await checkNeeding([...AUTO_EXPOSURE_COMMANDS, 'set_pipeline_session', 'workspace_claim'], 'a tab that leaves during its own auto exposure leaves about as fast as with nothing running, another tab\'s questions are answered within 1 s throughout, the projectors hear the end of white, the tab blames no other page, and both cameras connect at once after', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sim, newPage }) => {
      await recordToasts(page);
      const other = await newPage({ config: WORKSPACE.config });
      // The other tab's questions, each [ms to its answer or null for a failure], sent every 200 ms.
      await other.evaluate(() => {
        window.__answers = [];
        window.__asked = 0;
        window.__asking = setInterval(() => {
          window.__asked += 1;
          const sent = performance.now();
          vrexCamera.workspaceClaim().then(() => window.__answers.push(performance.now() - sent), () => window.__answers.push(null));
        }, 200);
      });
      const heard = (action) => sim.received().filter((message) => message.action === action).length;
      const idle = () => waitUntil(() => page.evaluate(() => !state.cameraActionBusy && !state.autoExposureBusy &&
        Date.now() > state.cameraActionCooldownUntil), 'an idle page', 30_000);
      const entered = () => waitUntil(() => page.evaluate(() => state.screen === 'workspace' && state.workspaceHeld && state.runtime.pcReady &&
        state.devices.length === 2 && state.isConnected && !state.cameraActionBusy), 'the workspace entered again', 60_000);
      // The page's own time from the click to its screen after the way out, which comes once the
      // program has left the workspace and the cameras are released.
      const leave = (button, screen) => page.evaluate(async ([id, after]) => {
        const started = performance.now();
        els[id].click();
        while (state.screen !== after && performance.now() - started < 60_000) await new Promise((resolve) => setTimeout(resolve, 5));
        return performance.now() - started;
      }, [button, screen]);
      const ways = [
        ['workspaceLogoutBtn', 'login', async () => { await signInThroughForm(page, OPERATOR, 1); await page.click('#projectList .project-item'); }],
        ['changeProjectBtn', 'project', () => page.click('#projectList .project-item')],
      ];
      // The ticks stay with the page: entered again, it registers both cameras ready once more.
      const readyBoth = () => waitUntil(async () => {
        const items = byId(await runtimeOf(page));
        return CAMERAS.every((id) => items[id] && items[id].ready);
      }, 'both cameras ready in the program');
      await tickBoth(page);
      // With nothing running, each way once; the slower one is the measure (a single leave on a
      // busy machine can take half the time of the next).
      let alone = 0;
      for (const [button, screen, back] of ways) {
        await idle();
        alone = Math.max(alone, await leave(button, screen));
        await back();
        await entered();
      }
      // The projectors never acknowledge the white phase, so the run waits for them up to its own
      // time-out of 15 s, and a leave that waited for the run would take as long. A plain leave
      // takes a few hundred ms; the 1 s beyond three of them is room for a busy machine's hiccups
      // (seen: a leave of 321 ms during the run, against 105 ms for a plain one).
      sim.send('switch start_gamma_white silent on');
      for (const [button, screen, back] of ways) {
        await readyBoth();
        await idle();
        const [whites, ends] = [heard('start_gamma_white'), heard('end_gamma_white')];
        const toastsBefore = (await toastsShown(page)).length;
        await page.click('#autoExposureBtn');
        await waitUntil(() => heard('start_gamma_white') > whites, 'the white phase', 60_000);
        const during = await leave(button, screen);
        assert.ok(during <= 3 * alone + 1000, `${button}: left in ${Math.round(during)} ms, with nothing running in ${Math.round(alone)} ms`);
        await waitUntil(() => page.evaluate(() => !state.autoExposureBusy), 'the auto exposure over', 10_000);
        await waitUntil(() => heard('end_gamma_white') > ends, 'the end of white on the projectors it lit', 10_000);
        assert.deepEqual((await toastsShown(page)).slice(toastsBefore), ['自动曝光已中途结束：本页已离开工作区，没有应用曝光。'], button);
        await back();
        await entered();
        const connected = await page.evaluate((ids) => Promise.all(ids.map((id) =>
          vrexCamera.connectCamera(id).then(() => 'connected', (error) => errorCodeOf(error) || rawErrorMessage(error)))), CAMERAS);
        assert.deepEqual(connected, ['connected', 'connected'], button);
      }
      const [answers, asked] = await other.evaluate(() => {
        clearInterval(window.__asking);
        return [window.__answers, window.__asked];
      });
      assert.ok(answers.length >= asked - 2 && answers.length > 20, `${answers.length} of ${asked} questions answered`);
      assert.deepEqual(answers.filter((ms) => ms === null || ms >= 1000).map((ms) => ms && Math.round(ms)), [], 'questions answered late or not at all');
    });
  });

  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'a double click starts one run whose modal stays until it ends; a cancel confirmed after the end keeps the final message', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, sent }) => {
      await tickBoth(page);
      await page.check('#captureModeImageInput');
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'an idle page');
      await recordToasts(page);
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
      assert.ok(!(await toastsShown(page)).includes('当前没有正在运行的采集'));
      await screenshot(page, artifacts, 'capture-cancel-after-end-zh.png');
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
