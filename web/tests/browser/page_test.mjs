// The page against the real program, headless in Debian's Chromium: the document before any
// script, start-up, the service calls, toasts and the in-page confirm, the workspace poll, the
// update flow against a loopback update server, and the page in English. Every check runs its own
// program from its own copy of the staged installation.
//   node page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <vrex-sign> <cloud-standin>
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import { answerCommand, failCommand, hanLeftovers, openBench, screenshot, waitUntil } from './harness.mjs';

const [stage, driver, work, artifacts, vrexSign, cloudStandin] = process.argv.slice(2);
const { check, record, finish } = createChecks();
const API_BASE = 'http://cloud.test';
const apiConfig = { env: 'prod', VITE_API_BASE_URL_PROD: API_BASE };

const visible = (page, selector) => page.evaluate((s) => {
  const element = document.querySelector(s);
  return Boolean(element) && !element.closest('.hidden') && getComputedStyle(element).display !== 'none';
}, selector);

const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toastContainer .toast-message'), (p) => p.textContent));
const clearToasts = (page) => page.evaluate(() => { document.getElementById('toastContainer').textContent = ''; });

// ---- a loopback update server: a manifest and a package signed with a key of its own -----------

function sign(folder, file) {
  const secret = path.join(folder, 'other.key');
  const generate = spawnSync(vrexSign, ['generate', secret, path.join(folder, 'other.pub')], { encoding: 'utf8' });
  assert.equal(generate.status, 0, generate.stderr);
  const signed = spawnSync(vrexSign, ['sign', '--version', '0.2.0', '--target', `linux-${process.arch === 'x64' ? 'x86_64' : process.arch}`, secret, file],
    { encoding: 'utf8' });
  assert.equal(signed.status, 0, signed.stderr);
  return signed.stdout.trim();
}

const ACCOUNT = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };

// The cloud stand-in with one account and, when asked, a release of 3 MiB signed with a key of
// the test's own (so the program, which trusts only the release key, must refuse it), kept in the
// check's folder; the page's service and update addresses are the stand-in's.
const withCloud = ({ release = false, force = false } = {}) => ({
  peers: {
    cloud: ({ folder }) => {
      const config = { accounts: [ACCOUNT], projects: [] };
      if (release) {
        const packageFile = path.join(folder, 'release.tar.gz');
        writeFileSync(packageFile, randomBytes(3 * 1024 * 1024));
        config.release = { version: '0.2.0', notes: '修复若干问题', pub_date: '2026-12-01T00:00:00Z', signature: sign(folder, packageFile), package: packageFile, force };
      }
      return config;
    },
  },
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api, VITE_UPDATE_BASE_URL_PROD: cloud.api + '/' }),
});

// Signs in through the page against the stand-in, as the login flow does.
const signIn = (page) => page.evaluate(async (account) => {
  const answer = await apiRequest('/api/auth/login', { method: 'POST', body: { email: account.email, password: account.password }, skipAuth: true });
  state.token = answer.data.token;
  state.user = answer.data;
  return state.token;
}, ACCOUNT);

