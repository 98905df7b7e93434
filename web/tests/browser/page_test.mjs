// The page against the real program, headless in Debian's Chromium: the document before any
// script, start-up, the service calls, toasts and the in-page confirm, the workspace poll, the
// program's proof (asked again after no answer, refused after a wrong one, in the page's words), a
// page opened as localhost that no other program can serve, a tab left open after the program
// ended, five tabs of one program and its few event streams, and the page in English. Every
// check runs its own program from its own copy of the staged installation.
//   node page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder>
import assert from 'node:assert/strict';
import net from 'node:net';

import { createChecks } from './checks.mjs';
import { hanLeftovers, holdToasts, openBench, openPage, screenshot, toasts, visible, waitUntil, within } from './harness.mjs';

const [stage, driver, work, artifacts] = process.argv.slice(2);
const { check, record, finish } = createChecks();
const API_BASE = 'http://cloud.test';
const apiConfig = { env: 'prod', VITE_API_BASE_URL_PROD: API_BASE };

let bench;
try {
  bench = await openBench({ name: 'page test', ms: 540_000, stage, driver, work, artifacts });

  await check('without scripts only the login screen shows, in Chinese, with the capture button disabled', async () => {
    await bench.withProgram({ javaScriptEnabled: false }, async ({ page }) => {
      assert.equal(await visible(page, '#loginScreen'), true);
      assert.equal(await page.textContent('#loginSubmitBtn'), '登录');
      assert.equal(await page.textContent('#loginAppVersion'), '检测中');
      const hidden = ['#projectScreen', '#workspaceScreen', '#taskPanel', '#imageSettleRow', '#captureLoadingModal',
        '#policyModal', '#unuploadedCaptureModal', '#clearCacheModal', '#updateConfirmModal', '#updateProgressModal',
        '#appConfirmModal', '#projectLoadMoreBtn'];
      for (const selector of hidden) assert.equal(await visible(page, selector), false, selector);
      assert.equal(await page.isDisabled('#startRecordBtn'), true);
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      // A sample of the document's initial texts and attributes that the scripts rely on.
      const texts = {
        projectSummaryText: '正在加载项目列表', projectListStatus: '准备加载', workspaceProjectName: '未选择',
        workspaceUserName: '未登录', currentPreviewDevice: '相机名称：未选择', workspaceStatus: '等待初始化',
        previewTitle: '单帧画面', previewZoomHud: '1.0x', frameInfo: '尚未抓取画面', exposureValue: '1/30',
        protocolBrightnessValue: '1.00', taskFabBadge: '0', taskCount: '0/0', pipelinePhase: '管线空闲',
        pipelinePercent: '100%', pipelineCounts: '待编码 0 · 待上传 0 · 已上传 0 · 失败 0', pipelinePendingBytes: '积压 0 B',
        updateProgressPercent: '0', updateProgressDetail: '等待下载开始', appConfirmTitle: '确认操作', appConfirmMessage: '',
        loginHint: '', captureLoadingTitle: '采集任务', updateConfirmTitle: '发现新版本',
      };
      for (const [id, text] of Object.entries(texts)) assert.equal((await page.textContent('#' + id)).trim(), text, id);
      const attributes = [
        ['#statusDot', 'class', 'dot off'], ['#taskFabBadge', 'class', 'fab-badge idle'], ['#exposureSlider', 'min', '0'],
        ['#exposureSlider', 'max', '15'], ['#exposureSlider', 'value', '5'], ['#exposureInput', 'value', '33.333'],
        ['#protocolBrightnessInput', 'step', '0.05'], ['#imagePatternSettleMsInput', 'max', '5000'],
        ['#passwordInput', 'autocomplete', 'new-password'], ['#previewCanvas', 'width', '1280'], ['#previewCanvas', 'height', '720'],
        ['#appConfirmModal', 'aria-hidden', 'true'], ['#toastContainer', 'aria-live', 'assertive'],
        ['#policyModalFrame', 'referrerpolicy', 'no-referrer'], ['#loginForm', 'novalidate', ''],
      ];
      for (const [selector, name, value] of attributes) assert.equal(await page.getAttribute(selector, name), value, selector + '@' + name);
      assert.equal(await page.isChecked('#captureModeVideoInput'), true);
      assert.equal(await page.isChecked('#clearCacheUploadedOnly'), true);
      assert.equal(await page.isChecked('#rememberMeInput'), true);
    });
  });

  await check('at 768 px the login column is full width; the switcher stays on top of a dialog and a toast', async () => {
    await bench.withProgram({ viewport: { width: 768, height: 900 } }, async ({ page, newPage }) => {
      const narrow = await page.locator('.login-column').boundingBox();
      assert.equal(Math.round(narrow.width), 768);
      await page.evaluate(() => {
        showAppConfirm({ message: '确定要终止当前采集吗？本次未完成的结果不会上传。' });
        showToast('已退出登录', { duration: 60_000 });
      });
      assert.equal(await visible(page, '#appConfirmModal'), true);
      const onTop = await page.evaluate(() => {
        const button = document.querySelector('button[data-language="en-US"]');
        const box = button.getBoundingClientRect();
        return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2) === button;
      });
      assert.equal(onTop, true);
      await page.click('button[data-language="en-US"]');
      assert.equal(await page.textContent('#appConfirmOkBtn'), 'OK');
      await page.click('button[data-language="zh-CN"]');
      const wide = await newPage();
      const column = await wide.locator('.login-column').boundingBox();
      assert.equal(Math.round(column.width), 520);
    });
  });

  await check('a browser that asks for less motion gets none: the capture dialog\'s spinner and the busy dot stand still, and move otherwise', async () => {
    await bench.withProgram({}, async ({ page, newPage }) => {
      const moving = (shown) => shown.evaluate(() => {
        renderCaptureLoadingModal({ locked: false });
        // The status line's dot, where the login screen shows it.
        document.body.append(Object.assign(document.createElement('span'), { className: 'dot busy' }));
        return document.getAnimations().filter((animation) => animation instanceof CSSAnimation)
          .map((animation) => animation.animationName).sort();
      });
      assert.deepEqual(await moving(page), []);
      assert.deepEqual(await moving(await newPage({ reducedMotion: 'no-preference' })), ['pulse', 'spin']);
    });
  });

  await check('start-up: legacy login keys gone, no token, version and title, errors forwarded to the log', async () => {
    const beforeLoad = (page) => page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('vrexcamera.auth.token', 'old-token');
      localStorage.setItem('vrexcamera.auth.user', '{"user":{"nickName":"old"}}');
    });
    await bench.withProgram({ config: apiConfig, beforeLoad }, async ({ page, program }) => {
      const start = await page.evaluate(() => ({
        token: localStorage.getItem('vrexcamera.auth.token'),
        user: localStorage.getItem('vrexcamera.auth.user'),
        stateToken: state.token,
        screen: state.screen,
        version: document.getElementById('loginAppVersion').textContent,
        sdk: state.sdkVersion,
        api: state.apiBaseUrl,
      }));
      assert.deepEqual({ ...start, sdk: undefined }, {
        token: null, user: null, stateToken: '', screen: 'login', version: '0.1.17', sdk: undefined, api: API_BASE,
      });
      assert.notEqual(start.sdk, '检测中');
      // Every element the main script looks up is in the document.
      assert.deepEqual(await page.evaluate(() => Object.keys(els).filter((name) => !els[name])), []);
      assert.equal(await page.title(), 'ZanthoreCamera v0.1.17');
      assert.equal(await visible(page, '#loginScreen'), true);
      assert.equal(await visible(page, '#projectScreen'), false);
      await page.evaluate(() => {
        setTimeout(() => { throw new Error('thrown-by-the-page-test'); }, 0);
        Promise.reject(new Error('rejected-by-the-page-test'));
        Promise.reject('plain-text-rejection');
      });
      await program.waitForLog('[frontend-ui] Application initialization completed');
      await program.waitForLog('[window.error] Error: thrown-by-the-page-test');
      await program.waitForLog('[window.unhandledrejection] Error: rejected-by-the-page-test');
      await program.waitForLog('[window.unhandledrejection] plain-text-rejection');
    });
  });

  await check('apiRequest: answers, failures, toasts, log lines and the end of the login on 401', async () => {
    await bench.withProgram({ config: apiConfig }, async ({ page, program, context }) => {
      const sent = [];
      // Each path of the stand-in answers one way.
      const answers = {
        '/ok200': { status: 200, json: { code: 200, data: { a: 1 } } },
        '/ok0': { status: 200, json: { code: 0, data: [] } },
        '/code500': { status: 200, json: { code: 500, msg: 'x' } },
        '/code500message': { status: 200, json: { code: '500', msg: ' ', message: ' y ' } },
        '/code500bare': { status: 200, json: { code: 500 } },
        '/nocode': { status: 200, json: { data: 5 } },
        '/http503': { status: 503, json: { error: 'down' } },
        '/http400msg': { status: 400, json: { msg: '参数错误' } },
        '/http401': { status: 401, json: {} },
        '/code401': { status: 200, json: { code: 401, msg: '登录已过期' } },
        '/text': { status: 200, text: 'plain answer' },
        '/badjson': { status: 200, raw: '{"code": 2', type: 'application/json' },
      };
      await context.route(`${API_BASE}/**`, async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        // The stand-in answers the page's origin the way the service does (CORS).
        const cors = {
          'Access-Control-Allow-Origin': request.headers().origin || '*',
          'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, X-Extra',
          'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
        };
        if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors, body: '' });
        sent.push({ path: url.pathname + url.search, method: request.method(), headers: await request.allHeaders(), body: request.postData() });
        if (url.pathname === '/refused') return route.abort('connectionrefused');
        const answer = answers[url.pathname];
        if (!answer) return route.fulfill({ status: 404, headers: cors, body: '' });
        if (answer.text !== undefined) return route.fulfill({ status: answer.status, headers: cors, contentType: 'text/plain', body: answer.text });
        if (answer.raw !== undefined) return route.fulfill({ status: answer.status, headers: cors, contentType: answer.type, body: answer.raw });
        return route.fulfill({ status: answer.status, headers: cors, contentType: 'application/json; charset=utf-8', body: JSON.stringify(answer.json) });
      });
      const call = (apiPath, options = {}, token = 'tok') => page.evaluate(async ([p, o, t]) => {
        document.getElementById('toastContainer').textContent = '';
        state.token = t;
        state.user = { user: { nickName: '操作员' } };
        switchScreen('project');
        let outcome;
        try {
          outcome = { value: await apiRequest(p, o) };
        } catch (error) {
          outcome = { error: error.message };
        }
        const toastTexts = Array.from(document.querySelectorAll('#toastContainer .toast-message'), (n) => n.textContent);
        return { ...outcome, toasts: toastTexts, screen: state.screen, token: state.token };
      }, [apiPath, options, token]);

      const cases = [
        ['/ok200', {}, { value: { code: 200, data: { a: 1 } }, toasts: [] }],
        ['/ok0', {}, { value: { code: 0, data: [] }, toasts: [] }],
        ['/nocode', {}, { value: { data: 5 }, toasts: [] }],
        ['/text', {}, { value: 'plain answer', toasts: [] }],
        ['/code500', {}, { error: 'x', toasts: ['x'] }, 'API business failure: method=GET, path=/code500, code=500, message=x'],
        ['/code500message', {}, { error: 'y', toasts: ['y'] }, 'API business failure: method=GET, path=/code500message, code=500, message=y'],
        ['/code500bare', { showErrorToast: false }, { error: 'Request failed', toasts: [] }],
        ['/http503', {}, { error: '请求失败(503)', toasts: ['请求失败(503)'] }, 'API HTTP failure: method=GET, path=/http503, status=503, message=请求失败(503)'],
        ['/http400msg', { method: 'POST', body: { a: 1 } }, { error: '参数错误', toasts: ['参数错误'] }],
        ['/badjson', {}, { toasts: [] }, 'API response parse failed: method=GET, path=/badjson, status=200, contentType=application/json'],
        ['/refused?token=secret', {}, {
          error: '无法连接云端服务，请检查网络或服务地址（Failed to fetch）', toasts: ['无法连接云端服务，请检查网络或服务地址（Failed to fetch）'],
        }, `Network request failed: method=GET, path=/refused?token=<redacted>, baseUrl=${API_BASE}, reason=Failed to fetch`],
      ];
      for (const [apiPath, options, expected, logLine] of cases) {
        const outcome = await call(apiPath, options);
        for (const [key, value] of Object.entries(expected)) assert.deepEqual(outcome[key], value, `${apiPath} ${key}`);
        if (apiPath === '/badjson') assert.ok(outcome.error && outcome.error !== '', 'the parse error is passed on');
        // A failure that is not a 401 leaves the login alone.
        assert.deepEqual([outcome.screen, outcome.token], ['project', 'tok'], apiPath);
        if (logLine) await program.waitForLog('[frontend-api] ' + logLine);
      }
      assert.ok(!program.log().includes('secret'), 'a token in a path is never logged');

      for (const apiPath of ['/http401', '/code401']) {
        const outcome = await call(apiPath);
        assert.equal(outcome.screen, 'login', apiPath);
        assert.equal(outcome.token, '', apiPath);
        assert.equal(outcome.toasts.length, 1, apiPath);
        assert.equal(await visible(page, '#loginScreen'), true, apiPath);
      }

      // Headers: Accept replaced, JSON body typed, the token as a Bearer unless skipped.
      sent.length = 0;
      await call('/ok200', { method: 'POST', headers: { Accept: 'text/html', 'X-Extra': '1' }, body: { b: 2 } });
      await call('/ok200', { skipAuth: true });
      await call('/ok200', {}, 'Bearer already');
      assert.equal(sent[0].method, 'POST');
      assert.equal(sent[0].headers.accept, 'application/json');
      assert.equal(sent[0].headers['content-type'], 'application/json');
      assert.equal(sent[0].headers['x-extra'], '1');
      assert.equal(sent[0].headers.authorization, 'Bearer tok');
      assert.equal(sent[0].body, '{"b":2}');
      assert.equal(sent[1].headers.authorization, undefined);
      assert.equal(sent[2].headers.authorization, 'Bearer already');

      // No base address: refused before any request, without a toast.
      sent.length = 0;
      const blocked = await page.evaluate(async () => {
        state.apiBaseUrl = '  ';
        try {
          await apiRequest('/ok200?password=p');
          return 'resolved';
        } catch (error) {
          return [error.message, document.querySelectorAll('#toastContainer .toast').length];
        }
      });
      assert.deepEqual(blocked, ['config 未配置有效的服务地址', 0]);
      assert.equal(sent.length, 0);
      await program.waitForLog('[frontend-api] API request blocked: baseUrl is empty, path=/ok200?password=<redacted>');
    });
  });

  await check('the in-page confirm: one question at a time, keys, backdrop, danger and the native fall-back', async () => {
    await bench.withProgram({}, async ({ page, program }) => {
      const first = await page.evaluate(async () => {
        window.__answers = [];
        showAppConfirm({ message: 'first' }).then((answer) => window.__answers.push(['first', answer]));
        await new Promise((resolve) => setTimeout(resolve, 0));
        showAppConfirm({ message: 'second' }).then((answer) => window.__answers.push(['second', answer]));
        await new Promise((resolve) => setTimeout(resolve, 0));
        return {
          answers: window.__answers.slice(),
          message: document.getElementById('appConfirmMessage').textContent,
          title: document.getElementById('appConfirmTitle').textContent,
          focused: document.activeElement.id,
          primary: document.getElementById('appConfirmOkBtn').className,
          ariaHidden: document.getElementById('appConfirmModal').getAttribute('aria-hidden'),
        };
      });
      assert.deepEqual(first.answers, [['first', false]]);
      assert.equal(first.message, 'second');
      assert.equal(first.title, '确认操作');
      assert.equal(first.focused, 'appConfirmOkBtn');
      assert.match(first.primary, /btn-primary/);
      assert.doesNotMatch(first.primary, /btn-danger/);
      assert.equal(first.ariaHidden, 'false');
      // Enter and Space on the dialog itself leave it open; Escape answers no.
      await page.evaluate(() => document.getElementById('appConfirmMessage').focus());
      for (const key of ['Enter', ' ', 'a']) {
        await page.evaluate((k) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })), key);
      }
      assert.equal(await visible(page, '#appConfirmModal'), true);
      const escape = await page.evaluate(() => {
        const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
        document.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(escape, true);
      await waitUntil(() => page.evaluate(() => window.__answers.length === 2), 'the second answer');
      assert.deepEqual(await page.evaluate(() => window.__answers), [['first', false], ['second', false]]);
      assert.equal(await visible(page, '#appConfirmModal'), false);
      assert.equal(await page.getAttribute('#appConfirmModal', 'aria-hidden'), 'true');

      const answer = async (how, options) => {
        const pending = page.evaluate((o) => showAppConfirm(o), options);
        await page.waitForSelector('#appConfirmModal:not(.hidden)');
        const focused = await page.evaluate(() => document.activeElement.id);
        const okClass = await page.getAttribute('#appConfirmOkBtn', 'class');
        await how();
        return { answer: await pending, focused, okClass };
      };
      const danger = await answer(() => page.click('#appConfirmBackdrop', { position: { x: 5, y: 5 } }),
        { message: '清空全部会删除未上传的采集数据，确定继续吗？', danger: true, confirmLabel: '确认清除', title: '清除采集缓存' });
      assert.deepEqual([danger.answer, danger.focused], [false, 'appConfirmCancelBtn']);
      assert.match(danger.okClass, /btn-danger/);
      assert.doesNotMatch(danger.okClass, /btn-primary/);
      // A destructive question that replaces a waiting ordinary one, asked with the keyboard nowhere
      // (a poll's question): the keyboard is on its no, so an Enter answers no.
      const replaced = await page.evaluate(async () => {
        document.activeElement.blur();
        showAppConfirm({ message: 'ordinary?' });
        await new Promise((resolve) => setTimeout(resolve, 0));
        window.__replaced = showAppConfirm({ message: 'destroy?', danger: true });
        await new Promise((resolve) => setTimeout(resolve, 0));
        return document.activeElement.id;
      });
      assert.equal(replaced, 'appConfirmCancelBtn');
      await page.keyboard.press('Enter');
      assert.equal(await within(page.evaluate(() => window.__replaced), 5000, 'the destructive question unanswered after Enter'), false);
      const yes = await answer(() => page.click('#appConfirmOkBtn'), { message: 'ok?' });
      assert.equal(yes.answer, true);
      assert.equal(await page.textContent('#appConfirmOkBtn'), '确定');
      const no = await answer(() => page.click('#appConfirmCancelBtn'), { message: 'no?' });
      assert.equal(no.answer, false);

      // Without the dialog: the browser's own confirm with the translated message.
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      const dialogs = [];
      page.once('dialog', (dialog) => {
        dialogs.push([dialog.type(), dialog.message()]);
        dialog.accept();
      });
      const native = await page.evaluate(() => {
        document.getElementById('appConfirmModal').remove();
        return showAppConfirm({ message: '确认清除' });
      });
      assert.equal(native, true);
      assert.deepEqual(dialogs, [['confirm', 'Clear now']]);
      await program.waitForLog('[frontend-ui] App confirm modal is unavailable, falling back to the native confirm dialog');
      await page.evaluate(() => AppI18n.setLanguage('zh-CN'));
    });
  });

  await check('toasts: blank ones are not shown; two stack and each leaves after 4000 ms', async () => {
    await bench.withProgram({}, async ({ page }) => {
      // The page's own clock, stopped and moved by hand: the times are exact, however busy the
      // machine.
      const now = Date.now();
      await page.clock.install({ time: now });
      await page.clock.pauseAt(now + 1000);
      const shown = await page.evaluate(() => {
        showToast('');
        showToast('   ');
        showToast(null);
        showToast('第一条');
        showToast('第二条');
        window.__toasts = Array.from(document.getElementById('toastContainer').children);
        const items = window.__toasts;
        const boxes = items.map((item) => item.getBoundingClientRect());
        return {
          count: items.length,
          roles: items.map((item) => item.getAttribute('role')),
          texts: items.map((item) => item.querySelector('.toast-message').textContent),
          stacked: boxes[1].top >= boxes[0].bottom,
          pointer: getComputedStyle(items[0]).pointerEvents,
        };
      });
      assert.equal(shown.count, 2);
      assert.deepEqual(shown.roles, ['alert', 'alert']);
      assert.deepEqual(shown.texts, ['第一条', '第二条']);
      assert.equal(shown.stacked, true);
      assert.equal(shown.pointer, 'none');
      // Each toast: [leaving, still shown].
      const states = () => page.evaluate(() => window.__toasts.map((item) => [item.classList.contains('is-leaving'), item.isConnected]));
      await page.clock.runFor(3999);
      assert.deepEqual(await states(), [[false, true], [false, true]], 'at 3999 ms');
      await page.clock.runFor(1);
      assert.deepEqual(await states(), [[true, true], [true, true]], 'at 4000 ms');
      await page.clock.runFor(150);
      assert.deepEqual(await states(), [[true, true], [true, true]], 'at 4150 ms');
      await page.clock.runFor(1000);
      assert.deepEqual(await states(), [[true, false], [true, false]], 'at 5150 ms');
    });
  });

  await check('the workspace poll never has two runtime calls out at once when the program is slow', async () => {
    await bench.withProgram({}, async ({ page }) => {
      let calls = 0;
      let outstanding = 0;
      let most = 0;
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/workspace_mqtt_runtime'), async (route) => {
        calls += 1;
        outstanding += 1;
        most = Math.max(most, outstanding);
        await new Promise((resolve) => setTimeout(resolve, 2500));
        try {
          await route.continue();
        } finally {
          outstanding -= 1;
        }
      });
      await page.evaluate(() => startWorkspaceMqttRuntimePolling());
      await new Promise((resolve) => setTimeout(resolve, 6500));
      const timer = await page.evaluate(() => {
        stopWorkspaceMqttRuntimePolling();
        return state.mqttRuntimeTimer;
      });
      assert.equal(timer, null);
      assert.equal(most, 1);
      assert.ok(calls >= 2 && calls <= 3, 'calls ' + calls);
    });
  });

  // Another program's listener on [::1] at the page's port, as a relay in the way of a page opened
  // as localhost:<port> would be: the requests that reach it, and whether it could listen at all.
  const listenOnIpv6 = (port) => new Promise((resolve) => {
    const reached = [];
    const server = net.createServer((socket) => {
      socket.once('data', (chunk) => reached.push(chunk.toString('latin1').split('\r\n')[0]));
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
    server.once('error', (error) => resolve({ refused: error.code, reached, close: async () => {} }));
    server.listen({ host: '::1', port }, () => resolve({ refused: null, reached, close: () => new Promise((done) => server.close(done)) }));
  });

  await check('the program proves itself: no proof answered is asked again, a wrong one refused in the page\'s words; a page opened as localhost reaches only the program; a tab left open after the program ended says it cannot be reached and disables its commands', async () => {
    await bench.withProgram({ config: apiConfig }, async ({ page, program, newPage }) => {
      await page.evaluate(() => {
        state.selectedDeviceId = 'cam';
        state.isConnected = true;
        switchScreen('workspace');
        updateCameraControls();
      });
      assert.equal(await visible(page, '#programUnreachable'), false);
      await page.waitForTimeout(3500);
      assert.equal(await visible(page, '#programUnreachable'), false, 'a running program is reachable');

      // A command loses its answer; the program's proof is then answered 503 twice, which is no
      // proof at all: asked again, the program proves itself and the page goes on with it.
      const proofPath = (url) => url.pathname === '/__vrex/proof';
      const questions = [];
      await page.route(proofPath, (route) => {
        questions.push(Date.now());
        return questions.length <= 2 ? route.fulfill({ status: 503, body: 'busy' }) : route.fallback();
      });
      await page.route((url) => url.pathname.endsWith('/__vrex/ipc/get_last_error'), (route) => route.abort(), { times: 1 });
      assert.equal(await page.evaluate(() => vrexCamera.getLastError().then(() => 'answered', (error) => getErrorMessage(error))),
        '提供此页面的程序没有响应');
      assert.equal(await page.evaluate(() => vrexCamera.lastListDevicesTrace()), 'source=sdk_direct');
      assert.ok(questions.length >= 3, `${questions.length} questions`);
      assert.equal(await page.evaluate(() => __VREX__.program.status()), 'proven');
      await page.unroute(proofPath);
      assert.equal(await visible(page, '#programUnreachable'), false, 'a program that proved itself again is reachable');

      // A wrong proof refuses the program: the single frame's failure says so in the page's words.
      const refused = await newPage({ config: apiConfig });
      await refused.route(proofPath, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: '0'.repeat(64) }));
      await refused.route((url) => url.pathname.endsWith('/__vrex/ipc/get_last_error'), (route) => route.abort(), { times: 1 });
      await refused.evaluate(() => vrexCamera.getLastError().catch(() => {}));
      await holdToasts(refused);
      await refused.evaluate(() => vrexCamera.captureFrame('cam').catch((error) => showFrameFailure(error)));
      await waitUntil(async () => (await toasts(refused)).length > 0, 'the failure toast');
      assert.deepEqual(await toasts(refused), ['单帧预览失败：此端口上的程序无法证明是提供此页面的程序，已不再向它发送任何内容']);
      assert.equal(await refused.evaluate(() => __VREX__.program.status()), 'refused');
      await refused.click('button[data-language="en-US"]');
      assert.deepEqual(await toasts(refused),
        ['Single-frame preview failed: The program on this port could not prove that it served this page; nothing more is sent to it.']);
      await waitUntil(() => visible(refused, '#programUnreachable'), 'the refused program said', 5000);

      // The page opened as localhost: the program holds [::1] at its port, so nobody else can
      // listen there, and the browser reaches the program on 127.0.0.1.
      const address = new URL(program.url);
      const relay = await listenOnIpv6(Number(address.port));
      try {
        assert.equal(relay.refused, 'EADDRINUSE', 'another program listens on [::1] at the page\'s port');
        const local = await newPage({ config: apiConfig, waitForInit: false });
        await local.goto(`http://localhost:${address.port}${address.pathname}`);
        await waitUntil(() => local.evaluate(() => typeof state === 'object' && state.screen === 'login'), 'the page opened as localhost');
        assert.equal(await local.evaluate(() => vrexCamera.lastListDevicesTrace()), 'source=sdk_direct');
        assert.deepEqual(relay.reached, []);
      } finally {
        await relay.close();
      }

      // Every control of the screens that would send the program a command is disabled once it
      // cannot be reached, 开始采图 among them, whatever its own state says.
      const enabledControls = () => page.$$eval('.screen button, .screen input, .screen select',
        (controls) => controls.filter((control) => !control.matches(':disabled')).map((control) => control.id || control.className));
      await page.evaluate(() => { els.startRecordBtn.disabled = false; });
      assert.ok((await enabledControls()).includes('startRecordBtn'), JSON.stringify(await enabledControls()));
      await program.stop();
      await waitUntil(() => visible(page, '#programUnreachable'), 'the unreachable program said', 10_000);
      assert.deepEqual(await enabledControls(), []);
      await page.evaluate(() => updateCameraControls());
      assert.deepEqual(await enabledControls(), [], 'a control drawn again stays disabled');
      assert.equal(await page.textContent('#programUnreachable'), '无法连接 ZanthoreCamera 程序：程序可能已退出。请重新启动程序，然后打开它显示的新地址。');
      // Above the workspace, pushing it down: its header stays in view.
      assert.equal(await page.evaluate(() => els.programUnreachable.getBoundingClientRect().bottom <=
        document.querySelector('#workspaceScreen .screen-header').getBoundingClientRect().top + 0.5), true);
      assert.equal(await page.textContent('#workspaceStatus'), '无法连接程序');
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot off');
      assert.equal(await page.textContent('#currentPreviewDevice'), '相机名称：cam · 未连接');
      await screenshot(page, artifacts, 'page-program-unreachable-zh.png');
      await page.click('button[data-language="en-US"]');
      assert.equal(await page.textContent('#programUnreachable'),
        'Cannot reach the ZanthoreCamera program; it may have ended. Start the program again, then open the new address it shows.');
      assert.equal(await page.textContent('#workspaceStatus'), 'Cannot reach the program');
      assert.equal(await page.evaluate(() => __VREX__.program.status()), 'unproven');
    });
  });

  // A program that is there but answers nothing in time (here: frozen) is told apart from one that has
  // gone: the page says it is slow and waits for it, with its controls disabled, instead of telling
  // the operator to restart a program that runs; once it answers again the page carries on and its
  // status line no longer says that the program cannot be reached. The page has no line here, as a
  // page whose line was put aside or that opened while the program was busy: a line that broke says
  // the program ended (the checks above and the workspace's).
  await check('a frozen program is said to be slow, not gone; answering again, the page carries on with the camera it showed and its status line says so', async () => {
    const withoutLine = (tab) => tab.route((url) => url.pathname.endsWith('/__vrex/events'), (route) => route.abort());
    await bench.withProgram({ config: apiConfig, beforeLoad: withoutLine }, async ({ page, program }) => {
      await page.evaluate(() => {
        state.selectedDeviceId = 'cam';
        state.isConnected = true;
        switchScreen('workspace');
        updateCameraControls();
        updateStatus('已连接');
      });
      const enabledControls = () => page.$$eval('.screen button, .screen input, .screen select',
        (controls) => controls.filter((control) => !control.matches(':disabled')).map((control) => control.id || control.className));
      assert.notDeepEqual(await enabledControls(), []);
      assert.equal(await visible(page, '#programUnreachable'), false);
      program.kill('SIGSTOP');
      try {
        await waitUntil(() => visible(page, '#programSlow'), 'the page saying the program is slow', 15_000);
        assert.equal(await visible(page, '#programUnreachable'), false, 'a frozen program said to have gone');
        assert.equal(await page.textContent('#programSlow'), 'ZanthoreCamera 程序暂未响应：它仍在运行，可能正忙。它一响应，本页就会恢复，无需重新启动。');
        assert.equal(await page.textContent('#workspaceStatus'), '程序暂未响应');
        assert.deepEqual(await enabledControls(), []);
        await screenshot(page, artifacts, 'page-program-slow-zh.png');
      } finally {
        program.kill('SIGCONT');
      }
      await waitUntil(async () => !(await visible(page, '#programSlow')), 'the page carrying on with the program', 15_000);
      assert.equal(await visible(page, '#programUnreachable'), false);
      assert.equal(await page.textContent('#workspaceStatus'), '程序已恢复响应');
      assert.notDeepEqual(await enabledControls(), []);
      // The camera the slow program kept connected is still shown so, its live preview offered.
      assert.deepEqual(await page.evaluate(() => [state.selectedDeviceId, state.isConnected]), ['cam', true]);
      assert.equal(await page.isDisabled('#livePreviewBtn'), false);
      await page.click('button[data-language="en-US"]');
      assert.equal(await page.textContent('#workspaceStatus'), 'The program answers again');
    });
  });

  // Tabs of one browser on one program, each with its line (its event stream): the program keeps a
  // few. A fifth puts the oldest aside once, for good: that tab says so, keeps working and can take
  // its line back, which puts the then oldest aside; no tab opens its line again by itself.
  await check('five tabs: the oldest line is put aside once and its tab says so and still works; the others hear every event; a line taken back puts the next oldest aside', async () => {
    // Every line a tab opens, and every probe event it hears.
    const watchLines = (tab) => tab.addInitScript(() => {
      window.__lines = 0;
      window.__heard = [];
      const Line = window.EventSource;
      window.EventSource = class extends Line {
        constructor(...args) {
          super(...args);
          window.__lines += 1;
        }
      };
    });
    await bench.withProgram({ beforeLoad: watchLines }, async ({ page, program, context }) => {
      const tabs = [page];
      for (let i = 1; i < 5; i += 1) tabs.push(await openPage(context, program, { beforeLoad: watchLines }));
      for (const tab of tabs) await tab.evaluate(() => __VREX__.event.listen('probe', (event) => window.__heard.push(event.payload.n)));
      const lines = () => Promise.all(tabs.map((tab) => tab.evaluate(() => window.__lines)));
      const setAside = (tab) => visible(tab, '#lineSetAsideNotice');
      await waitUntil(() => setAside(tabs[0]), 'the oldest tab to say that its line was put aside', 15_000);
      // Probes from the newest tab, spread over more than the 2 s after which a line that broke
      // would open again: a tab that did would put another aside and lose probes.
      const probe = async (from, count) => {
        for (let n = 0; n < count; n += 1) {
          await tabs[from].evaluate((value) => __VREX__.event.emit('probe', { n: value }), n);
          await new Promise((resolve) => setTimeout(resolve, 400));
        }
      };
      const heardAll = (tab, count) => tab.evaluate((c) => window.__heard.length >= c && window.__heard.slice(-c).every((n, i) => n === i), count);
      await probe(4, 10);
      for (const [index, tab] of tabs.slice(1).entries()) await waitUntil(() => heardAll(tab, 10), `tab ${index + 2} hearing every probe`, 15_000);
      assert.deepEqual(await lines(), [1, 1, 1, 1, 1]);
      assert.deepEqual(await Promise.all(tabs.map(setAside)), [true, false, false, false, false]);
      // The tab put aside takes it for no end of the program, and its commands still go out.
      assert.equal(await tabs[0].evaluate(() => vrexCamera.lastListDevicesTrace()), 'source=sdk_direct');
      assert.deepEqual([await tabs[0].evaluate(() => __VREX__.program.status()), await visible(tabs[0], '#programUnreachable')], ['proven', false]);
      await screenshot(tabs[0], artifacts, 'page-line-set-aside-zh.png');
      await tabs[0].click('button[data-language="en-US"]');
      assert.equal(await tabs[0].textContent('#lineSetAsideNotice .page-notice-text'),
        'The program is open in other tabs: this tab\'s live connection went to a newer tab. Everything else here works as before.');

      await tabs[0].click('#lineSetAsideBtn');
      await waitUntil(async () => !(await setAside(tabs[0])) && (await setAside(tabs[1])), 'the line taken back and the next oldest put aside', 15_000);
      await probe(4, 10);
      await waitUntil(() => heardAll(tabs[0], 10), 'the tab that took its line back hearing every probe', 15_000);
      assert.deepEqual(await lines(), [2, 1, 1, 1, 1]);
      assert.deepEqual(await Promise.all(tabs.map(setAside)), [false, true, false, false, false]);
    });
  });

  await check('in English no Chinese is left but the switcher\'s "中文" and the names; screenshots of the login in both languages', async () => {
    await bench.withProgram({ config: apiConfig }, async ({ page }) => {
      await screenshot(page, artifacts, 'page-login-zh.png');
      await page.click('button[data-language="en-US"]');
      await page.evaluate(() => {
        state.user = { user: { nickName: '测试账号' } };
        state.selectedProject = { projectId: 1, projectName: '杭州展厅' };
        updateIdentityUI();
      });
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      assert.equal(await page.textContent('#workspaceProjectName'), '杭州展厅');
      assert.equal(await page.textContent('#projectUserText'), 'Current account: 测试账号');
      assert.equal(await page.textContent('#loginSubmitBtn'), 'Sign in');
      await screenshot(page, artifacts, 'page-login-en.png');
      // Without a login the placeholders are page texts and are translated.
      await page.evaluate(() => {
        state.user = null;
        state.selectedProject = null;
        updateIdentityUI();
      });
      assert.equal(await page.textContent('#workspaceProjectName'), 'Not selected');
      assert.equal(await page.textContent('#workspaceUserName'), 'Not signed in');
      await page.click('button[data-language="zh-CN"]');
      assert.equal(await page.textContent('#workspaceProjectName'), '待选择');
    });
  });
} catch (error) {
  record('set-up', false);
  console.error(error && error.stack ? error.stack : error);
} finally {
  if (bench) await bench.close();
}
finish();
