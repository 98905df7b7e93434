// The program's one workspace among several tabs, against the real program and its peers
// (capture_workspace.mjs) with two projects: a tab whose workspace another tab took signs out and
// clears the cache without ending or deleting anything of the other tab's capture, and a tab whose
// event stream a fifth tab put aside neither drives the projectors of the project another tab
// entered nor ends that tab's session, preview or cameras on its way out, and shows its workspace
// moved; an auto exposure overtaken by another tab's entry ends there, ending its phase on the
// projectors it lit and nowhere else.
//   node workspace_claim_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
import path from 'node:path';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import {
  AUTO_EXPOSURE_COMMANDS, CAMERAS, CAPTURE_COMMANDS, OPERATOR, WORKSPACE, byId, openCaptureBench, runtimeOf, tickBoth,
} from './capture_workspace.mjs';
import { addFaults, recordCommands, recordToasts, screenshot, signInThroughForm, startRenderSim, toastsShown, visible, waitUntil } from './harness.mjs';

const { bench, artifacts, missing } = await openCaptureBench('workspace claim test');
const RENDER_SIM = process.argv[7];
const { checkNeeding, finishWaiting, setMissing } = createChecks();
setMissing(missing);

const FIRST = { projectId: 501, projectName: '展厅 五〇一', status: 1, createTime: '2027-01-01 10:00:00' };
const SECOND = { projectId: 502, projectName: '展厅 五〇二', status: 1, createTime: '2027-01-02 10:00:00' };
const BROKER = WORKSPACE.peers.broker.users;
const [BROKER_USER] = Object.keys(BROKER);
// What a page sends that acts on the program's workspace when it leaves, clears or drives it.
const WORKSPACE_ACTS = ['leave_workspace_mqtt', 'clear_pipeline_session', 'clear_capture_cache', 'disconnect_camera',
  'stop_preview_stream', 'estimate_exposure_and_apply', 'workspace_mqtt_publish'];
const MOVED = '另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。';
const TAKEN = '另一个页面已进入本项目：程序的工作区现由那个页面持有，本页不能再采集。';
const IMAGE_DONE = '图片采集完成，编码和上传将在后台继续';
const APPLY_REFUSED = '应用曝光失败：另一个页面已进入或离开了程序的工作区，本页已不持有它，此操作没有执行。请重新进入项目。';

// The capture world of capture_workspace.mjs with the two projects, render-sim serving the second
// with two projectors (2 cameras × 2 projectors: 4 units a batch); the first tab signed in.
const TWO_PROJECTS = {
  ...WORKSPACE,
  peers: {
    ...WORKSPACE.peers,
    cloud: (run) => ({ ...WORKSPACE.peers.cloud(run), projects: [FIRST, SECOND] }),
    renderSim: (run) => ({ ...WORKSPACE.peers.renderSim(run), project: String(SECOND.projectId), projectors: '1,2' }),
  },
  setUp: async ({ page }) => {
    const { sent } = await recordCommands(page);
    await recordToasts(page);
    await signInThroughForm(page, OPERATOR, 2);
    return { sent };
  },
};

const row = (project) => `#projectList .project-item:nth-child(${project === FIRST ? 1 : 2})`;
const idle = (page) => waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil),
  'an idle page', 30_000);

// Enters the project from the project list and waits for its cameras, and for the projectors where
// render-sim serves it.
async function enter(page, project, { projectors = false } = {}) {
  await page.click(row(project));
  await waitUntil(() => page.evaluate((ready) => state.workspaceHeld && state.mqttRuntimeTimer !== null && state.devices.length === 2 &&
    state.isConnected && !state.cameraActionBusy && (!ready || state.runtime.pcReady), projectors), `the workspace of ${project.projectId}`, 60_000);
}

