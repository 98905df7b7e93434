// Login and the project list against the real program and the cloud stand-in, headless in
// Debian's Chromium: the login checks and the service's answers, what local storage keeps, paging
// with automatic fill, repeats and an expired login, names from the service as text, the
// agreements in both languages, and the screens in English.
//   node session_page_test.mjs <stage folder> <driver folder> <work folder> <artifact folder> <cloud-standin>
import assert from 'node:assert/strict';

import { createChecks } from './checks.mjs';
import { addFaults, hanLeftovers, holdCommand, openBench, screenshot, waitUntil } from './harness.mjs';

const [stage, driver, work, artifacts, cloudStandin] = process.argv.slice(2);
const bench = await openBench({ name: 'session page test', ms: 540_000, stage, driver, work, artifacts, tools: { cloud: cloudStandin } });

const { check, finish } = createChecks();
const OPERATOR = { email: 'operator@example.com', password: 'pw-123456', userId: '42', nickName: '操作员', userName: 'operator' };
const MARKUP_PROJECT = '<img src=x onerror=window.__xssProject=1>';
// 17 projects: one named with markup, some with Chinese words.
const PROJECTS = Array.from({ length: 17 }, (_, index) => ({
  projectId: 100 + index,
  projectName: index === 3 ? MARKUP_PROJECT : index % 4 === 0 ? `展厅 ${index} 号` : `Hall ${index}`,
  status: index % 2,
  createTime: `2026-12-${String(index + 1).padStart(2, '0')} 10:00:00`,
}));
// A tall window: a page of ten rows does not fill the list, so the page fills it by itself.
const TALL = { width: 1360, height: 1800 };

// The login page of a program whose service is the cloud stand-in with these projects.
const loginPage = ({ projects = PROJECTS, ...options } = {}) => ({
  ...options,
  peers: { cloud: { accounts: [OPERATOR, { email: 'nouser@example.com', password: 'pw-2', nickName: 'n' }], projects } },
  config: ({ cloud }) => ({ env: 'prod', VITE_API_BASE_URL_PROD: cloud.api }),
});

async function fillLogin(page, { email = OPERATOR.email, password = OPERATOR.password, remember = true } = {}) {
  await page.fill('#emailInput', email);
  await page.fill('#passwordInput', password);
  await page.setChecked('#rememberMeInput', remember);
}

const storageSnapshot = (page) => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)])));
const hint = (page) => page.textContent('#loginHint');
const listRequests = async (cloud) => (await cloud.requests()).filter((request) => request.path === '/api/project/list');

