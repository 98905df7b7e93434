// Capture runs from the workspace against the real program and its peers (capture_workspace.mjs):
// an image batch with its progress, uploads and cancel while another tab signs out and opens the
// project and a second program on the same installation tries to enter it, a refused upload in the
// task panel and the backlog gate before the next run, a healthy batch over two projectors whose
// task list reports nothing amiss, and a controlled capture driven by render-sim that comes in
// front of an open dialog.
//   node capture_run_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
// A command the program lacks fails the checks that drive it.
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import {
  CAMERAS, CAPTURE_COMMANDS, CONTROLLED_COMMANDS, OPERATOR, WORKSPACE, assertStoredVideos, byId, openCaptureBench, runtimeOf, tickBoth,
} from './capture_workspace.mjs';
import {
  addFaults, hanLeftovers, openContext, openPage, recordCommands, recordToasts, screenshot, signInThroughForm, startProgram, toastsShown,
  waitUntil,
} from './harness.mjs';

const { bench, artifacts, missing } = await openCaptureBench('capture run test');
const { check, checkNeeding, finishWaiting, setMissing } = createChecks();
setMissing(missing);

try {
  const PIPELINE_COMMANDS = ['run_batch_capture_workflow', 'capture_pipeline_status', 'set_pipeline_session',
    'capture_pipeline_resume_upload', 'clear_capture_cache'];
  await checkNeeding(PIPELINE_COMMANDS, 'in English: a refused upload fails its unit in the task panel; the backlog gate then asks before a run: the backdrop stops, upload and discard go on', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent, cloud }) => {
      // The object store refuses every upload of the second camera.
      await addFaults(cloud.api, [{ route: '/store', kind: 'status', status: 403, body: 'refused', path: `/${CAMERAS[1]}/` }]);
      // Every toast shown: one that left before it was looked for still counts.
      await recordToasts(page);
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
        // A unit whose upload failed also waits for upload (a retry); an uploaded one is done once its
        // location is registered.
        return status.pendingEncode === 0 && status.pendingUpload === failed && status.uploaded === uploaded && status.failed === failed &&
          status.unregistered === 0;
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
        // A failed upload also waits for upload: the prompt's two numbers are the status's own.
        assert.equal(panelMessage, `${failed} units waiting to upload, ${failed} failed units can be retried · ${REFUSED}`);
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
      const toastCount = (await toastsShown(page)).length;
      await start();
      await waitUntil(modalOpen, 'the backlog question');
      assert.equal(await page.textContent('#unuploadedCaptureMessage'),
        'The pipeline still has unuploaded capture data. Upload it first or clear the cache to discard it.');
      await page.click('#unuploadedCaptureBackdrop', { position: { x: 5, y: 5 } });
      await waitUntil(async () => !(await modalOpen()), 'the closed question');
      await page.waitForTimeout(500);
      assert.equal(runs(), before);
      assert.equal((await toastsShown(page)).length, toastCount);
      assert.equal(await page.evaluate(() => els.captureLoadingModal.classList.contains('hidden')), true);
      // The keyboard is back on the start button that asked.
      await waitUntil(() => page.evaluate(() => document.activeElement === els.startRecordBtn), 'the focus back on the start button');

      // One Enter after the start: the question opens on its safe answer, the upload, so the Enter
      // resumes the upload and the run goes on; nothing is cleared (its refused unit fails too).
      await start();
      await waitUntil(modalOpen, 'the backlog question');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'uploadUnuploadedCaptureBtn');
      await page.keyboard.press('Enter');
      await waitUntil(async () => (await toastsShown(page)).includes('Started uploading pending units'), 'the resume toast');
      assert.ok(sent.some(([command]) => command === 'capture_pipeline_resume_upload'));
      assert.ok(!sent.some(([command]) => command === 'clear_capture_cache'));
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
      assert.deepEqual(cleared.map(([, args]) => args), [{ mode: 'all', force: true, claim: await page.evaluate(() => state.workspaceClaim) }]);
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

  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'image batch of two cameras and one projector: progress, completion, every unit uploaded; idle cancel; cancel mid-run, after another tab and a second program on the installation tried the project; the keyboard on the start button after the run and after entering again', async () => {
    await bench.withProgram(WORKSPACE, async ({ page, program, sent, newPage, folder, cloud, stopAtEnd }) => {
      await recordToasts(page);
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
      // The end offers its OK and the keyboard is on it: Enter closes the modal and opens the task panel.
      await waitUntil(() => page.evaluate(() => document.activeElement === els.captureLoadingConfirmBtn), 'the keyboard on the OK of the ended run', 5000);
      await page.keyboard.press('Enter');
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
      await waitUntil(async () => (await toastsShown(page)).includes('当前没有正在运行的采集'), 'the idle toast');
      assert.equal(await page.evaluate(() => els.captureLoadingModal.classList.contains('hidden')), true);

      // Cancel mid-run, with the task panel that the first run opened closed again. Before it
      // runs, the pages that try the project during the run are opened and signed in (another tab
      // of this program, and the page of a second program on the same installation, where the
      // one-program guard does not see the first: another runtime folder): a page asks about a
      // capture only while one runs, and on busy cores opening them could outlast the run.
      if (await page.isVisible('#taskPanel')) await page.click('#taskPanelCloseBtn');
      const other = await newPage({ config: WORKSPACE.config });
      const otherSent = (await recordCommands(other)).sent;
      await signInThroughForm(other, OPERATOR, 1);
      const second = await stopAtEnd(await startProgram({ installation: program.tree, work: folder, env: WORKSPACE.env({ folder }) }));
      const beside = await openPage(await openContext(page.context().browser(), { config: WORKSPACE.config({ cloud }) }), second);
      const besideSent = (await recordCommands(beside)).sent;
      await signInThroughForm(beside, OPERATOR, 1);
      await waitUntil(() => page.evaluate(() => !state.cameraActionBusy && Date.now() > state.cameraActionCooldownUntil), 'an idle page');
      // Patterns held for 5 s each, the longest the settings take: the run lasts while the keyboard
      // and the other pages are tried, and is cancelled then.
      await page.fill('#imagePatternSettleMsInput', '5000');
      await page.press('#imagePatternSettleMsInput', 'Tab');
      await page.click('#startRecordBtn');
      await waitUntil(async () => /^采集进度/.test(await page.textContent('#captureLoadingMessage')), 'the running capture', 30_000);
      // The keyboard stays in the modal: Tab and Shift+Tab reach none of the workspace behind it
      // nor the language switcher, and Enter on what they reach leaves nothing; any way out of the
      // workspace asks first, and a no keeps the run. No answer of a running capture is safe: the
      // keyboard is on the modal itself, where Enter does nothing.
      const focused = () => page.evaluate(() => {
        const element = document.activeElement;
        return element && els.captureLoadingModal.contains(element) ? 'modal' : (element && (element.id || element.className || element.tagName));
      });
      const onModalItself = () => page.evaluate(() => document.activeElement === els.captureLoadingModal.querySelector('[role="dialog"]'));
      const running = () => page.evaluate(() => state.screen === 'workspace' && state.captureWorkflow.active);
      const questionOpen = () => page.evaluate(() => !els.appConfirmModal.classList.contains('hidden'));
      assert.equal(await onModalItself(), true);
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await focused(), 'modal', key);
      }
      await page.evaluate(() => document.querySelector('.language-switcher button').focus());
      assert.equal(await onModalItself(), true, 'a focus on the switcher comes back to the modal itself');
      await page.keyboard.press('Enter');
      await page.waitForTimeout(300);
      assert.deepEqual([await questionOpen(), await running()], [false, true], 'an Enter on the running modal');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'captureCancelBtn');
      await page.keyboard.press('Enter');
      await waitUntil(questionOpen, 'the cancel question');
      assert.equal(await page.textContent('#appConfirmMessage'), '确定要终止当前采集吗？将丢弃本批次所有已采集数据。');
      // A question over the modal holds the keyboard in its turn: twenty Tabs never leave it and
      // the Space after them answers it (no, from its focused cancel button); nothing behind it,
      // the projector switch among them, is reached, and the run goes on.
      const published = () => sent.filter(([command]) => command === 'workspace_mqtt_publish').length;
      const switchBox = await page.locator('#projectorSwitchInput').boundingBox();
      const heldByQuestion = async (what) => {
        const before = published();
        for (let i = 1; i <= 20; i += 1) {
          await page.keyboard.press('Tab');
          assert.equal(await page.evaluate(() => els.appConfirmModal.contains(document.activeElement)), true, `${what}: Tab ${i}`);
        }
        await page.keyboard.press('Space');
        await waitUntil(async () => !(await questionOpen()), `${what}: the question answered`);
        await page.waitForTimeout(300);
        assert.equal(published(), before, what);
        assert.equal(await page.evaluate(() => els.projectorSwitchInput.checked), false, what);
        assert.equal(await running(), true, what);
        assert.equal(await focused(), 'modal', what);
      };
      await heldByQuestion('the cancel question');
      for (const way of ['changeProjectBtn', 'workspaceLogoutBtn']) {
        await page.evaluate((id) => els[id].click(), way);
        await waitUntil(questionOpen, 'the question of ' + way);
        assert.equal(await page.textContent('#appConfirmMessage'),
          '离开工作区将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定离开吗？', way);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'appConfirmCancelBtn', way);
        await heldByQuestion('the question of ' + way);
      }
      // A click where the switch lies lands on the question's backdrop (a no), then on the locked
      // modal's, which does nothing.
      await page.evaluate(() => els.changeProjectBtn.click());
      await waitUntil(questionOpen, 'the question of changeProjectBtn');
      const before = published();
      for (let i = 0; i < 2; i += 1) await page.mouse.click(switchBox.x + switchBox.width / 2, switchBox.y + switchBox.height / 2);
      await waitUntil(async () => !(await questionOpen()), 'the question answered by its backdrop');
      await page.waitForTimeout(300);
      assert.deepEqual([published(), await page.evaluate(() => els.projectorSwitchInput.checked), await running()], [before, false, true]);
      assert.equal(await focused(), 'modal');

      // What follows asks about the run: it must still be running.
      const stillRunning = async (what) => assert.equal(await running(), true, 'the run ended before ' + what + ': ' +
        JSON.stringify(await page.evaluate(() => [state.runtime.captureProgressCompletedUnits, state.runtime.captureProgressTotalUnits])));

      // The other tab meanwhile: never in the workspace, it signs out ending nothing; signed in
      // again, opening the project (as a tab loaded again does) asks first whether to enter, and its
      // no (Enter, on the safe answer) keeps the run and the program's broker session as they were.
      const WORKSPACE_COMMANDS = ['leave_workspace_mqtt', 'clear_pipeline_session', 'set_pipeline_session', 'enter_workspace_mqtt'];
      const otherTouched = () => otherSent.map(([command]) => command).filter((command) => WORKSPACE_COMMANDS.includes(command));
      await stillRunning('the other tab signed out');
      await other.click('#logoutBtn');
      await waitUntil(() => other.evaluate(() => state.screen === 'login'), 'the other tab signed out');
      assert.deepEqual(otherTouched(), []);
      await signInThroughForm(other, OPERATOR, 1);
      await stillRunning('the other tab opened the project');
      await other.click('#projectList .project-item');
      await waitUntil(() => other.evaluate(() => !els.appConfirmModal.classList.contains('hidden')), 'the other tab\'s question');
      // The question enters, as its button does.
      assert.deepEqual([await other.textContent('#appConfirmMessage'), await other.textContent('#appConfirmOkBtn')],
        ['进入项目将结束当前采集：已采集完成的单元会保留并在后台上传，未完成的单元将被丢弃。确定进入吗？', '进入项目']);
      assert.equal(await other.evaluate(() => document.activeElement.id), 'appConfirmCancelBtn');
      await other.keyboard.press('Enter');
      await waitUntil(() => other.evaluate(() => els.appConfirmModal.classList.contains('hidden')), 'the other tab\'s question answered');
      const progressBefore = await page.evaluate(() => state.runtime.captureProgressCompletedUnits);
      await waitUntil(() => page.evaluate((units) => state.runtime.captureProgressCompletedUnits > units, progressBefore),
        'the run going on after the other tab', 20_000);
      assert.deepEqual([await other.evaluate(() => state.screen), otherTouched(), await running()], ['project', [], true]);

      // The second program's page enters the project. That program holds neither the pipeline's
      // store nor the workspace: its entry stops at the store, it never reaches the broker, its page
      // says why, and the run of the first goes on.
      const unitsBefore = await page.evaluate(() => state.runtime.captureProgressCompletedUnits);
      await stillRunning('the second program\'s page opened the project');
      await beside.click('#projectList .project-item');
      await waitUntil(async () => /^本机另一个程序（进程 \d+）正在使用采集管线的存储/.test(await beside.textContent('#workspaceStatus')),
        'the second program\'s page saying why', 20_000);
      assert.deepEqual(besideSent.map(([command]) => command).filter((command) => ['enter_workspace_mqtt', 'clear_capture_cache'].includes(command)), []);
      await waitUntil(() => page.evaluate((units) => state.runtime.captureProgressCompletedUnits > units, unitsBefore),
        'the run going on beside the second program', 20_000);
      assert.equal(await running(), true);
      await beside.context().close();
      await second.stop();
      await page.click('#captureCancelBtn');
      await page.click('#appConfirmOkBtn');
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === '采集已终止，本次结果不会上传', 'the cancelled run', 60_000);
      // The keyboard, on the cancel button that went, is on the OK that came; once no dialog
      // stands, nothing is inert any more.
      await waitUntil(() => page.evaluate(() => document.activeElement === els.captureLoadingConfirmBtn), 'the keyboard on the OK of the cancelled run', 5000);
      await page.keyboard.press('Enter');
      await waitUntil(() => page.evaluate(() => els.captureLoadingModal.classList.contains('hidden')), 'the closed modal', 5000);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('[inert]'), (element) => element.className)), []);
      // The run over, the keyboard goes to the start button once that can be pressed, not to the
      // page's body; and so once the project is entered again (its cameras still ticked).
      const onStart = () => page.evaluate(() => document.activeElement === els.startRecordBtn);
      await waitUntil(onStart, 'the keyboard on the start button after the run', 30_000);
      await page.click('#changeProjectBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'project'), 'the project screen');
      await page.click('#projectList .project-item');
      await waitUntil(onStart, 'the keyboard on the start button in the project entered again', 60_000);
    });
  });

  // The batch holds its locations until it ends, so the first projector's uploaded units wait for
  // their registration while the second projector's are captured: that is no failure to report.
  const TWO_PROJECTORS = { ...WORKSPACE, peers: { ...WORKSPACE.peers, renderSim: (run) => ({ ...WORKSPACE.peers.renderSim(run), projectors: '1,2' }) } };
  await checkNeeding([...CAPTURE_COMMANDS, 'set_pipeline_session'], 'a healthy image batch over two projectors: the task list never says that a capture location waits for its registration', async () => {
    await bench.withProgram(TWO_PROJECTORS, async ({ page, cloud }) => {
      await tickBoth(page);
      await page.check('#captureModeImageInput');
      // Patterns held long enough for the first projector's units to be uploaded during the second's.
      await page.fill('#imagePatternSettleMsInput', '400');
      await page.press('#imagePatternSettleMsInput', 'Tab');
      await page.evaluate(() => {
        window.__panel = { claims: [], uploadedDuringRun: false };
        const render = renderPipelinePanel;
        renderPipelinePanel = () => {
          render();
          const shown = [els.pipelinePhase.textContent, els.pipelineMessage.textContent, els.taskList.textContent].join(' | ');
          if (/采集位置待登记|尚未登记/.test(shown)) window.__panel.claims.push(shown);
          if (state.captureWorkflow.active && state.pipeline && state.pipeline.uploaded > 0) window.__panel.uploadedDuringRun = true;
        };
      });
      await page.click('#startRecordBtn');
      await waitUntil(async () => (await page.textContent('#captureLoadingMessage')) === '图片采集完成，编码和上传将在后台继续',
        'the completion message', 240_000);
      await page.click('#captureLoadingConfirmBtn');
      const registered = async () => (await cloud.requests()).filter((request) => request.path === '/api/project/device-location/add').length;
      await waitUntil(async () => (await registered()) === 2 && (await page.evaluate(() => state.pipeline && state.pipeline.uploaded === 4 &&
        state.pipeline.pendingEncode === 0 && state.pipeline.pendingUpload === 0)), 'four units uploaded and both locations registered', 120_000);
      await page.waitForTimeout(1500);
      const panel = await page.evaluate(() => window.__panel);
      assert.equal(panel.uploadedDuringRun, true, 'no unit was uploaded while the batch ran');
      assert.deepEqual(panel.claims, []);
      assert.equal(await page.textContent('#pipelinePhase'), '管线空闲');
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
      // The operator is about to clear everything when the projector side starts.
      await page.click('#taskFab');
      await page.click('#pipelineClearBtn');
      await page.check('#clearCacheAll');

      sim.send('photo ' + JSON.stringify({ device_ids: CAMERAS, photo_count: 3 }));
      await waitUntil(async () => (await page.textContent('#captureLoadingTitle')) === '受控采集任务' &&
        /^采集进度 \d+%$/.test(await page.textContent('#captureLoadingMessage')), 'the controlled progress', 30_000);
      // The capture's dialog stands in front of the open one, which nothing reaches meanwhile.
      assert.deepEqual(await page.evaluate(() => {
        const box = els.captureLoadingModal.querySelector('[role="dialog"]').getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return [frontDialog() === els.captureLoadingModal, els.captureLoadingModal.contains(top), els.clearCacheModal.inert,
          els.clearCacheModal.classList.contains('hidden'), els.captureLoadingModal.contains(document.activeElement)];
      }), [true, true, true, false, true]);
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

      // The preview was given up once at most: the program, which stopped it for the controlled
      // capture, tells the page so, which then has none left to stop (a poll that saw the capture
      // first stops it itself). The end was shown once, with its title, after the progress.
      await page.waitForTimeout(2500);
      const stops = sent.slice(mark).filter(([command]) => command === 'stop_preview_stream');
      assert.ok(stops.length <= 1, sent.slice(mark).map(([command]) => command).join(','));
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
      // The clear-cache dialog is in front again, with nothing cleared.
      assert.deepEqual(await page.evaluate(() => [frontDialog() === els.clearCacheModal, els.clearCacheModal.inert]), [true, false]);
      assert.ok(!sent.slice(mark).some(([command]) => command === 'clear_capture_cache'));
      await page.click('#clearCacheCancelBtn');
      await waitUntil(() => page.evaluate(() => state.pipeline && state.pipeline.uploaded >= 2 && state.pipeline.pendingUpload === 0 &&
        !(state.pipeline.failed > 0)), 'both packages uploaded', 120_000);
      await screenshot(page, artifacts, 'controlled-task-panel-zh.png');
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