// A second tab of the same program in the second project, after the first tab's entry: the first
// tab's workspace is taken.
async function secondTabInSecondProject(first, newPage) {
  const second = await newPage({ config: WORKSPACE.config });
  await signInThroughForm(second, OPERATOR, 2);
  await enter(second, SECOND, { projectors: true });
  await waitUntil(() => visible(first, '#workspaceMovedNotice'), 'the first tab showing its workspace moved');
  return second;
}

async function startImageBatch(page) {
  await tickBoth(page);
  await page.check('#captureModeImageInput');
  // Patterns held a little longer: the run lasts while the other tab acts.
  await page.click('#imageSettleSeg [data-settle="500"]');
  await idle(page);
  await page.click('#startRecordBtn');
  await waitUntil(async () => /^采集进度 /.test(await page.textContent('#captureLoadingMessage')), 'the running batch', 60_000);
}

// Answers yes to whatever the page asks until `done` holds.
async function answeringYes(page, done, what) {
  await waitUntil(async () => {
    if (await done()) return true;
    if (await visible(page, '#appConfirmModal')) await page.click('#appConfirmOkBtn').catch(() => {});
    return false;
  }, what, 30_000);
}

// The pipeline's counts of the second project, as its tab reads them now.
const statusOf = (page) => page.evaluate(async () => (await syncCapturePipelineStatus({ silent: false })) || {});

// render-sim for the first project as well, recording what reaches its projectors.
const startFirstProjectSim = (broker, folder) => startRenderSim({ program: RENDER_SIM, work: folder, port: broker.port,
  username: BROKER_USER, password: BROKER[BROKER_USER], businessUser: OPERATOR.userId, project: String(FIRST.projectId),
  projectors: '1', scene: path.join(folder, 'first-scene.json') });

const actsSince = (sent, mark) => sent.slice(mark).map(([command]) => command).filter((command) => WORKSPACE_ACTS.includes(command));

