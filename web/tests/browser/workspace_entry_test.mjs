// Entering a project's workspace against the real program, the cloud stand-in, Debian's
// mosquitto with a password file and render-sim, headless in Debian's Chromium: the pipeline
// session, the MQTT credentials and the broker session as sent, a page loaded again during its
// live preview, another tab entering another project (this tab's preview shown stopped and its
// workspace shown moved, then entered again), the runtime mirror and a poll that gets no answer,
// polls that leave an idle workspace's document untouched, another program that took the port of the ended one, leaving while the entry is still under way,
// the change of project, the pipeline block and its cache clearing, and the workspace's layout (the
// task panel's longest texts among it) at two window sizes in both languages.
//   node workspace_entry_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin> <render-sim>
// Fails and names the commands when the program does not have the workspace commands.
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

import { createChecks } from './checks.mjs';
import {
  addFaults, failCommand, fulfillAsProgram, hanLeftovers, holdCommand, holdToasts, openBench, pageSecret, recordCommands, reloadPage, recordToasts,
  screenshot, signInThroughForm, toasts, toastsShown, visible, waitUntil, within,
} from './harness.mjs';

const [stage, driver, work, artifacts, cloudStandin, renderSim] = process.argv.slice(2);
const bench = await openBench({ name: 'workspace entry test', ms: 540_000, stage, driver, work, artifacts,
  tools: { cloud: cloudStandin, renderSim } });

const WORKSPACE_COMMANDS = ['set_pipeline_session', 'workspace_mqtt_identity', 'enter_workspace_mqtt', 'workspace_mqtt_runtime',
  'leave_workspace_mqtt', 'clear_capture_cache', 'request_app_status'];
const BROKER = { username: 'vrex-broker', password: 'broker-secret' };
const OPERATOR = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };
const NO_USER_ID = { email: 'nouser@example.com', password: 'pw-2', nickName: '无编号' };
const PROJECT = { projectId: 7, projectName: '展厅 七', status: 1, createTime: '2026-12-01 10:00:00' };
const OTHER_PROJECT = { projectId: 8, projectName: '展厅 八', status: 1, createTime: '2026-12-02 10:00:00' };
const DEMO_CAMERAS = fileURLToPath(new URL('../../../camera_plugins/kelo/scenarios/demo.json', import.meta.url));
const { check, checkNeeding, finishWaiting, setMissing } = createChecks();
// Commands that only some checks need: the others run without them.
const PIPELINE_COMMANDS = ['set_pipeline_session', 'clear_capture_cache'];


// The project list of a program whose service is the cloud stand-in, with mosquitto and
// render-sim for the project and two simulated cameras, after `account` signed in; `sent` records
// the commands the page sent.
// `projects`: the account's projects, render-sim serving the first.
const signedIn = ({ account = OPERATOR, projects = [PROJECT] } = {}) => ({
  peers: {
    broker: { users: { [BROKER.username]: BROKER.password } },
    cloud: ({ broker }) => ({ accounts: [OPERATOR, NO_USER_ID], projects, mqtt: { brokerUrl: broker.url, ...BROKER } }),
    renderSim: ({ broker }) => ({ port: broker.port, ...BROKER, businessUser: OPERATOR.userId, project: String(PROJECT.projectId) }),
  },
  env: { COMPUTERNAME: 'abc', VREX_MVS_SCENARIO: DEMO_CAMERAS },
  // A trailing slash that the page must normalise away.
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api + '/' }),
  setUp: async ({ page }) => {
    const { sent } = await recordCommands(page);
    await signInThroughForm(page, account, projects.length);
    return { sent, names: () => sent.map(([command]) => command) };
  },
});

const enter = (page) => page.click('#projectList .project-item');