try {
  await check('login refusals: agreement, empty fields, bad address, code 0 with a token, the service text in both languages; the keyboard on the e-mail field at start', async () => {
    await bench.withProgram(loginPage(), async ({ page, program, cloud }) => {
      await waitUntil(() => page.evaluate(() => document.activeElement === els.emailInput), 'the keyboard on the e-mail field');
      await page.setChecked('#agreePolicyInput', false);
      assert.equal(await page.isDisabled('#loginSubmitBtn'), true);
      await fillLogin(page);
      await page.evaluate(() => handleLogin());
      assert.equal(await hint(page), '请先勾选协议同意项');
      await page.setChecked('#agreePolicyInput', true);
      assert.equal(await page.isDisabled('#loginSubmitBtn'), false);
      const refusals = [[{ email: '', password: 'x' }, '请输入完整的邮箱和密码'], [{ password: '' }, '请输入完整的邮箱和密码'],
        [{ email: 'operator@example' }, '请输入正确的邮箱格式']];
      for (const [fields, text] of refusals) {
        await fillLogin(page, fields);
        await page.click('#loginSubmitBtn');
        assert.equal(await hint(page), text, JSON.stringify(fields));
      }
      assert.equal((await cloud.requests()).length, 0);
      await program.waitForLog('Login blocked: invalid email format, email=op***@example');

      // Code 0 passes the HTTP layer; the login still needs code 200.
      const loginRoute = (url) => url.pathname === '/api/auth/login';
      await page.route(loginRoute, (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' },
          body: JSON.stringify({ code: 0, msg: '账号待审核', data: { token: 'abc' } }) }));
      await fillLogin(page);
      await page.click('#loginSubmitBtn');
      await waitUntil(async () => (await hint(page)) === '账号待审核', 'the code 0 refusal');
      assert.equal(await page.evaluate(() => state.token), '');
      await page.unroute(loginRoute);

      await fillLogin(page, { password: 'wrong' });
      await page.click('#loginSubmitBtn');
      await waitUntil(async () => (await hint(page)) === '用户不存在或者Passworderror', 'the service failure');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.click('#loginSubmitBtn');
      await waitUntil(async () => (await hint(page)) === 'The user does not exist or the password is incorrect.', 'the failure in English');
      assert.equal(await page.evaluate(() => state.screen), 'login');
    });
  });

  await check('a login remembers only the e-mail (and nothing with remember off); a stored password is removed at start', async () => {
    const seed = (page) => page.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('vrexcamera.auth.savedPassword', btoa('old-secret'));
        sessionStorage.setItem('seeded', '1');
      }
    });
    await bench.withProgram(loginPage({ beforeLoad: seed }), async ({ page, program }) => {
      assert.equal((await storageSnapshot(page))['vrexcamera.auth.savedPassword'], undefined);
      await fillLogin(page, { email: '  operator@example.com ' });
      await page.click('#loginSubmitBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'project' && state.projects.length > 0), 'the project screen');
      let stored = await storageSnapshot(page);
      assert.equal(stored['vrexcamera.auth.savedEmail'], OPERATOR.email);
      assert.equal(stored['vrexcamera.auth.rememberMe'], 'true');
      assert.ok(!Object.values(stored).some((value) => value.includes(OPERATOR.password) || value.includes(btoa(OPERATOR.password))));
      assert.equal(JSON.parse(stored['vrexcamera.project.selected']).projectId, 100);
      await program.waitForLog('Auth identity snapshot:');
      const snapshot = program.log().split('\n').find((line) => line.includes('Auth identity snapshot:'));
      assert.ok(snapshot.includes('user.email="op***@example.com"') && !snapshot.includes('operator@example.com'), snapshot);

      await page.click('#logoutBtn');
      await waitUntil(async () => (await hint(page)) === '已退出登录', 'the logout');
      assert.equal(await page.inputValue('#emailInput'), OPERATOR.email);
      assert.equal(await page.inputValue('#passwordInput'), '');
      stored = await storageSnapshot(page);
      assert.equal(stored['vrexcamera.project.selected'], undefined);

      await fillLogin(page, { remember: false });
      await page.click('#loginSubmitBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'project'), 'the second login');
      stored = await storageSnapshot(page);
      assert.equal(stored['vrexcamera.auth.savedEmail'], undefined);
      assert.equal(stored['vrexcamera.auth.savedPassword'], undefined);
      assert.equal(stored['vrexcamera.auth.rememberMe'], 'false');
    });
  });

  await check('what the operator types while the page starts stays in the sign-in form: before its scripts ran, and while the program is slow to answer', async () => {
    await bench.withProgram(loginPage(), async ({ page: first, context, program }) => {
      const REMEMBERED = 'remembered@example.com';
      await first.evaluate((email) => localStorage.setItem('vrexcamera.auth.savedEmail', email), REMEMBERED);
      await first.close();
      const starts = () => program.log().split('Application initialization completed').length - 1;
      // Each way to be slow: holds the page's start there, and gives when it was reached and the release.
      const slowStarts = {
        'its scripts still loading': async (page) => {
          let release;
          const gate = new Promise((resolve) => { release = resolve; });
          let asked = false;
          await page.route((url) => url.pathname.endsWith('/app-start.js'), async (route) => {
            asked = true;
            await gate;
            await route.continue();
          });
          return { reached: () => asked, release };
        },
        'the program slow to answer': async (page) => {
          const held = await holdCommand(page, 'sdk_version');
          return { reached: () => held.calls > 0, release: held.release };
        },
      };
      for (const [moment, slowStart] of Object.entries(slowStarts)) {
        const page = await context.newPage();
        const held = await slowStart(page);
        const before = starts();
        const loaded = page.goto(program.url, { waitUntil: 'commit' });
        await waitUntil(held.reached, `the held start (${moment})`);
        await loaded;
        if (moment === 'the program slow to answer') {
          assert.equal(await page.inputValue('#emailInput'), REMEMBERED, 'the remembered e-mail shown before the program answers');
        }
        await page.fill('#emailInput', OPERATOR.email);
        await page.fill('#passwordInput', OPERATOR.password);
        held.release();
        await waitUntil(() => starts() > before, `the page started (${moment})`);
        assert.deepEqual([await page.inputValue('#emailInput'), await page.inputValue('#passwordInput')], [OPERATOR.email, OPERATOR.password],
          moment);
        await page.close();
      }
    });
  });

  await check('17 projects fill the list by themselves; names from the service are text; screens in both languages', async () => {
    await bench.withProgram(loginPage({ viewport: TALL }), async ({ page, program, cloud }) => {
      await screenshot(page, artifacts, 'login-zh.png');
      await fillLogin(page);
      await page.click('#loginSubmitBtn');
      await waitUntil(async () => (await page.textContent('#projectListStatus')) === '项目已全部加载，共 17 个', 'the full list');
      assert.equal((await listRequests(cloud)).length, 2);
      const names = await page.$$eval('#projectList .project-name', (spans) => spans.map((span) => span.textContent));
      assert.deepEqual(names, PROJECTS.map((project) => project.projectName));
      assert.equal(await page.evaluate(() => typeof window.__xssProject), 'undefined');
      assert.equal(await page.$$eval('#projectList img', (images) => images.length), 0);
      assert.equal(await page.textContent('#projectSummaryText'), '共 17 个项目，已加载 17 个');
      assert.equal(await page.getAttribute('#projectList .project-item:first-child', 'class'), 'project-item on');
      await screenshot(page, artifacts, 'projects-zh.png');
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await page.waitForTimeout(100);
      assert.equal(await page.textContent('#projectListStatus'), 'All 17 projects loaded');
      assert.deepEqual(await page.$$eval('#projectList .project-name', (spans) => spans.map((span) => span.textContent)), names);
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'projects-en.png');
      await page.click('#logoutBtn');
      await waitUntil(() => page.evaluate(() => state.screen === 'login'), 'the login screen');
      assert.deepEqual(await hanLeftovers(page), ['中文']);
      await screenshot(page, artifacts, 'login-en.png');
    });
  });

  await check('the wheel over the panel outside the list scrolls it, and scrolling to the end loads the next page', async () => {
    await bench.withProgram(loginPage(), async ({ page, program, cloud }) => {
      await fillLogin(page);
      await page.click('#loginSubmitBtn');
      await waitUntil(() => page.evaluate(() => state.projects.length === 10 && !state.projectPagination.loading), 'page 1');
      const overflows = await page.evaluate(() => els.projectPanelBody.scrollHeight > els.projectPanelBody.clientHeight);
      assert.equal(overflows, true, 'ten rows overflow the list at the window size');
      assert.equal((await listRequests(cloud)).length, 1);
      const head = await page.locator('.proj-panel-h').boundingBox();
      await page.mouse.move(head.x + 20, head.y + head.height / 2);
      await page.mouse.wheel(0, 5000);
      await waitUntil(async () => (await page.textContent('#projectListStatus')) === '项目已全部加载，共 17 个', 'page 2 after the scroll');
      assert.ok(await page.evaluate(() => els.projectPanelBody.scrollTop > 0));
      assert.equal((await listRequests(cloud)).length, 2);
    });
  });

  await check('a page of repeats adds nothing and stops the automatic fill', async () => {
    const repeated = [...PROJECTS.slice(0, 10), ...PROJECTS.slice(0, 10)];
    await bench.withProgram(loginPage({ projects: repeated, viewport: TALL }), async ({ page, program, cloud }) => {
      await fillLogin(page);
      await page.click('#loginSubmitBtn');
      await waitUntil(async () => (await listRequests(cloud)).length === 2 && !(await page.evaluate(() => state.projectPagination.loading)), 'page 2');
      await page.waitForTimeout(500);
      assert.equal((await listRequests(cloud)).length, 2);
      assert.equal(await page.evaluate(() => state.projects.length), 10);
      assert.equal(await page.textContent('#projectListStatus'), '已加载 10 / 20，下滑继续加载');
    });
  });

  await check('a 401 on page 2 ends the login: token and stored project gone', async () => {
    await bench.withProgram(loginPage({ viewport: TALL }), async ({ page, program, cloud }) => {
      await addFaults(cloud.api, [{ route: '/api/project/list', kind: 'status', status: 401, query: 'pageNum=2', times: 1,
        body: JSON.stringify({ code: 401, msg: '登录状态已过期，请重新登录' }) }]);
      await fillLogin(page);
      await page.click('#loginSubmitBtn');
      // The page is on the login screen without a token before its login has even begun: what ends it
      // is the second page's answer, once asked for.
      await waitUntil(async () => (await listRequests(cloud)).length === 2, 'the second page asked for');
      await waitUntil(() => page.evaluate(() => state.screen === 'login' && state.token === '' && !state.projectPagination.loading),
        'the login screen after the second page\'s answer');
      assert.equal((await storageSnapshot(page))['vrexcamera.project.selected'], undefined);
      assert.equal(await page.evaluate(() => state.selectedProject), null);
    });
  });

  await check('the agreements load in Chinese, and in English after a switch that reloads the open dialog; a closed one leaves no history', async () => {
    await bench.withProgram(loginPage(), async ({ page, program, cloud }) => {
      const historyBefore = await page.evaluate(() => history.length);
      await page.click('.inline-policy-link >> nth=0');
      assert.equal(await page.textContent('#policyModalTitle'), '《软件许可协议》');
      await waitUntil(async () => (await page.textContent('#policyModalHint')) === '协议内容预览', 'the loaded agreement');
      assert.equal(await page.getAttribute('#policyModalFrame', 'src'), cloud.api + '/v1/license-agreement.html');
      assert.match(await page.frame({ url: /license-agreement\.html/ }).content(), /软件许可协议/);
      await page.evaluate(() => AppI18n.setLanguage('en-US'));
      await waitUntil(async () => (await page.getAttribute('#policyModalFrame', 'src')) === cloud.api + '/v1/license-agreement-en.html', 'the English address');
      await waitUntil(async () => {
        const english = page.frame({ url: /license-agreement-en/ });
        return english && /Software Licence Agreement/.test(await english.content());
      }, 'the English agreement');
      assert.equal(await page.getAttribute('.inline-policy-link >> nth=1', 'href'), cloud.api + '/v1/privacy-policy-en.html');
      await page.click('#policyModalCloseBtn');
      assert.equal(await page.getAttribute('#policyModalFrame', 'src'), 'about:blank');
      assert.equal(await page.evaluate(() => els.policyModal.classList.contains('hidden')), true);
      // Back (the window's context menu, or a frame's history.back()) finds nothing to bring back.
      await page.click('.inline-policy-link >> nth=1');
      await waitUntil(async () => (await page.textContent('#policyModalHint')) === 'Agreement preview', 'the loaded privacy policy');
      await page.click('#policyModalCloseBtn');
      assert.equal(await page.evaluate(() => history.length), historyBefore);
      assert.deepEqual(page.frames().map((frame) => frame.url()).filter((url) => url.startsWith(cloud.api)), []);
    });
  });
} finally {
  await bench.close();
}
finish();