try {
  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'a tab whose workspace another tab took signs out asking nothing and ending nothing: the other tab\'s image batch completes with its 4 units under its project', async () => {
    await bench.withProgram(TWO_PROJECTS, async ({ page: first, sent, newPage }) => {
      await enter(first, FIRST);
      const second = await secondTabInSecondProject(first, newPage);
      await startImageBatch(second);
      const mark = sent.length;
      await first.click('#workspaceLogoutBtn');
      await answeringYes(first, () => first.evaluate(() => state.screen === 'login'), 'the first tab signed out');
      assert.deepEqual(actsSince(sent, mark), []);
      // The batch's end, or the second tab told that its workspace was left.
      await waitUntil(async () => (await second.textContent('#captureLoadingMessage')) === IMAGE_DONE || visible(second, '#workspaceMovedNotice'),
        'the second tab\'s batch over', 240_000);
      assert.equal(await second.textContent('#captureLoadingMessage'), IMAGE_DONE);
      let status = {};
      await waitUntil(async () => {
        status = await statusOf(second);
        return status.pendingEncode === 0 && status.pendingUpload === 0 && status.uploaded === 4;
      }, 'the 4 units uploaded', 240_000).catch((error) => { throw new Error(error.message + ': ' + JSON.stringify(status)); });
      assert.deepEqual([status.projectId, status.failed], [String(SECOND.projectId), 0]);
      assert.equal(await visible(second, '#workspaceMovedNotice'), false);
    });
  });

  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session', 'clear_capture_cache'], 'a tab whose workspace another tab took clears nothing of it: it says so before any question, and the other tab\'s 4 failed units stay in the store, also after a 清除全部 sent straight through its command; its 执行 is said refused as a single frame is, the slider back at the camera\'s exposure', async () => {
    await bench.withProgram(TWO_PROJECTS, async ({ page: first, sent, newPage, cloud }) => {
      // The object store refuses every upload.
      await addFaults(cloud.api, [{ route: '/store', kind: 'status', status: 403, body: 'refused' }]);
      await enter(first, FIRST);
      const second = await secondTabInSecondProject(first, newPage);
      await startImageBatch(second);
      await waitUntil(async () => (await second.textContent('#captureLoadingMessage')) === IMAGE_DONE, 'the batch completed', 240_000);
      let status = {};
      await waitUntil(async () => {
        status = await statusOf(second);
        return status.pendingEncode === 0 && status.failed === 4;
      }, 'the 4 units failed', 240_000).catch((error) => { throw new Error(error.message + ': ' + JSON.stringify(status)); });

      const toastsBefore = (await toastsShown(first)).length;
      await first.click('#taskFab');
      await first.click('#pipelineClearBtn');
      // The tab says at once what its notice says, and offers no dialog and asks no question.
      await waitUntil(async () => (await toastsShown(first)).length > toastsBefore, 'the first tab\'s word on the clearing');
      assert.deepEqual((await toastsShown(first)).slice(toastsBefore), [MOVED]);
      assert.deepEqual([await visible(first, '#clearCacheModal'), await visible(first, '#appConfirmModal')], [false, false]);
      await screenshot(first, artifacts, 'workspace-claim-clear-refused-zh.png');
      assert.ok(!sent.some(([command]) => command === 'clear_capture_cache'), 'the first tab sent no clearing');
      // Sent all the same, with the tab's claim, the program refuses it.
      assert.equal(await first.evaluate(() => vrexCamera.clearCaptureCache('all', true).then(() => 'cleared', (error) => errorCodeOf(error))),
        'workspace.claim_stale');
      status = await statusOf(second);
      assert.deepEqual([status.projectId, status.failed, status.pendingUpload], [String(SECOND.projectId), 4, 4], JSON.stringify(status));
      assert.equal(await visible(first, '#workspaceMovedNotice'), true);
      assert.ok(!sent.some(([command, args]) => command === 'clear_capture_cache' && args.claim === undefined),
        'every clearing the first tab sent carries its claim');

      const cameraStop = await first.inputValue('#exposureSlider');
      await first.fill('#exposureSlider', cameraStop === '13' ? '12' : '13');
      const toastsNow = (await toastsShown(first)).length;
      await first.click('#applySettingsBtn');
      await waitUntil(async () => (await toastsShown(first)).length > toastsNow, 'the first tab\'s word on its 执行');
      await idle(first);
      assert.deepEqual((await toastsShown(first)).slice(toastsNow), [APPLY_REFUSED]);
      assert.equal(await first.textContent('#workspaceStatus'), APPLY_REFUSED);
      assert.equal(await first.inputValue('#exposureSlider'), cameraStop);
    });
  });

  await checkNeeding([...AUTO_EXPOSURE_COMMANDS, 'set_pipeline_session', 'start_preview_stream'], 'five tabs: the tab whose stream was put aside drives no projector of the project another tab entered, ends nothing of that tab\'s on its way out, and shows its workspace moved and its preview stopped', async () => {
    await bench.withProgram(TWO_PROJECTS, async ({ page: oldest, sent, newPage, broker, folder }) => {
      const firstSim = await startFirstProjectSim(broker, folder);
      try {
        await enter(oldest, SECOND, { projectors: true });
        await tickBoth(oldest);
        await idle(oldest);
        await oldest.click('#livePreviewBtn');
        await waitUntil(() => oldest.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the oldest tab\'s live preview');
        const tabs = [];
        for (let i = 0; i < 4; i += 1) tabs.push(await newPage({ config: WORKSPACE.config }));
        await waitUntil(() => visible(oldest, '#lineSetAsideNotice'), 'the oldest tab\'s stream put aside', 20_000);
        const [other] = tabs;
        await signInThroughForm(other, OPERATOR, 2);
        await enter(other, FIRST, { projectors: true });
        await idle(other);
        await other.click('#livePreviewBtn');
        await waitUntil(() => other.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the other tab\'s live preview');
        const otherPort = await other.evaluate(() => previewStreamPort());
        const heard = firstSim.received().length;
        const mark = sent.length;

        // Auto exposure at once, from the button and straight through the page's command.
        await oldest.evaluate(() => els.autoExposureBtn.click());
        const direct = await oldest.evaluate(() => vrexCamera.estimateExposureAndApply(1).then(() => 'applied', (error) => errorCodeOf(error) || rawErrorMessage(error)));
        assert.equal(direct, 'workspace.claim_stale');
        await waitUntil(() => visible(oldest, '#workspaceMovedNotice'), 'the oldest tab showing its workspace moved', 20_000);
        assert.deepEqual(await oldest.evaluate(() => [els.workspaceMovedText.textContent, state.previewStreamActive, els.frameInfo.textContent,
          els.livePreviewBtn.textContent]), [MOVED, false, '实时预览已停止', '实时预览']);
        await screenshot(oldest, artifacts, 'workspace-claim-set-aside-zh.png');
        await waitUntil(() => oldest.evaluate(() => !state.autoExposureBusy), 'the auto exposure over');
        assert.notEqual(await oldest.textContent('#autoExposureBtnLabel'), '已应用');

        await oldest.click('#changeProjectBtn');
        await answeringYes(oldest, () => oldest.evaluate(() => state.screen === 'project'), 'the oldest tab on the project screen');
        await oldest.waitForTimeout(1500);
        const reached = firstSim.received().slice(heard).map((message) => message.action);
        assert.deepEqual(reached.filter((action) => /gamma|pattern/.test(action)), [], reached.join(','));
        // Only the claim's refusals left the oldest tab, no act of its own.
        const oldestActs = sent.slice(mark).filter(([command, args]) => WORKSPACE_ACTS.includes(command) && args.claim === undefined);
        assert.deepEqual(oldestActs, []);
        // The other tab's workspace, preview and cameras as they were.
        const held = await other.evaluate(() => vrexCamera.workspaceClaim());
        assert.deepEqual([held.workspace, held.previewPort], [{ userId: OPERATOR.userId, projectId: String(FIRST.projectId) }, otherPort]);
        assert.deepEqual(await other.evaluate(() => [state.workspaceHeld, state.previewStreamActive, state.runtime.pcReady,
          els.workspaceMovedNotice.classList.contains('hidden')]), [true, true, true, true]);
      } finally {
        await firstSim.stop();
      }
    });
  });

  // Overtaken in its white phase, first by another tab entering the other project, then (the tab in
  // its project again) by another tab entering this project: each time the run ends, its projectors
  // hear the end of white through the session it began on, the entered project's topic hears nothing
  // of it, and its tab says so once, without the refusal of a live preview it had before. Then a
  // capture overtaken the same way.
  await checkNeeding([...AUTO_EXPOSURE_COMMANDS, 'set_pipeline_session', 'request_app_status', 'start_preview_stream'], 'an auto exposure overtaken in its white phase by another tab entering the other project, then this one: the projectors it lit hear the end of white, the entered project\'s topic nothing of it, and its tab says so once, not 已应用; a capture overtaken by an entry into the other project ends its dialog saying so', async () => {
    await bench.withProgram(TWO_PROJECTS, async ({ page: running, newPage, broker, folder, sim }) => {
      const firstSim = await startFirstProjectSim(broker, folder);
      const heard = (peer, action) => peer.received().filter((message) => message.action === action).length;
      try {
        await enter(running, SECOND, { projectors: true });
        await tickBoth(running);
        await idle(running);
        await running.click('#livePreviewBtn');
        await waitUntil(() => running.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the live preview');
        const entering = await newPage({ config: WORKSPACE.config });
        await signInThroughForm(entering, OPERATOR, 2);
        for (const [project, notice] of [[FIRST, MOVED], [SECOND, TAKEN]]) {
          const what = `entering ${project.projectId}`;
          await idle(running);
          const [whites, ends, firstHeard] = [heard(sim, 'start_gamma_white'), heard(sim, 'end_gamma_white'), firstSim.received().length];
          const toastsBefore = (await toastsShown(running)).length;
          await running.click('#autoExposureBtn');
          await waitUntil(() => heard(sim, 'start_gamma_white') > whites, 'the white phase', 60_000);
          await entering.click(row(project));
          await answeringYes(entering, () => entering.evaluate(() => state.workspaceHeld && state.runtime.pcReady), 'the other tab in its project');
          await waitUntil(() => running.evaluate(() => !state.autoExposureBusy), 'the auto exposure ended', 30_000);
          await waitUntil(() => heard(sim, 'end_gamma_white') > ends, 'the end of white on the projectors it lit', 20_000);
          if (project === FIRST) {
            // What the run queued went out before the first project's own request after it.
            await entering.evaluate(() => vrexCamera.requestAppStatus());
            await waitUntil(() => firstSim.received().slice(firstHeard).some((message) => message.action === 'app_status'),
              'the first project\'s app status after the auto exposure\'s end', 20_000);
            const reached = firstSim.received().slice(firstHeard).map((message) => message.action);
            assert.deepEqual(reached.filter((action) => /gamma/.test(action)), [], reached.join(','));
          }
          await waitUntil(() => visible(running, '#workspaceMovedNotice'), 'the running tab showing its workspace taken', 20_000);
          assert.equal(await running.textContent('#workspaceMovedText'), notice, what);
          assert.notEqual(await running.textContent('#autoExposureBtnLabel'), '已应用', what);
          const told = (await toastsShown(running)).slice(toastsBefore);
          assert.equal(told.length, 1, told.join(' | '));
          assert.match(told[0], /^自动曝光失败：另一个页面/, what);
          assert.equal(await running.evaluate(() => state.previewStreamActive), false, what);
          if (project === FIRST) {
            // This tab in its project again, the other on the project list.
            await running.click('#workspaceEnterAgainBtn');
            await answeringYes(running, () => running.evaluate(() => state.workspaceHeld && state.runtime.pcReady && state.isConnected &&
              !state.cameraActionBusy), 'the running tab in its project again');
            // Its ticks stand, and its entry registers them again in place of the other tab's.
            await waitUntil(async () => {
              const items = byId(await runtimeOf(running));
              return CAMERAS.every((id) => items[id] && items[id].ready);
            }, 'both cameras ready in the program again');
            await waitUntil(() => visible(entering, '#workspaceMovedNotice'), 'the other tab showing its workspace moved');
            await entering.click('#changeProjectBtn');
            await answeringYes(entering, () => entering.evaluate(() => state.screen === 'project'), 'the other tab on the project list');
          }
        }

        // The other way round, during a capture: the tab that holds the project now captures, and
        // the first enters the other project. The capture's tab says that the other tab entered
        // another project (not that it left, which its entry did first) and ends its dialog saying
        // what became of its capture.
        await startImageBatch(entering);
        await running.click('#changeProjectBtn');
        await answeringYes(running, () => running.evaluate(() => state.screen === 'project'), 'the first tab on the project list');
        await running.click(row(FIRST));
        await answeringYes(running, () => running.evaluate(() => state.workspaceHeld && state.runtime.pcReady), 'the first tab in the first project');
        await waitUntil(() => visible(entering, '#workspaceMovedNotice'), 'the capture\'s tab showing its workspace moved', 20_000);
        await waitUntil(async () => (await entering.textContent('#workspaceMovedText')) === MOVED, 'the capture\'s tab told of the entry', 20_000);
        assert.equal(await entering.textContent('#captureLoadingMessage'),
          '另一个页面已进入其他项目，本页的采集已结束：已采集完成的单元会保留，待重新进入本项目后继续编码和上传；未完成的单元已丢弃。');
        assert.deepEqual(await entering.evaluate(() => [els.captureLoadingModal.classList.contains('hidden'),
          els.captureLoadingConfirmBtn.classList.contains('hidden')]), [false, false]);
      } finally {
        await firstSim.stop();
      }
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