let bench;
try {
  bench = await openBench({ name: 'page test', ms: 540_000, stage, driver, work, artifacts, tools: { cloud: cloudStandin } });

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

  await check('a real call to the cloud stand-in crosses origins: the login answers, a wrong password is its message', async () => {
    await bench.withProgram(withCloud(), async ({ page, cloud }) => {
      const refused = await page.evaluate(async () => {
        try {
          await apiRequest('/api/auth/login', { method: 'POST', body: { email: 'operator@example.com', password: 'wrong' }, skipAuth: true });
          return 'resolved';
        } catch (error) {
          return error.message;
        }
      });
      assert.notEqual(refused, 'resolved');
      assert.doesNotMatch(refused, /无法连接云端服务/);
      assert.deepEqual(await toasts(page), [refused]);
      const token = await signIn(page);
      assert.ok(token.length > 8);
      assert.equal(await page.evaluate(() => state.user.user.nickName), '操作员');
      const logins = (await cloud.requests()).filter((r) => r.path === '/api/auth/login' && r.method === 'POST');
      assert.equal(logins.length, 2);
      assert.match(logins[0].headers.Origin, /^http:\/\/127\.0\.0\.1:\d+$/);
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
      const shown = await page.evaluate(async () => {
        showToast('');
        showToast('   ');
        showToast(null);
        const started = performance.now();
        showToast('第一条');
        showToast('第二条');
        const container = document.getElementById('toastContainer');
        const items = Array.from(container.children);
        const boxes = items.map((item) => item.getBoundingClientRect());
        const pointer = getComputedStyle(items[0]).pointerEvents;
        const leftAt = [];
        const goneAt = [];
        const observer = new MutationObserver(() => {
          items.forEach((item, index) => {
            if (item.classList.contains('is-leaving') && leftAt[index] === undefined) leftAt[index] = performance.now() - started;
            if (!item.isConnected && goneAt[index] === undefined) goneAt[index] = performance.now() - started;
          });
        });
        observer.observe(container, { childList: true, subtree: true, attributes: true });
        await new Promise((resolve) => setTimeout(resolve, 4600));
        observer.disconnect();
        return {
          count: items.length,
          roles: items.map((item) => item.getAttribute('role')),
          texts: items.map((item) => item.querySelector('.toast-message').textContent),
          stacked: boxes[1].top >= boxes[0].bottom,
          leftAt,
          goneAt,
          pointer,
        };
      });
      assert.equal(shown.count, 2);
      assert.deepEqual(shown.roles, ['alert', 'alert']);
      assert.deepEqual(shown.texts, ['第一条', '第二条']);
      assert.equal(shown.stacked, true);
      assert.equal(shown.pointer, 'none');
      for (let i = 0; i < 2; i += 1) {
        assert.ok(shown.leftAt[i] >= 3950 && shown.leftAt[i] < 4400, 'leaves at ' + shown.leftAt[i]);
        assert.ok(shown.goneAt[i] >= shown.leftAt[i] + 150, 'removed at ' + shown.goneAt[i]);
      }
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

  await check('the update button: four toasts; the silent check shows none', async () => {
    const cases = [
      // [config, token, answer of check_app_update, toast]
      [{ env: 'prod' }, 'tok', null, '当前环境未配置更新地址'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, '', null, '请先登录后再检查更新'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, 'tok', { fail: 'offline' }, '检查更新失败：offline'],
      [{ env: 'prod', VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }, 'tok', { value: null }, '当前已是最新版本'],
    ];
    // One program serves a page of each case's own; the program is not asked for the update.
    await bench.withProgram({ config: cases[0][0] }, async ({ page: first, newPage }) => {
      for (const [index, [config, token, answer, toast]] of cases.entries()) {
        const page = index === 0 ? first : await newPage({ config });
        const seen = answer && answer.fail ? await failCommand(page, 'check_app_update', answer.fail)
          : await answerCommand(page, 'check_app_update', { value: null });
        await page.evaluate((t) => { state.token = t; }, token);
        await page.evaluate(() => checkForUpdate({ silent: true }));
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.deepEqual(await toasts(page), [], 'silent: ' + toast);
        await page.evaluate(() => switchScreen('project'));
        await page.click('#checkUpdateBtn');
        await waitUntil(async () => (await toasts(page)).length > 0, 'the toast ' + toast);
        assert.deepEqual(await toasts(page), [toast]);
        if (answer) {
          assert.equal(seen.length, 2);
          assert.deepEqual(JSON.parse(seen[1]), { endpoint: 'http://127.0.0.1:9/api/app/version/pc-camera/latest', authToken: 'tok' });
        }
        assert.equal(await visible(page, '#updateConfirmModal'), false);
        await clearToasts(page);
      }
    });
  });

  await check('"立即更新": the program stops its work, progress reaches 100 %, the foreign signature is refused, a restart is offered and restarts', async () => {
    await bench.withProgram(withCloud({ release: true }), async ({ page, program, cloud }) => {
      const token = await signIn(page);
      await page.evaluate(() => {
        window.__percents = [];
        new MutationObserver(() => window.__percents.push(Number(document.getElementById('updateProgressPercent').textContent)))
          .observe(document.getElementById('updateProgressPercent'), { childList: true, characterData: true, subtree: true });
        checkForUpdate({ silent: true });
      });
      await page.waitForSelector('#updateConfirmModal:not(.hidden)');
      assert.equal(await page.textContent('#updateConfirmMessage'), '发现新版本 v0.2.0\n\n更新内容：\n修复若干问题');
      await page.click('#updateNowBtn');
      await program.waitForLog('Camera cleanup completed during prepare_for_update.');
      await page.waitForSelector('#appConfirmModal:not(.hidden)', { timeout: 30_000 });
      const after = await page.evaluate(() => ({
        percents: window.__percents,
        progressHidden: document.getElementById('updateProgressModal').classList.contains('hidden'),
        confirmHidden: document.getElementById('updateConfirmModal').classList.contains('hidden'),
        nowDisabled: document.getElementById('updateNowBtn').disabled,
        toasts: Array.from(document.querySelectorAll('#toastContainer .toast-message'), (n) => n.textContent),
        offer: [document.getElementById('appConfirmTitle').textContent, document.getElementById('appConfirmOkBtn').textContent],
      }));
      assert.ok(after.percents.some((p) => p > 0 && p < 100), 'progress between: ' + after.percents);
      assert.equal(Math.max(...after.percents), 100);
      assert.equal(after.progressHidden, true);
      assert.equal(after.confirmHidden, true);
      assert.equal(after.nowDisabled, true, 'the button waits for the answer to the offer');
      assert.equal(after.toasts.length, 1);
      assert.equal(after.toasts[0], '更新失败：更新包签名校验未通过，已拒绝安装，程序保持原样。请联系管理员确认更新来源。');
      assert.deepEqual(after.offer, ['更新未完成', '立即重启']);
      const fetched = await cloud.requests();
      // The check and the install's own check, each with the login token as it is.
      const manifests = fetched.filter((r) => r.path.endsWith('/latest'));
      assert.ok(manifests.length >= 2, 'manifest requests ' + manifests.length);
      for (const request of manifests) assert.equal(request.headers.Authorization, token);
      assert.ok(fetched.some((r) => r.path === '/api/app/version/pc-camera/package'));

      // The offer restarts the program: it comes back with a new address.
      const before = program.urls().length;
      await page.click('#appConfirmOkBtn');
      await program.waitForOutput(() => program.urls().length > before, 'the restarted program');
      assert.equal(program.exited, null);
      await program.waitForLog('Restarting the application after a failed update');
    });
  });

  await check('a mandatory update found by the silent check installs without asking; after "稍后" the page keeps offering the restart', async () => {
    await bench.withProgram(withCloud({ release: true, force: true }), async ({ page, program }) => {
      await signIn(page);
      await page.evaluate(() => {
        window.__progressShown = false;
        new MutationObserver(() => {
          if (!document.getElementById('updateProgressModal').classList.contains('hidden')) window.__progressShown = true;
        }).observe(document.getElementById('updateProgressModal'), { attributes: true });
        checkForUpdate({ silent: true });
      });
      await page.waitForSelector('#appConfirmModal:not(.hidden)', { timeout: 30_000 });
      const seen = await page.evaluate(() => ({
        progressShown: window.__progressShown,
        confirmHidden: document.getElementById('updateConfirmModal').classList.contains('hidden'),
        toasts: Array.from(document.querySelectorAll('#toastContainer .toast-message'), (n) => n.textContent),
      }));
      assert.equal(seen.progressShown, true);
      assert.equal(seen.confirmHidden, true);
      assert.equal(seen.toasts[0], '发现强制更新版本 v0.2.0，即将自动升级');
      assert.match(seen.toasts[1], /^更新失败：/);
      await program.waitForLog('Camera cleanup completed during prepare_for_update.');
      // Declined: no restart, and the page keeps saying that only a restart helps, above every
      // screen, in either language.
      await page.click('#appConfirmCancelBtn');
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(program.urls().length, 1);
      const notice = () => page.evaluate(() => {
        const box = document.getElementById('restartNotice');
        const header = document.querySelector(`#${state.screen}Screen .screen-header`);
        return {
          shown: !box.classList.contains('hidden'),
          text: box.querySelector('.restart-notice-text').textContent,
          button: document.getElementById('restartNoticeBtn').textContent,
          aboveHeader: !header || box.getBoundingClientRect().bottom <= header.getBoundingClientRect().top + 0.5,
        };
      });
      assert.deepEqual(await notice(), {
        shown: true, text: '更新未完成，相机、MQTT 与采集管线已停止，只有重启应用才能恢复。', button: '立即重启', aboveHeader: true,
      });
      await page.evaluate(() => switchScreen('workspace'));
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      assert.deepEqual(await notice(), {
        shown: true, aboveHeader: true, button: 'Restart now',
        text: 'Update not completed. The cameras, MQTT and the capture pipeline are stopped; only a restart of the app brings them back.',
      });
      await screenshot(page, artifacts, 'update-failed-restart-notice-en.png');
      // Offered again: the notice's button restarts the program.
      await page.click('#restartNoticeBtn');
      await program.waitForOutput(() => program.urls().length > 1, 'the restarted program');
      assert.equal(program.exited, null);
    });
  });

  await check('the program\'s environment sets the page\'s addresses; a failed update check reads in the page\'s language', async () => {
    // No release: the stand-in answers the update check with 204, a free port answers nothing.
    const env = ({ cloud }) => ({ ZANTHORE_PAGE_ENV: 'prod', ZANTHORE_API_BASE_URL_PROD: cloud.api, ZANTHORE_UPDATE_BASE_URL_PROD: cloud.api });
    await bench.withProgram({ ...withCloud(), config: null, env }, async ({ page, cloud }) => {
      const config = await page.evaluate(() => ({ ...appConfig() }));
      assert.equal(config.env, 'prod');
      assert.equal(config.VITE_API_BASE_URL_PROD, cloud.api);
      assert.equal(config.VITE_UPDATE_BASE_URL_PROD, cloud.api);
      assert.equal(config.VITE_API_BASE_URL_TEST, 'https://test-api.zanthore.invalid', 'the built-in settings stay');
      await signIn(page);
      await page.evaluate(() => switchScreen('project'));
      await page.click('#checkUpdateBtn');
      await waitUntil(async () => (await toasts(page)).length > 0, 'the toast');
      assert.deepEqual(await toasts(page), ['当前已是最新版本']);
      await clearToasts(page);
      await page.evaluate(() => { APP_CONFIG = Object.freeze({ ...APP_CONFIG, VITE_UPDATE_BASE_URL_PROD: 'http://127.0.0.1:9' }); });
      for (const [language, toast] of [['zh-CN', '检查更新失败：无法获取更新信息，请检查网络连接后重试。'],
        ['en-US', 'Failed to check for updates: Could not get the update information. Check the network connection and try again.']]) {
        await page.evaluate((next) => AppI18n.setLanguage(next), language);
        await page.click('#checkUpdateBtn');
        await waitUntil(async () => (await toasts(page)).length > 0, 'the toast in ' + language);
        assert.deepEqual(await toasts(page), [toast]);
        await clearToasts(page);
      }
    });
  });

  await check('a tab left open after the program ended says the program cannot be reached', async () => {
    await bench.withProgram({ config: apiConfig }, async ({ page, program }) => {
      await page.evaluate(() => {
        state.selectedDeviceId = 'cam';
        state.isConnected = true;
        switchScreen('workspace');
        updateCameraControls();
      });
      assert.equal(await visible(page, '#programUnreachable'), false);
      await page.waitForTimeout(3500);
      assert.equal(await visible(page, '#programUnreachable'), false, 'a running program is reachable');
      await program.stop();
      await waitUntil(() => visible(page, '#programUnreachable'), 'the unreachable program said', 10_000);
      assert.equal(await page.textContent('#programUnreachable'), '无法连接 ZanthoreCamera 程序：程序可能已退出。请重新启动程序，然后打开它显示的新地址。');
      assert.equal(await page.textContent('#workspaceStatus'), '无法连接程序');
      assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot off');
      assert.equal(await page.textContent('#currentPreviewDevice'), '相机名称：cam · 未连接');
      await screenshot(page, artifacts, 'page-program-unreachable-zh.png');
      await page.click('button[data-language="en-US"]');
      assert.equal(await page.textContent('#programUnreachable'),
        'Cannot reach the ZanthoreCamera program; it may have ended. Start the program again, then open the new address it shows.');
      assert.equal(await page.textContent('#workspaceStatus'), 'Cannot reach the program');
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