// Someone else's server on the port of a program that ended, bound the moment the port is free:
// every request is recorded; every command is answered 200 with what the page would take for this
// computer's identity; the page's proof question is held open (`proof` 'hold') or answered wrongly
// ('wrong').
async function startImpostor(port, proof) {
  const received = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, body, at: Date.now() });
      if (request.url.startsWith('/__vrex/proof')) {
        if (proof === 'hold') return;
        response.writeHead(200, { 'Content-Type': 'text/plain' });
        response.end('0'.repeat(64));
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ clientId: 'impostor', deviceId: 'impostor', platformId: 'impostor' }));
    });
  });
  const end = Date.now() + 10_000;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve());
      });
      break;
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  }
  return {
    received,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

try {
  // Refused arguments prove the entry and pipeline commands are there without starting anything.
  const missing = await bench.lackingCommands({ required: WORKSPACE_COMMANDS.filter((command) => !PIPELINE_COMMANDS.includes(command)),
    optional: PIPELINE_COMMANDS,
    argsOf: (command) => (['enter_workspace_mqtt', 'set_pipeline_session', 'clear_capture_cache'].includes(command) ? { request: 7, mode: 7 } : {}) });
  setMissing(missing);

  await check('entry: pipeline session, credentials and broker session as sent; the simulator sees the status; ready mirrored; loaded again during the live preview, the page connects the camera and starts it again; another tab entering another project stops it, the first tab shows it stopped and its workspace moved, and enters again', async () => {
    await bench.withProgram(signedIn({ projects: [PROJECT, OTHER_PROJECT] }), async ({ page, program, cloud, sim, broker, sent, names, newPage }) => {
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null), 'the poll timer');
      const pipeline = sent.find(([command]) => command === 'set_pipeline_session')[1].request;
      const token = await page.evaluate(() => state.token);
      assert.deepEqual(pipeline, { serverHost: cloud.api, authToken: token, projectId: '7', userId: '42' });
      const credentials = (await cloud.requests()).filter((request) => request.path === '/api/common/mqtt/token');
      assert.equal(credentials.length, 1);
      const identity = await page.evaluate(() => state.mqttIdentity);
      assert.equal(credentials[0].query, 'clientId=' + encodeURIComponent(identity.clientId));
      const request = sent.find(([command]) => command === 'enter_workspace_mqtt')[1].request;
      assert.equal(request.deviceName, 'PC_Camera-abc');
      assert.deepEqual([request.businessUsername, request.projectId, request.mqttUsername, request.mqttPassword],
        ['42', '7', BROKER.username, BROKER.password]);
      assert.ok(!/检测中|不可用/.test(request.appVersion), request.appVersion);
      await waitUntil(() => sim.received().some((message) => message.action === 'app_status'), 'the status at the simulator');
      // Retained: a client that subscribes only now still gets it.
      const late = spawnSync('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.port), '-u', BROKER.username, '-P', BROKER.password,
        '-t', 'vrex/3dmapping/42/7/app2pc', '-C', '1', '-W', '5', '--retained-only'], { encoding: 'utf8' });
      assert.equal(JSON.parse(late.stdout).action, 'app_status', late.stdout + late.stderr);
      // The version the program keeps: the page's, or the program's default while the page knows none.
      const runtime = await page.evaluate(() => vrexCamera.workspaceMqttRuntime());
      assert.equal(runtime.appVersion, request.appVersion || '0.1.17');
      await waitUntil(() => page.evaluate(() => state.runtime.pcReady === true), 'the ready mirror');
      await program.waitForLog('Received pc_ready: ready=true');
      // After the entry the cameras are listed and the first one is connected.
      await waitUntil(() => page.evaluate(() => state.devices.length > 0 && state.isConnected && !state.cameraActionBusy), 'the connected camera');
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot ok');
      assert.ok(await page.$$eval('#deviceList .device-item', (rows) => rows.length) > 0);
      assert.equal(await page.textContent('#pipelinePhase'), '管线空闲');
      assert.ok(names().includes('capture_pipeline_status'));
      await screenshot(page, artifacts, 'workspace-entered-zh.png');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(150);
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'workspace-entered-en.png');

      // The page loaded again while its live preview runs starts over with the camera free:
      // signed in and in the project again, the camera connects and the live preview starts.
      const idleCamera = () => waitUntil(() => page.evaluate(() => state.isConnected && !state.cameraActionBusy &&
        Date.now() > state.cameraActionCooldownUntil), 'the connected camera idle', 30_000);
      await idleCamera();
      await page.click('#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the live preview');
      // Every toast of the page loaded again, also one that left before the camera was idle.
      await recordToasts(page);
      await reloadPage(page, program);
      await signInThroughForm(page, OPERATOR, 2);
      await enter(page);
      await idleCamera();
      assert.deepEqual((await toastsShown(page)).filter((text) => /camera/i.test(text)), []);
      await page.click('#livePreviewBtn');
      await waitUntil(() => page.evaluate(() => state.previewStreamActive && !state.cameraActionBusy), 'the live preview started again');

      // Another tab enters the other project: the program's one workspace is that project's now and
      // its live preview stopped. The first tab shows the preview stopped, not a frozen picture
      // under "live", says that its workspace moved, offers no capture, and enters its project again.
      const other = await newPage({ config: signedIn().config });
      await signInThroughForm(other, OPERATOR, 2);
      await other.click('#projectList .project-item:nth-child(2)');
      await waitUntil(() => page.evaluate(() => !els.workspaceMovedNotice.classList.contains('hidden')), 'the first tab told its workspace moved');
      const shown = () => page.evaluate(() => ({
        preview: [state.previewStreamActive, els.livePreviewBtn.textContent === t('实时预览'), els.frameInfo.textContent === t('实时预览已停止')],
        moved: els.workspaceMovedText.textContent === t('另一个页面已进入其他项目：程序的工作区已不是本页的项目，本页不能再采集。'),
        polling: state.mqttRuntimeTimer !== null,
        start: els.startRecordBtn.disabled,
      }));
      await waitUntil(async () => !(await shown()).preview[0], 'the first tab showing its live preview stopped');
      assert.deepEqual(await shown(), { preview: [false, true, true], moved: true, polling: false, start: true });
      await screenshot(page, artifacts, 'workspace-moved-en.png');
      await page.click('#workspaceEnterAgainBtn');
      await waitUntil(() => page.evaluate(() => state.workspaceHeld && state.mqttRuntimeTimer !== null &&
        els.workspaceMovedNotice.classList.contains('hidden') && state.runtime.pcReady), 'the first tab in its project again');
      // The other tab is now the one whose workspace moved.
      await waitUntil(() => other.evaluate(() => !els.workspaceMovedNotice.classList.contains('hidden')), 'the other tab told in turn');
    });
  });

  await check('an account without userId fails before the credentials; an empty broker token sends no enter', async () => {
    await bench.withProgram(signedIn({ account: NO_USER_ID }), async ({ page, cloud, names }) => {
      await recordToasts(page);
      await enter(page);
      await waitUntil(async () => (await toastsShown(page)).includes('Business username is missing, cannot initialize MQTT session'), 'the toast');
      assert.equal((await cloud.requests()).filter((request) => request.path === '/api/common/mqtt/token').length, 0);
      assert.ok(!names().includes('enter_workspace_mqtt'));
    });
    await bench.withProgram(signedIn(), async ({ page, cloud, names }) => {
      await addFaults(cloud.api, [{ route: '/api/common/mqtt/token', kind: 'empty_mqtt_token', times: 1 }]);
      await recordToasts(page);
      await enter(page);
      await waitUntil(async () => (await toastsShown(page)).includes('Failed to fetch MQTT credentials'), 'the credentials failure');
      assert.ok(!names().includes('enter_workspace_mqtt'));
    });
  });

  await check('a protocol error shows once over two polls', async () => {
    await bench.withProgram(signedIn(), async ({ page, sim }) => {
      sim.send('switch app_status version 9.9');
      // Every toast shown, also one that left during the wait for a second.
      await recordToasts(page);
      await enter(page);
      await waitUntil(async () => (await toastsShown(page)).some((text) => text.startsWith('MQTT协议不匹配：')), 'the protocol error');
      await page.waitForTimeout(2500);
      const shown = (await toastsShown(page)).filter((text) => text.startsWith('MQTT协议不匹配：'));
      assert.equal(shown.length, 1, shown.join(' | '));
      assert.ok(!shown[0].includes('vrexerr'), shown[0]);
    });
  });

  await check('a poll whose answer never comes is given up, and the polls after it keep the mirror', async () => {
    await bench.withProgram(signedIn(), async ({ page, program }) => {
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null && state.runtime.pcReady), 'the entered workspace');
      // The next runtime command never gets its answer; those after it go through.
      let calls = 0;
      let release;
      const never = new Promise((resolve) => { release = resolve; });
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/workspace_mqtt_runtime'), async (route) => {
        calls += 1;
        if (calls > 1) return route.fallback();
        await never;
        return route.abort().catch(() => {});
      });
      try {
        await waitUntil(() => calls === 1, 'the held poll');
        await page.evaluate(() => { state.runtime.pcReady = false; });
        await program.waitForLog('workspace_mqtt_runtime did not answer within 8000 ms', 15_000);
        await waitUntil(() => page.evaluate(() => state.runtime.pcReady), 'a later poll mirroring the runtime again', 10_000);
        assert.ok(calls >= 2, `${calls} runtime commands`);
      } finally {
        release();
      }
    });
  });

  // Each paint of the window is composited again, which costs its web process dearly where no
  // graphics processor does it: a poll that finds nothing changed must leave the document as it is.
  await check('an idle workspace: its polls change nothing in the document, in English and in Chinese', async () => {
    await bench.withProgram(signedIn(), async ({ page }) => {
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null && state.runtime.pcReady && state.isConnected &&
        !state.cameraActionBusy && !state.devicesRefreshing), 'the entered workspace with its camera connected', 30_000);
      for (const language of ['en-US', 'zh-CN']) {
        await page.click(`.language-switcher [data-language="${language}"]`);
        const changes = await page.evaluate(async () => {
          // Resolves once `count` polls have ended, or fails after 15 s.
          const polls = (count) => new Promise((resolve, reject) => {
            const sync = window.syncWorkspaceMqttRuntime;
            let ended = 0;
            const timer = setTimeout(() => {
              window.syncWorkspaceMqttRuntime = sync;
              reject(new Error(`${ended} of ${count} polls ended within 15 s`));
            }, 15_000);
            window.syncWorkspaceMqttRuntime = async (...args) => {
              try {
                return await sync(...args);
              } finally {
                ended += 1;
                if (ended === count) {
                  clearTimeout(timer);
                  window.syncWorkspaceMqttRuntime = sync;
                  resolve();
                }
              }
            };
          });
          // The switch words the page anew; then the page is watched over three polls.
          await polls(2);
          const records = [];
          const observer = new MutationObserver((list) => records.push(...list));
          observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
          await polls(3);
          records.push(...observer.takeRecords());
          observer.disconnect();
          const name = (node) => (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement || node.parentNode);
          return records.map((record) => {
            const element = name(record.target);
            const where = element ? element.id || element.className || element.tagName : '?';
            return `${record.type} of ${where}${record.attributeName ? ' (' + record.attributeName + ')' : ''}`;
          });
        });
        assert.deepEqual([...new Set(changes)], [], `${language}: the polls rewrote (${changes.length} changes)`);
      }
    });
  });

  // The program is killed in the workspace and a server takes its port at once; right then the
  // operator enters the project again, as a click on the project does (the cloud token and the
  // MQTT password go out), and the page polls and checks on. The requests that carry the access key
  // (its path) are the ones the page may have sent before it knew: at most one.
  for (const [proof, answers] of [['hold', 'holds the proof question open'], ['wrong', 'answers it wrongly']]) {
    await check(`a server that took the port of the killed program and ${answers} gets no secret and at most one request with the key; the page says so within seconds`, async () => {
      await bench.withProgram(signedIn(), async ({ page, program }) => {
        await enter(page);
        // The page knows the program has ended from its line breaking: a line that a loaded machine
        // kept from opening in time waits to be opened again, and a program killed meanwhile leaves the
        // page nothing but a held question, which it takes for a slow program.
        await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null && state.runtime.pcReady && programProof().line() === 'open'),
          'the entered workspace with its line to the program open');
        const address = new URL(program.url);
        const secrets = { token: await page.evaluate(() => state.token), password: BROKER.password, page: await pageSecret(page) };
        assert.ok(Object.values(secrets).every((secret) => typeof secret === 'string' && secret.length >= 8), JSON.stringify(secrets));
        // Between two polls, as the operator's program may end: none of the page's requests is out.
        await page.waitForResponse((response) => response.url().endsWith('/__vrex/ipc/capture_pipeline_status'));
        await program.kill();
        const killed = Date.now();
        const impostor = await startImpostor(Number(address.port), proof);
        try {
          await page.evaluate(() => { handleEnterWorkspace().catch(() => {}); });
          // A check that the page asks before the browser has seen its line to the program break
          // says the program is slow (3 s) before the next one says it cannot be reached: two
          // checks and their second apart on a busy machine.
          await waitUntil(() => visible(page, '#programUnreachable'), 'the page saying the program cannot be reached', 12_000)
            .catch(async (error) => {
              // What the page found of the program, and what the server on its port received when.
              const seen = await within(page.evaluate(() => {
                const program = programProof();
                return JSON.stringify({ silence: state.programSilence, reachable: state.programReachable, status: els.workspaceStatus.textContent,
                  line: program ? program.line() : null, trust: program ? program.status() : null });
              }), 5000, 'the page did not answer within 5 s').catch((e) => 'page: ' + e.message);
              throw new Error(error.message + ` (after ${Date.now() - killed} ms: ${seen}; ${impostor.received.map((r) => r.method + ' ' + r.url + ' @' + (r.at - killed)).join(', ')})`);
            });
          const said = Date.now() - killed;
          await page.waitForTimeout(4000);
          const withKey = impostor.received.filter((request) => request.url.includes(address.pathname));
          assert.ok(withKey.length <= 1, 'requests with the key: ' + withKey.map((request) => `${request.method} ${request.url}`).join(', '));
          for (const request of impostor.received) {
            for (const [name, secret] of Object.entries(secrets)) {
              assert.ok(!request.body.includes(secret) && !request.url.includes(secret), `the ${name} secret in ${request.method} ${request.url}`);
            }
          }
          assert.ok(impostor.received.some((request) => request.url.startsWith('/__vrex/proof?nonce=')), 'the page never checked the port');
          assert.equal(await visible(page, '#programUnreachable'), true);
          console.log(`  ${proof}: the page said so ${said} ms after the kill; ${impostor.received.length} requests, ${withKey.length} with the key`);
        } finally {
          await impostor.stop();
        }
      });
    });
  }

  // The workspace with two industrial cameras of one make, both ticked, in image mode, a protocol
  // error in the status line and a toast, at the window's size and at 1280 x 720, in both
  // languages; measured as the operator sees it, without scrolling anything.
  await check('layout: one-line buttons and preview header, whole camera names and ids, the start button in view and clear of the tasks button, the open task panel inside the picture over no control (also with refused or paused uploads), toasts over no control', async () => {
    await bench.withProgram(signedIn(), async ({ page, sim }) => {
      sim.send('switch app_status version 9.9');
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.devices.length === 2 && state.isConnected && !state.cameraActionBusy &&
        state.runtime.lastError !== ''), 'the workspace with its cameras and the protocol error');
      // Image mode: its settle row makes the capture column its tallest.
      await page.check('#captureModeImageInput');
      for (const id of await page.evaluate(() => state.devices.map((device) => device.device_id))) {
        await page.click(`#deviceList .device-tick[data-device-id="${id}"]`);
        await waitUntil(() => page.evaluate((tick) => state.selectedDeviceIds.has(tick), id), 'the tick of ' + id);
      }
      // The longest texts the task panel shows: refused uploads with their reason, and uploads
      // paused for an expired sign-in with the server's answer.
      const refused = 'vrexerr:' + JSON.stringify({ code: 'pipeline.upload_failed', params: { error: 'vrexerr:{"code":"upload.3006"}' } });
      const SERVER_ANSWER = 'upload url request failed: status=401, body={"code":401,"msg":"登录状态已过期，请重新登录"}';
      const expired = 'vrexerr:' + JSON.stringify({ code: 'pipeline.upload_paused', params: { reason: SERVER_ANSWER } });
      const PANELS = [
        ['refused uploads', { active: true, phase: 'idle', pendingUpload: 2, failed: 2, uploaded: 1, pendingBytes: 3 * 1024 * 1024, lastError: refused }],
        ['an expired sign-in', { active: true, phase: 'paused_auth', pendingUpload: 2, uploaded: 1, pendingBytes: 1024, lastError: expired }]];
      // The panel's message line for `status` as the operator reads it (once the language layer
      // has seen it), with the poll held meanwhile.
      const panelMessage = (status) => page.evaluate(async (shownStatus) => {
        stopWorkspaceMqttRuntimePolling();
        while (state.mqttRuntimePollInFlight) await sleep(20);
        const shown = state.pipeline;
        storePipelineStatus(shownStatus);
        renderPipelinePanel();
        await sleep(50);
        const text = els.pipelineMessage.textContent;
        storePipelineStatus(shown);
        renderPipelinePanel();
        startWorkspaceMqttRuntimePolling();
        return text;
      }, status);
      const measure = (statuses) => page.evaluate((panels) => {
        const rect = (element) => element.getBoundingClientRect();
        const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const lines = (element) => {
          const range = document.createRange();
          range.selectNodeContents(element);
          return new Set(Array.from(range.getClientRects(), (box) => Math.round(box.top))).size;
        };
        const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
        // What is on top at a button's centre: the button itself when nothing covers it.
        const onTop = (element) => {
          const box = rect(element);
          const found = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
          return found && (found === element || element.contains(found)) ? true : (found ? found.id || found.className : null);
        };
        const viewport = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
        const start = els.startRecordBtn;
        const column = start.closest('.side-column');
        const scrolled = [column, ...column.querySelectorAll('*')].filter((element) => element.scrollTop > 0).length;
        const startSeen = { inView: inside(rect(start), viewport) && inside(rect(start), rect(column)), onTop: onTop(start), scrolled };
        // The open task panel lies inside the picture and covers no control of the workspace: each
        // one outside it is on top; so also with the longest texts it shows. What does not fit
        // scrolls inside it; its own buttons stay in view.
        const shown = state.pipeline;
        const underPanel = [];
        const panelOutside = [];
        for (const [what, status] of [['as it is', shown], ...panels]) {
          storePipelineStatus(status);
          renderPipelinePanel();
          openTaskPanel();
          underPanel.push(...Array.from(document.querySelectorAll('#workspaceScreen button, #workspaceScreen input'))
            .filter((control) => control.getClientRects().length > 0 && control.type !== 'hidden' && !els.taskPanel.contains(control))
            .map((control) => [what, control.id || control.className, onTop(control)]).filter(([, , top]) => top !== true));
          const picture = rect(els.previewStage);
          const footer = [els.retryAllBtn, els.clearDoneBtn, els.taskPanelCloseBtn];
          if (!inside(rect(els.taskPanel), viewport) || !inside(rect(els.taskPanel), picture) ||
            els.taskPanel.scrollHeight > els.taskPanel.clientHeight + 1 ||
            footer.some((button) => !inside(rect(button), picture) || onTop(button) !== true)) panelOutside.push(what);
          closeTaskPanel();
        }
        storePipelineStatus(shown);
        renderPipelinePanel();
        const head = document.querySelector('.preview-panel .panel-head');
        const names = Array.from(document.querySelectorAll('#deviceList .device-main, #deviceList .device-meta'));
        const buttons = ['applySettingsBtn', 'refreshFrameBtn', 'livePreviewBtn', 'changeProjectBtn', 'workspaceLogoutBtn', 'startRecordBtn'];
        const toast = document.querySelector('#toastContainer .toast');
        // Every control of the workspace that is on screen.
        const controls = Array.from(document.querySelectorAll('#workspaceScreen button, #workspaceScreen input'))
          .filter((control) => control.getClientRects().length > 0 && control.type !== 'hidden');
        const ids = Array.from(document.querySelectorAll('#deviceList .device-meta.mono'));
        return {
          wrapped: buttons.filter((id) => lines(els[id]) !== 1 || els[id].scrollWidth > els[id].clientWidth),
          label: { shown: els.currentPreviewDevice.clientWidth, needed: els.currentPreviewDevice.scrollWidth },
          status: els.workspaceStatus.textContent,
          ids: ids.map((line) => ({ text: line.textContent, cut: line.scrollWidth > line.clientWidth || line.scrollHeight > line.clientHeight })),
          startUnderTasks: overlaps(rect(els.startRecordBtn), rect(els.taskFab)),
          startSeen,
          underPanel,
          panelOutside,
          headLines: Math.round(rect(head).height / rect(els.livePreviewBtn).height),
          cutNames: names.filter((line) => line.scrollWidth > line.clientWidth).map((line) => line.textContent),
          toastOver: toast ? controls.filter((control) => overlaps(rect(toast), rect(control))).map((control) => control.id || control.className) : null,
        };
      }, statuses);
      for (const viewport of [{ width: 1360, height: 900 }, { width: 1280, height: 720 }]) {
        for (const language of ['zh-CN', 'en-US']) {
          await page.setViewportSize(viewport);
          await page.evaluate((chosen) => {
            AppI18n.setLanguage(chosen);
            const text = 'MQTT协议不匹配：' + getErrorMessage(state.runtime.lastError);
            updateStatus(text);
            showToast(text, { duration: 60_000 });
          }, language);
          await page.waitForTimeout(300);
          const name = `workspace-layout-${viewport.width}x${viewport.height}-${language === 'zh-CN' ? 'zh' : 'en'}.png`;
          const seen = await measure(PANELS);
          await screenshot(page, artifacts, name);
          const where = `${name}: ${JSON.stringify(seen)}`;
          assert.deepEqual(seen.wrapped, [], where);
          assert.ok(seen.status.length > 40, where);
          assert.ok(seen.label.needed <= seen.label.shown + 1, where);
          assert.deepEqual(seen.ids.map((line) => line.text), ['KeloCamera · kelo_KC2401001', 'KeloCamera · kelo_KC2402002'], where);
          assert.ok(seen.ids.every((line) => !line.cut), where);
          assert.equal(seen.startUnderTasks, false, where);
          assert.deepEqual(seen.startSeen, { inView: true, onTop: true, scrolled: 0 }, where);
          assert.deepEqual(seen.underPanel, [], where);
          // Inside the window and the picture, nothing spilling out of it.
          assert.deepEqual(seen.panelOutside, [], where);
          // The prompt whole, in the page's language; the server's answer as the server wrote it.
          assert.equal(await panelMessage(PANELS[1][1]), (language === 'zh-CN' ? '登录已过期，请重新登录后再上传 · 上传已暂停：'
            : 'Sign-in expired. Sign in again to resume uploads. · Uploads are paused: ') + SERVER_ANSWER, where);
          assert.equal(seen.headLines, 1, where);
          assert.deepEqual(seen.cutNames, [], where);
          assert.deepEqual(seen.toastOver, [], where);
          await page.evaluate(() => { els.toastContainer.textContent = ''; });
        }
      }
    });
  });

  await check('logout while the broker session is being entered: login stays, no poll follows, no session is left', async () => {
    await bench.withProgram(signedIn(), async ({ page, names }) => {
      const held = await holdCommand(page, 'enter_workspace_mqtt');
      await enter(page);
      await waitUntil(() => held.calls === 1, 'the held enter');
      await page.click('#workspaceLogoutBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'login'), 'the login screen');
      held.release();
      // The sign-out left nothing of the program's (the page held no workspace yet, and the one the
      // program held may be another page's); the entry leaves the broker session it got.
      await waitUntil(() => names().filter((command) => command === 'leave_workspace_mqtt').length === 1, 'the entry leaving again');
      const mark = names().length;
      await page.waitForTimeout(2500);
      assert.ok(!names().slice(mark).includes('workspace_mqtt_runtime'), names().slice(mark).join(','));
      assert.equal(await page.evaluate(() => state.screen), 'login');
      const publish = await page.evaluate(() => invoke('workspace_mqtt_publish', { action: 'probe', data: {}, retain: false })
        .then(() => 'published', (error) => rawErrorMessage(error)));
      assert.match(publish, /mqtt\.session_inactive/);
    });
  });

  await check('change of project releases the cameras before the project screen, also when disconnecting fails; the workspace entered again opens without the task panel', async () => {
    await bench.withProgram(signedIn(), async ({ page, names }) => {
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null && !state.cameraActionBusy), 'the entered workspace');
      // Left open, as a capture leaves it.
      await page.click('#taskFab');
      await page.evaluate(() => { state.selectedDeviceId = state.selectedDeviceId || 'cam-x'; state.isConnected = true; });
      // The program's refusal, in its own words; counted here because this answer never reaches the recorder.
      let refused = 0;
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/disconnect_camera'), (route) => {
        refused += 1;
        return fulfillAsProgram(page, route, { status: 400, contentType: 'text/plain', body: 'vrexerr:{"code":"camera.device_unavailable","params":{}}' });
      });
      await page.evaluate(() => {
        window.__screens = [];
        const original = switchScreen;
        switchScreen = (screen) => { window.__screens.push([screen, state.isConnected, state.mqttRuntimeTimer]); original(screen); };
      });
      await page.click('#changeProjectBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'project'), 'the project screen');
      assert.deepEqual(await page.evaluate(() => window.__screens), [['project', false, null]]);
      assert.ok(refused >= 1);
      assert.ok(names().includes('leave_workspace_mqtt'));
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.screen === 'workspace' && state.mqttRuntimeTimer !== null), 'the workspace entered again');
      assert.deepEqual([await visible(page, '#taskPanel'), await visible(page, '#taskFab')], [false, true]);
    });
  });

  await checkNeeding(PIPELINE_COMMANDS, 'clearing the cache: "all" declined sends nothing, uploaded only without force, "all" confirmed with force, a refusal keeps the dialog', async () => {
    await bench.withProgram(signedIn(), async ({ page, sent }) => {
      await enter(page);
      await waitUntil(() => page.evaluate(() => state.mqttRuntimeTimer !== null), 'the entered workspace');
      const clears = () => sent.filter(([command]) => command === 'clear_capture_cache').map(([, args]) => args);
      const focusedId = () => page.evaluate(() => document.activeElement.id);
      await page.click('#taskFab');
      await page.click('#pipelineClearBtn');
      // Each dialog opens on its safe answer, and an answer gives the keyboard back to what asked.
      assert.equal(await focusedId(), 'clearCacheCancelBtn');
      await page.check('#clearCacheAll');
      assert.equal(await page.evaluate(() => els.clearCacheWarning.classList.contains('hidden')), false);
      await page.click('#clearCacheConfirmBtn');
      // The question comes once the program said whether a capture runs.
      await page.waitForSelector('#appConfirmModal:not(.hidden)');
      assert.equal(await focusedId(), 'appConfirmCancelBtn');
      assert.equal(await page.textContent('#appConfirmMessage'), '清空全部会删除未上传的采集数据，确定继续吗？');
      await page.keyboard.press('Enter');
      await waitUntil(async () => (await focusedId()) === 'clearCacheConfirmBtn', 'the focus back on the confirm button');
      await page.waitForTimeout(200);
      assert.deepEqual(clears(), []);
      assert.equal(await page.evaluate(() => els.clearCacheModal.classList.contains('hidden')), false);

      await page.check('#clearCacheUploadedOnly');
      await page.click('#clearCacheConfirmBtn');
      await waitUntil(() => page.evaluate(() => els.clearCacheModal.classList.contains('hidden')), 'the closed dialog');
      await waitUntil(async () => (await focusedId()) === 'pipelineClearBtn', 'the focus back on the clear button');
      await page.click('#pipelineClearBtn');
      await page.check('#clearCacheAll');
      await page.click('#clearCacheConfirmBtn');
      await page.click('#appConfirmOkBtn');
      await waitUntil(() => page.evaluate(() => els.clearCacheModal.classList.contains('hidden')), 'the closed dialog');
      // Each with the claim of the page's entry.
      const claim = await page.evaluate(() => state.workspaceClaim);
      assert.deepEqual(clears(), [{ mode: 'uploaded_only', force: false, claim }, { mode: 'all', force: true, claim }]);

      await failCommand(page, 'clear_capture_cache', 'vrexerr:{"code":"pipeline.busy_clearing_cache","params":{}}');
      await holdToasts(page);
      await page.click('#pipelineClearBtn');
      await page.click('#clearCacheConfirmBtn');
      await waitUntil(async () => (await toasts(page)).includes('正在清除采集缓存，请稍后重试。'), 'the refusal toast');
      assert.equal(await page.evaluate(() => els.clearCacheModal.classList.contains('hidden')), false);
      // A toast still shown follows a change of language, there and back.
      await page.click('button[data-language="en-US"]');
      assert.ok((await toasts(page)).includes('The capture cache is being cleared. Try again shortly.'), (await toasts(page)).join(' | '));
      await page.click('button[data-language="zh-CN"]');
      assert.ok((await toasts(page)).includes('正在清除采集缓存，请稍后重试。'), (await toasts(page)).join(' | '));
    });
  });
} finally {
  await bench.close();
}
finishWaiting();
